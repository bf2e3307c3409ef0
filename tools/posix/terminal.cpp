#include <unistd.h>

#include "terminal.h"

namespace gazerelay_client {

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace gazerelay_client
