// The console's control handler runs on a thread of its own, so it may call
// anything; returning FALSE hands the event on to the default handler, which
// ends the process with the status it always had.

#include <winsock2.h>

#include "platform/stop.h"

namespace platform {
namespace {

// Set once, before the handler is installed.
const std::atomic<Socket>* watched = nullptr;

BOOL WINAPI ResetUnfinishedThenStop(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  const Socket socket = watched->load();
  if (socket != 0 && socket != kInvalidSocket) {
    // Not closed here: a thread blocked on the socket would wake and narrate
    // a disconnection in the moment before the process ends. The system's
    // close at the end honours the zero linger time and resets.
    const linger abort_at_once{1, 0};
    (void)setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER,
                     reinterpret_cast<const char*>(&abort_at_once), sizeof abort_at_once);
  }
  return FALSE;
}

}  // namespace

void ResetOnStop(const std::atomic<Socket>& unfinished) {
  watched = &unfinished;
  // A process started with Ctrl-C ignored gets no Ctrl-C event here either.
  (void)SetConsoleCtrlHandler(ResetUnfinishedThenStop, TRUE);
}

}  // namespace platform
