// The console on POSIX: UTF-8 text on file descriptor 1, the terminal's
// window operations for minimize and restore, one raw byte as the key press.

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// Blocks SIGPIPE for the calling thread while it lives, and takes back the
// one that a write to a reader that has gone raised meanwhile: such a console
// (`gazerelay | head`) must not end the relay, and the rest of the process
// keeps its own disposition of the signal.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_signal_);
    sigaddset(&pipe_signal_, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipe_signal_, &saved_mask_);
    sigset_t pending;
    // One that was pending already is someone else's to receive.
    already_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHeld() {
    if (raised_ && !already_pending_) {
      const timespec no_wait{0, 0};
      while (sigtimedwait(&pipe_signal_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    (void)pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

  void Raised() { raised_ = true; }

 private:
  sigset_t pipe_signal_;
  sigset_t saved_mask_;
  bool already_pending_ = false;
  bool raised_ = false;
};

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
  SigpipeHeld sigpipe_held;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) sigpipe_held.Raised();
      return;  // nowhere to report a console that cannot be written
    }
    written += static_cast<std::size_t>(n);
  }
}

bool detail::StandardOutputTakesAtOnce(std::size_t bytes) {
  struct stat output {};
  if (fstat(STDOUT_FILENO, &output) != 0) return false;
  if (S_ISREG(output.st_mode)) return true;  // a file waits for no reader
#ifdef F_GETPIPE_SZ
  // Half the pipe free, not just the bytes: the pipe's pages fill by the
  // page, and another writer of the same pipe may come between.
  if (S_ISFIFO(output.st_mode)) {
    const int capacity = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    int unread = 0;
    return capacity > 0 && ioctl(STDOUT_FILENO, FIONREAD, &unread) == 0 && unread >= 0 &&
           static_cast<std::size_t>(unread) + bytes <= static_cast<std::size_t>(capacity) / 2;
  }
#endif
  return false;  // a terminal says nothing of its room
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
