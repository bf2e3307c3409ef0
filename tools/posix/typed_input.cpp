// POSIX: poll() waits on standard input and the socket together, so the main
// thread forwards what is typed itself, between the relay's lines.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "relay_link.h"

namespace gazerelay_client {

namespace {

// Only the main thread touches these.
std::string typed;
bool input_open = false;
bool send_failed = false;

// Reads what standard input has (poll said it would not block) and sends the
// lines it completes.
void ForwardTypedInput(platform::Socket relay) {
  char buffer[4096];
  const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    input_open = false;
    // The input ended: a last line without a newline ends here.
    if (!typed.empty()) typed += '\n';
  } else {
    typed.append(buffer, static_cast<std::size_t>(n));
  }
  if (!SendTypedLines(relay, typed)) send_failed = true;
}

}  // namespace

void StartForwardingTypedLines(platform::Socket /*relay*/) { input_open = true; }

RelayWait WaitForRelay(platform::Socket relay, int timeout_ms) {
  const bool reading = input_open && !send_failed;
  pollfd fds[2] = {{static_cast<int>(relay), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  if (poll(fds, reading ? 2 : 1, timeout_ms) < 0) {
    return errno == EINTR ? RelayWait::Nothing : RelayWait::Failed;
  }
  if (reading && fds[1].revents != 0) ForwardTypedInput(relay);
  return fds[0].revents != 0 ? RelayWait::Readable : RelayWait::Nothing;
}

bool TypedLineSendFailed() { return send_failed; }

}  // namespace gazerelay_client
