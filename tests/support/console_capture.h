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

// The console bytes that the relay writes for a text given in UTF-8: the same
// bytes on POSIX, Windows-1252 on Windows. Only the two-byte sequences of
// U+0080..U+00FF are converted, which is all the relay's texts hold.
std::string ConsoleBytes(std::string_view utf8);

}  // namespace testing_support
