// The POSIX stop: a pipe that Raise writes one byte to, polled beside
// standard input, because a thread blocked in read() could not be told to
// finish.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "gazeengine/stop_wait.h"
#include "stream_io/posix_descriptor.h"

namespace gazeengine::transport {

StopSignal::~StopSignal() {
  for (Handle& h : native_) {
    if (h != kInvalidHandle) close(static_cast<int>(h));
    h = kInvalidHandle;
  }
}

bool StopSignal::Open() {
  if (native_[0] != kInvalidHandle) return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // With standard input closed, pipe() hands out descriptor 0, and ReadInput
  // would read the stop itself.
  const int read_end = stream_io::AboveStandardStreams(fds[0]);
  const int write_end = stream_io::AboveStandardStreams(fds[1]);
  if (read_end < 0 || write_end < 0) {
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
    return false;
  }
  // Never blocks Raise, even if it could fill the pipe.
  fcntl(write_end, F_SETFL, fcntl(write_end, F_GETFL) | O_NONBLOCK);
  native_[0] = read_end;
  native_[1] = write_end;
  return true;
}

void StopSignal::Raise() {
  if (raised_.exchange(true) || native_[1] == kInvalidHandle) return;
  const char byte = 1;
  while (write(static_cast<int>(native_[1]), &byte, 1) < 0 && errno == EINTR) {
  }
}

long ReadInput(const StopSignal& stop, void* buffer, std::size_t size) {
  // poll() skips a negative descriptor, so a stop that never opened leaves
  // only the flag, checked on each turn.
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {static_cast<int>(stop.native_[0]), POLLIN, 0}};
  for (;;) {
    if (stop.Raised()) return kStopped;
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return kFailed;
    }
    if (fds[1].revents != 0 || stop.Raised()) return kStopped;
    if ((fds[0].revents & POLLNVAL) != 0) return kFailed;
    if (fds[0].revents == 0) continue;
    const ssize_t n = read(STDIN_FILENO, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    // Standard input may be non-blocking, its mode shared with whoever
    // started us: when another reader got there first, wait again.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return kFailed;
  }
}

}  // namespace gazeengine::transport
