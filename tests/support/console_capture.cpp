#include "support/console_capture.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/console.h"

namespace testing_support {

#ifdef _WIN32

namespace {
HANDLE AsHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
}  // namespace

ConsoleCapture::ConsoleCapture() {
  // What was queued before the capture belongs to the real output.
  platform::FlushConsole();
  std::fflush(stdout);
  char directory[MAX_PATH + 1] = {};
  char path[MAX_PATH + 1] = {};
  if (GetTempPathA(sizeof directory, directory) == 0 ||
      GetTempFileNameA(directory, "cap", 0, path) == 0) {
    throw std::runtime_error("no temporary file for the console capture");
  }
  // Deleted when the handles close. Reading goes through a handle of its own:
  // a read on the writers' handle would move the position they write at.
  const HANDLE file = CreateFileA(
      path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw std::runtime_error("cannot open the console capture file");
  const HANDLE reader =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (reader == INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    throw std::runtime_error("cannot read the console capture file");
  }
  capture_ = reinterpret_cast<std::intptr_t>(file);
  reader_ = reinterpret_cast<std::intptr_t>(reader);
  saved_stdout_ = reinterpret_cast<std::intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE));
  SetStdHandle(STD_OUTPUT_HANDLE, file);
}

ConsoleCapture::~ConsoleCapture() {
  platform::FlushConsole();
  SetStdHandle(STD_OUTPUT_HANDLE, AsHandle(saved_stdout_));
  CloseHandle(AsHandle(reader_));
  CloseHandle(AsHandle(capture_));
}

std::string ConsoleCapture::Take() {
  platform::FlushConsole();
  std::string text;
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (ReadFile(AsHandle(reader_), buffer, sizeof buffer, &n, nullptr) == FALSE || n == 0) break;
    text.append(buffer, n);
    read_offset_ += n;
  }
  return text;
}

bool ConsoleHasAWindow() { return GetConsoleWindow() != nullptr; }

StandardInputFrom::StandardInputFrom(std::string_view bytes) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  // The pipe holds far more than a test's few bytes, so writing them all
  // before anyone reads cannot block.
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) throw std::runtime_error("CreatePipe failed");
  DWORD written = 0;
  const BOOL wrote =
      WriteFile(write_end, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(write_end);
  if (!wrote || written != bytes.size()) {
    CloseHandle(read_end);
    throw std::runtime_error("cannot fill the standard input pipe");
  }
  reader_ = reinterpret_cast<std::intptr_t>(read_end);
  saved_ = reinterpret_cast<std::intptr_t>(GetStdHandle(STD_INPUT_HANDLE));
  SetStdHandle(STD_INPUT_HANDLE, read_end);
}

StandardInputFrom::~StandardInputFrom() {
  SetStdHandle(STD_INPUT_HANDLE, AsHandle(saved_));
  CloseHandle(AsHandle(reader_));
}

#else

ConsoleCapture::ConsoleCapture() {
  // What was queued before the capture belongs to the real output.
  platform::FlushConsole();
  std::fflush(stdout);
  char path[] = "/tmp/console-capture-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  unlink(path);
  capture_ = fd;
  saved_stdout_ = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
}

ConsoleCapture::~ConsoleCapture() {
  platform::FlushConsole();
  std::fflush(stdout);
  dup2(static_cast<int>(saved_stdout_), STDOUT_FILENO);
  close(static_cast<int>(saved_stdout_));
  close(static_cast<int>(capture_));
}

std::string ConsoleCapture::Take() {
  platform::FlushConsole();
  std::fflush(stdout);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n =
        pread(static_cast<int>(capture_), buffer, sizeof buffer, static_cast<off_t>(read_offset_));
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    read_offset_ += n;
  }
  return text;
}

bool ConsoleHasAWindow() { return isatty(STDOUT_FILENO) != 0; }

StandardInputFrom::StandardInputFrom(std::string_view bytes) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // The pipe holds far more than a test's few bytes, so writing them all
  // before anyone reads cannot block.
  const bool wrote =
      write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fds[1]);
  if (!wrote) {
    close(fds[0]);
    throw std::runtime_error("cannot fill the standard input pipe");
  }
  reader_ = fds[0];
  saved_ = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
}

StandardInputFrom::~StandardInputFrom() {
  dup2(static_cast<int>(saved_), STDIN_FILENO);
  close(static_cast<int>(saved_));
  close(static_cast<int>(reader_));
}

#endif

std::string ConsoleText(std::string_view utf8, std::string_view windows1252) {
  return std::string(platform::NativeConsoleEncoding() == platform::ConsoleEncoding::Windows1252
                         ? windows1252
                         : utf8);
}

}  // namespace testing_support
