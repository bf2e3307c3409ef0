// The key wait alone, for a test that runs it on a pseudo-terminal: exits 0
// when a key came, 1 at end of input.

#include "platform/console.h"

int main() { return platform::WaitForKeyPress() >= 0 ? 0 : 1; }
