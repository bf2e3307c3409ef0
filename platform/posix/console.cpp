// The console on POSIX: UTF-8 text on file descriptor 1, the terminal's
// window operations for minimize and restore, one raw byte as the key press.

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <iterator>

#include "platform/console.h"
#include "standard_output.h"
#include "stop_signals.h"

namespace platform {
namespace {

sigset_t BrokenPipeSignal() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  return pipe_signal;
}

// From its first console write on, a thread keeps SIGPIPE blocked: a console
// whose reader has gone (`gazerelay | head`) must not end the relay, the rest
// of the process keeps its own disposition of the signal, and a write costs
// no masking calls. The relay's sockets never raise it.
void KeepBrokenPipesFromEndingThisThread() {
  thread_local bool blocked = false;
  if (blocked) return;
  const sigset_t pipe_signal = BrokenPipeSignal();
  blocked = pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr) == 0;
}

// Takes back the SIGPIPE that a write to a reader that has gone left pending
// in this thread.
void TakeBackBrokenPipeSignal() {
  const sigset_t pipe_signal = BrokenPipeSignal();
  const timespec no_wait{0, 0};
  while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
  }
}

// Without a system call to write without waiting: a file waits for no
// reader, and a pipe at most half full takes a line at once (half, not just
// the line: the pipe's pages fill by the page, and another writer of the
// same pipe may come between).
bool TakesAtOnceByItsKind(std::size_t bytes) {
  struct stat output {};
  if (fstat(STDOUT_FILENO, &output) != 0) return false;
  if (S_ISREG(output.st_mode)) return true;
#ifdef F_GETPIPE_SZ
  if (S_ISFIFO(output.st_mode)) {
    const int capacity = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    int unread = 0;
    return capacity > 0 && ioctl(STDOUT_FILENO, FIONREAD, &unread) == 0 && unread >= 0 &&
           static_cast<std::size_t>(unread) + bytes <= static_cast<std::size_t>(capacity) / 2;
  }
#endif
  return false;  // a terminal says nothing of its room
}

// The terminal in the key wait's mode for as long as this lives: one key,
// without echo and without waiting for Enter, while signals still work. A
// signal that would end the process meanwhile puts the old mode back first,
// so a Ctrl-C never leaves the shell without echo or line editing.
class KeyWaitMode {
 public:
  KeyWaitMode() {
    if (isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &saved_mode_) != 0) return;
    active_ = true;
    stop_signals::RestoreTerminalOnStop(&saved_mode_);
    for (std::size_t i = 0; i < std::size(stop_signals::kEnding); ++i) {
      caught_[i] = stop_signals::CatchIfDefault(stop_signals::kEnding[i], previous_[i]);
    }
    termios raw = saved_mode_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }

  ~KeyWaitMode() {
    if (!active_) return;
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode_);
    stop_signals::RestoreTerminalOnStop(nullptr);
    for (std::size_t i = 0; i < std::size(stop_signals::kEnding); ++i) {
      if (caught_[i]) (void)sigaction(stop_signals::kEnding[i], &previous_[i], nullptr);
    }
  }

  KeyWaitMode(const KeyWaitMode&) = delete;
  KeyWaitMode& operator=(const KeyWaitMode&) = delete;

 private:
  bool active_ = false;
  termios saved_mode_{};
  struct sigaction previous_[std::size(stop_signals::kEnding)]{};
  bool caught_[std::size(stop_signals::kEnding)] = {};
};

}  // namespace

ConsoleEncoding NativeConsoleEncoding() { return ConsoleEncoding::Utf8; }

void detail::WriteStandardOutput(std::string_view bytes) {
  // Straight to the descriptor, not through stdio's buffer: the console
  // queue has already gathered what belongs together.
  KeepBrokenPipesFromEndingThisThread();
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) TakeBackBrokenPipeSignal();
      return;  // nowhere to report a console that cannot be written
    }
    written += static_cast<std::size_t>(n);
  }
}

std::size_t detail::WriteStandardOutputWithoutWaiting(std::string_view bytes) {
  KeepBrokenPipesFromEndingThisThread();
#ifdef RWF_NOWAIT
  // Where the output honours it (a pipe, on a recent Linux), the write takes
  // what fits and never waits for room: one system call.
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  ssize_t n;
  do {
    n = pwritev2(STDOUT_FILENO, &part, 1, -1, RWF_NOWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<std::size_t>(n);
  const int error = errno;
  if (error == EAGAIN) return 0;  // no room: the writer waits for it
  if (error == EPIPE) TakeBackBrokenPipeSignal();
  // Anything but "not here" is a console that failed, done with as the
  // writer's write is done with it.
  if (error != EOPNOTSUPP && error != EINVAL && error != ENOSYS) return bytes.size();
#endif
  if (!TakesAtOnceByItsKind(bytes.size())) return 0;
  WriteStandardOutput(bytes);
  return bytes.size();
}

void ShowConsoleWindow(WindowCommand command) {
  // Window operations only mean something to a terminal; in a file or a pipe
  // the escape bytes would be garbage.
  if (isatty(STDOUT_FILENO) != 1) return;
  WriteToConsole(command == WindowCommand::Minimize ? "\x1b[2t" : "\x1b[1t");
}

int WaitForKeyPress() {
  FlushConsole();  // the prompt, before the wait
  const KeyWaitMode mode;
  unsigned char key = 0;
  ssize_t n;
  do {
    n = read(STDIN_FILENO, &key, 1);
  } while (n < 0 && errno == EINTR);
  // End of input (no terminal, CI) must not leave the caller waiting forever.
  return n == 1 ? key : -1;
}

}  // namespace platform
