// The console on Windows: Windows-1252 bytes on the standard output handle as
// they are (no code page is set), the console window's ShowWindow, _getch.

#include <windows.h>

#include <conio.h>

#include <cstddef>

#include "platform/console.h"
#include "standard_output.h"

namespace platform {

ConsoleEncoding NativeConsoleEncoding() { return ConsoleEncoding::Windows1252; }

void detail::WriteStandardOutput(std::string_view bytes) {
  // WriteFile on the handle, not stdio or _write: no second buffer, and no
  // text-mode translation turns "\n" into "\r\n".
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const std::size_t left = bytes.size() - written;
    const DWORD chunk = left > 0x10000 ? 0x10000 : static_cast<DWORD>(left);
    DWORD n = 0;
    if (WriteFile(output, bytes.data() + written, chunk, &n, nullptr) == FALSE || n == 0) {
      return;  // nowhere to report a console that cannot be written
    }
    written += n;
  }
}

// Neither a console window nor a pipe can be written here without the risk
// of waiting for its reader.
std::size_t detail::WriteStandardOutputWithoutWaiting(std::string_view) { return 0; }

void ShowConsoleWindow(WindowCommand command) {
  // A program started without a console (or with its output redirected under
  // a service) has no window to act on.
  const HWND window = GetConsoleWindow();
  if (window == nullptr) return;
  (void)ShowWindow(window, command == WindowCommand::Minimize ? SW_MINIMIZE : SW_SHOWNORMAL);
}

int WaitForKeyPress() {
  FlushConsole();  // the prompt, before the wait
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (input != nullptr && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode) != FALSE) {
    return _getch();
  }
  // Input from a file or a pipe (CI): one byte, and end of input must not
  // leave the caller waiting forever.
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return -1;
  unsigned char key = 0;
  DWORD n = 0;
  if (ReadFile(input, &key, 1, &n, nullptr) == FALSE || n != 1) return -1;
  return key;
}

}  // namespace platform
