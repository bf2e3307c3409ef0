// Windows: Debian has no cairo for MinGW-w64, so the Windows build has no
// plot; the recording itself works there, and its CSV plots on Linux.

#include <cstdio>

#include "plot_command.h"

namespace gazerelay_client {

int RunPlotCommand(int /*argc*/, char** /*argv*/) {
  std::fputs(
      "gazerelay-client plot: not in the Windows build (it draws with cairo, which Debian has no "
      "MinGW-w64 "
      "build of); plot the CSV with the Linux build\n",
      stderr);
  return 1;
}

}  // namespace gazerelay_client
