// The key wait alone, for a test that runs it on a pseudo-terminal: exits 0
// when a key came, 1 at end of input. With --reset-on-stop it first takes the
// stop signals as the relay does, with no connection to reset.

#include <atomic>
#include <cstring>

#include "platform/console.h"
#include "platform/stop.h"

int main(int argc, char** argv) {
  static const std::atomic<platform::Socket> no_connection{0};
  if (argc > 1 && std::strcmp(argv[1], "--reset-on-stop") == 0)
    platform::ResetOnStop(no_connection);
  return platform::WaitForKeyPress() >= 0 ? 0 : 1;
}
