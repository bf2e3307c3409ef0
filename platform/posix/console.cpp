// The console on POSIX: UTF-8 text on file descriptor 1, the terminal's
// window operations for minimize and restore, one raw byte as the key press.

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/console.h"
#include "standard_output.h"

namespace platform {

ConsoleEncoding NativeConsoleEncoding() { return ConsoleEncoding::Utf8; }

void detail::WriteStandardOutput(std::string_view bytes) {
  // Straight to the descriptor, not through stdio's buffer: the console
  // queue has already gathered what belongs together.
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a console that cannot be written
    }
    written += static_cast<std::size_t>(n);
  }
}

void ShowConsoleWindow(WindowCommand command) {
  // Window operations only mean something to a terminal; in a file or a pipe
  // the escape bytes would be garbage.
  if (isatty(STDOUT_FILENO) != 1) return;
  WriteToConsole(command == WindowCommand::Minimize ? "\x1b[2t" : "\x1b[1t");
}

int WaitForKeyPress() {
  FlushConsole();  // the prompt, before the wait
  termios saved{};
  const bool terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    // One key, without echo and without waiting for Enter; signals still work.
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  unsigned char key = 0;
  ssize_t n;
  do {
    n = read(STDIN_FILENO, &key, 1);
  } while (n < 0 && errno == EINTR);
  if (terminal) (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  // End of input (no terminal, CI) must not leave the caller waiting forever.
  return n == 1 ? key : -1;
}

}  // namespace platform
