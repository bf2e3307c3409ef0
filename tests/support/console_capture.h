#pragma once
// Captures what the process writes to standard output, through the real
// console path: on POSIX by pointing file descriptor 1 at a temporary file,
// on Windows by making a temporary file the standard output handle.

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Everything written since the capture began (or since the last Take).
  std::string Take();

 private:
  // File descriptors on POSIX, HANDLEs on Windows.
  std::intptr_t saved_stdout_ = -1;
  std::intptr_t capture_ = -1;
  std::intptr_t reader_ = -1;  // Windows: reads apart from the writers' file position
  long long read_offset_ = 0;
};

// Whether the relay's console is the standard output handle rather than file
// descriptor 1 (Windows): pointing descriptor 1 elsewhere does not move it.
#ifdef _WIN32
inline constexpr bool kConsoleIsAHandle = true;
#else
inline constexpr bool kConsoleIsAHandle = false;
#endif

// Whether the console has a window that ShowConsoleWindow would act on (on
// POSIX: standard output is a terminal).
bool ConsoleHasAWindow();

// The console bytes that this platform's console gets for one text, given
// both ways as literal bytes: `utf8` where the console takes UTF-8 (POSIX),
// `windows1252` where it takes Windows-1252 (Windows). Tests spell out both
// rather than run a second encoder beside the product's.
std::string ConsoleText(std::string_view utf8, std::string_view windows1252);

// Makes `bytes`, then end of input, the process's standard input for the
// object's lifetime (a pipe on file descriptor 0 on POSIX, the standard input
// handle on Windows).
class StandardInputFrom {
 public:
  explicit StandardInputFrom(std::string_view bytes);
  ~StandardInputFrom();
  StandardInputFrom(const StandardInputFrom&) = delete;
  StandardInputFrom& operator=(const StandardInputFrom&) = delete;

 private:
  std::intptr_t saved_ = -1;
  std::intptr_t reader_ = -1;  // the pipe's read end
};

}  // namespace testing_support
