/*
 * Gives the webcam source what it needs from a Linux system: the program's own directory, a
 * browser opened through xdg-open, and random bytes from the kernel. Failure is an empty path from
 * the first, and false with `why` from the others.
 */
#include "bridges/webcam/host.h"

#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

extern char** environ;

namespace gazeengine::service::webcam {

std::filesystem::path ProgramDirectory() {
  char self[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the size it returns.
  const ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
  if (size <= 0) return {};
  return std::filesystem::path(std::string(self, static_cast<std::size_t>(size))).parent_path();
}

bool OpenInBrowser(const std::string& url, std::string& why) {
  // The URL is one argument of its own: no shell ever reads it.
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  const int failed = posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ);
  // posix_spawnp returns the error number itself, so errno is not read here.
  if (failed != 0) {
    why = std::string("cannot start xdg-open: ") + std::strerror(failed);
    return false;
  }
  // xdg-open returns once the browser is asked; reap it without holding up
  // the source.
  std::thread([child] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  // True means only that xdg-open started; its exit status is discarded.
  return true;
}

bool RandomBytes(std::span<std::uint8_t> out, std::string& why) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      why = std::string("getrandom: ") + std::strerror(errno);
      return false;
    }
    // getrandom may give fewer bytes than asked, so the loop goes on from where it stopped. After
    // a failure `out` may be partly filled and must not be used.
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace gazeengine::service::webcam
