#include <io.h>

#include <cstdio>

#include "terminal.h"

namespace gazerelay_client {

// A console, but also the NUL device, counts: escaping what goes nowhere costs
// nothing.
bool StandardOutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

}  // namespace gazerelay_client
