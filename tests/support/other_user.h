#pragma once
// Another local user, for the suites that check whom the engine's link
// trusts: a Unix socket listener that runs as another uid, and a connect made
// as another uid. Both are forked children that do nothing but system calls
// after the fork, so they are safe in a test process that has threads. POSIX
// only, and they need root to switch uids (RunningAsRoot).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

namespace testing_support {

// Users that exist on no test machine as people: nobody and the uid below it.
inline constexpr uid_t kOtherUser = 65534;
inline constexpr uid_t kThirdUser = 65533;

inline bool RunningAsRoot() { return geteuid() == 0; }

// In a forked child: become `uid` (and a group of the same number) for good.
inline bool BecomeUser(uid_t uid) {
  if (uid == geteuid()) return true;
  return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
         setresuid(uid, uid, uid) == 0;
}

// Runs `body` in a forked child as `uid` and returns its exit status, or -1
// when it could not run or did not exit normally.
inline int RunAs(uid_t uid, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) _exit(BecomeUser(uid) ? body() : 125);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A Unix socket at `path` that listens as `uid`: bound by this process (so
// it can be put in any directory), then listening after the child became
// `uid`, which is what the peer's credentials report. Every connection it
// accepts is sent `greeting` and kept open; the parent can wait for a count
// of them. Killed and its socket file removed on destruction.
class ListenerAs {
 public:
  ListenerAs(std::string path, uid_t uid, std::string greeting = {}) : path_(std::move(path)) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) close(fd);
      close(report[0]);
      close(report[1]);
      return;
    }
    bound_ = true;
    // Anyone may write to it, so that only the checks under test decide who
    // gets through.
    (void)chmod(path_.c_str(), 0666);
    child_ = fork();
    if (child_ == 0) {
      close(report[0]);
      if (!BecomeUser(uid) || listen(fd, 16) != 0) _exit(1);
      (void)!write(report[1], "L", 1);
      for (;;) {
        const int accepted = accept(fd, nullptr, nullptr);
        if (accepted < 0) continue;
        // MSG_NOSIGNAL: a client that refused us and left must not end us.
        if (!greeting.empty()) (void)send(accepted, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        (void)!write(report[1], "A", 1);
      }
    }
    close(fd);
    close(report[1]);
    report_ = report[0];
    char byte = '\0';
    ready_ = child_ > 0 && Read(&byte, std::chrono::seconds(10)) && byte == 'L';
  }

  ~ListenerAs() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      int status = 0;
      waitpid(child_, &status, 0);
    }
    if (report_ >= 0) close(report_);
    if (bound_) unlink(path_.c_str());
  }
  ListenerAs(const ListenerAs&) = delete;
  ListenerAs& operator=(const ListenerAs&) = delete;

  // The child listens.
  bool ready() const { return ready_; }

  // Waits until `count` connections were accepted since the start; false when
  // `timeout` passes first.
  bool WaitForAccepts(int count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (accepted_ < count) {
      char byte = '\0';
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Read(&byte, left)) return false;
      if (byte == 'A') ++accepted_;
    }
    return true;
  }

 private:
  bool Read(char* byte, std::chrono::milliseconds timeout) {
    pollfd entry{report_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return false;
    return read(report_, byte, 1) == 1;
  }

  std::string path_;
  pid_t child_ = -1;
  int report_ = -1;
  bool bound_ = false;
  bool ready_ = false;
  int accepted_ = 0;
};

}  // namespace testing_support
