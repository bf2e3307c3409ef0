#pragma once
// Whether gazerelay-client's standard output is a terminal, where the
// relay's lines are shown with their control bytes escaped. One file per
// platform: posix/ and windows/terminal.cpp.

namespace gazerelay_client {

bool StandardOutputIsTerminal();

}  // namespace gazerelay_client
