#pragma once
// The console: output, its window, one key press.

#include <string_view>

namespace platform {

enum class ConsoleEncoding { Utf8, Windows1252 };

// The byte encoding that this platform's console expects for the relay's texts.
ConsoleEncoding NativeConsoleEncoding();

// Writes `bytes` to standard output whole, at once and unbuffered, so that
// text without a newline shows at once and two threads' messages never mix.
void WriteConsole(std::string_view bytes);

// The ShowWindow commands that the relay uses.
enum class WindowCommand { ShowNormal = 1, Minimize = 6 };

// Minimizes or restores the console window. Does nothing where there is no
// window to act on (for example when standard output is not a terminal).
void ShowConsoleWindow(WindowCommand command);

// Waits for one key press without echo; the key, or -1 at end of input.
int WaitForKeyPress();

}  // namespace platform
