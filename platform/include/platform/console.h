#pragma once
// The console: output, its window, one key press.

#include <string_view>

namespace platform {

enum class ConsoleEncoding { Utf8, Windows1252 };

// The byte encoding that this platform's console expects for the relay's texts.
ConsoleEncoding NativeConsoleEncoding();

// Queues `bytes` for standard output as one message: messages appear whole,
// in the order they were queued, never mixed with another thread's, and
// within a few milliseconds (text without a newline too). A burst of
// messages leaves in one write. Never waits on the console: while it takes
// nothing (a paused terminal, a pipe nobody reads), what does not fit in the
// queue is dropped whole, and once the console takes text again the line
// "[console: N messages dropped]" says how many were lost. A console that
// has gone (its reader closed) is ignored; on POSIX, a thread that has
// written to the console keeps SIGPIPE blocked from then on.
void WriteToConsole(std::string_view bytes);

// While one lives, what the constructing thread writes to the console waits
// for it, and leaves in the order written when the outermost one ends: a
// handler that narrates before it sends its client's data then sends first,
// and its messages leave together. Another thread's message may come out
// ahead of the held ones. Lives and ends on one thread; FlushConsole does not
// take what is held.
class ConsoleHold {
 public:
  ConsoleHold();
  ~ConsoleHold();
  ConsoleHold(const ConsoleHold&) = delete;
  ConsoleHold& operator=(const ConsoleHold&) = delete;
};

// Returns once everything queued so far has been written, or after about
// 1.5 s when the console takes nothing. The program's end and the key wait
// flush by themselves, so neither waits longer on such a console.
void FlushConsole();

// The ShowWindow commands that the relay uses.
enum class WindowCommand { ShowNormal = 1, Minimize = 6 };

// Minimizes or restores the console window. Does nothing where there is no
// window to act on (for example when standard output is not a terminal).
void ShowConsoleWindow(WindowCommand command);

// Shows what is queued, then waits for one key press without echo; the key,
// or -1 at end of input. A terminal gets its mode back on every way out: a
// signal that ends the process during the wait (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) restores it first and then ends the process as it would have.
int WaitForKeyPress();

}  // namespace platform
