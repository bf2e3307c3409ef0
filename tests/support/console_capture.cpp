#include "console_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testing_support {

ConsoleCapture::ConsoleCapture() {
  std::fflush(stdout);
  char path[] = "/tmp/console-capture-XXXXXX";
  capture_fd_ = mkstemp(path);
  if (capture_fd_ < 0) throw std::runtime_error("mkstemp failed");
  unlink(path);
  saved_stdout_ = dup(STDOUT_FILENO);
  dup2(capture_fd_, STDOUT_FILENO);
}

ConsoleCapture::~ConsoleCapture() {
  std::fflush(stdout);
  dup2(saved_stdout_, STDOUT_FILENO);
  close(saved_stdout_);
  close(capture_fd_);
}

std::string ConsoleCapture::Take() {
  std::fflush(stdout);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = pread(capture_fd_, buffer, sizeof buffer, read_offset_);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    read_offset_ += n;
  }
  return text;
}

}  // namespace testing_support
