#pragma once
// Captures what the process writes to standard output, through the real
// console path, by pointing file descriptor 1 at a temporary file.

#include <string>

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
  int saved_stdout_ = -1;
  int capture_fd_ = -1;
  long read_offset_ = 0;
};

}  // namespace testing_support
