// Windows: select() waits on sockets only, never on console input, so a
// thread of its own reads standard input and sends what is typed, while the
// main thread waits on the socket in short slices.

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "relay_link.h"

namespace gazerelay_client {

namespace {

std::atomic<bool> send_failed{false};

// Stops at the end of input or at a failed send; otherwise it dies with the
// process.
void ForwardStandardInput(platform::Socket relay) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return;
  std::string typed;
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    // ReadFile rather than stdio: exit() must not wait for the stdin lock.
    if (ReadFile(input, buffer, sizeof buffer, &n, nullptr) == FALSE || n == 0) break;
    typed.append(buffer, n);
    if (!SendTypedLines(relay, typed)) {
      send_failed.store(true);
      return;
    }
  }
  // The input ended: a last line without a newline ends here.
  if (!typed.empty()) typed += '\n';
  if (!SendTypedLines(relay, typed)) send_failed.store(true);
}

}  // namespace

void StartForwardingTypedLines(platform::Socket relay) {
  std::thread(ForwardStandardInput, relay).detach();
}

RelayWait WaitForRelay(platform::Socket relay, int timeout_ms) {
  if (send_failed.load()) return RelayWait::Nothing;
  // Short waits, so that Ctrl-C and a failure of the input thread show soon.
  const int slice_ms = timeout_ms < 0 || timeout_ms > 100 ? 100 : timeout_ms;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(static_cast<SOCKET>(relay), &readable);
  timeval wait{0, slice_ms * 1000};
  // The first argument is ignored by Windows Sockets.
  const int ready = select(0, &readable, nullptr, nullptr, &wait);
  if (ready == SOCKET_ERROR) return RelayWait::Failed;
  return ready > 0 ? RelayWait::Readable : RelayWait::Nothing;
}

bool TypedLineSendFailed() { return send_failed.load(); }

}  // namespace gazerelay_client
