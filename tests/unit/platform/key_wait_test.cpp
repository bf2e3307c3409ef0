// The key wait on a terminal: a pseudo-terminal that the test holds, with
// the wait in a child process on its slave side. The wait turns echo and
// line editing off; every way out must give them back, a signal that ends
// the process included, or the shell is left without either.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/patience.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Generous: only a hang comes anywhere near it.
using testing_support::kPatience;

#if defined(__SANITIZE_THREAD__)
#define KEY_WAIT_TESTS_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEY_WAIT_TESTS_UNDER_TSAN 1
#endif
#endif

class PseudoTerminal {
 public:
  PseudoTerminal() { ok_ = openpty(&master_, &slave_, nullptr, nullptr, nullptr) == 0; }
  ~PseudoTerminal() {
    if (ok_) {
      close(master_);
      close(slave_);
    }
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool ok() const { return ok_; }
  int master() const { return master_; }
  int slave() const { return slave_; }
  termios Mode() const {
    termios mode{};
    (void)tcgetattr(slave_, &mode);
    return mode;
  }

 private:
  bool ok_ = false;
  int master_ = -1;
  int slave_ = -1;
};

// The key wait's program with the terminal as its standard input, and the
// signals under test at their default action whatever this process inherited
// (a shell starts background jobs with SIGINT ignored).
class KeyWaitChild {
 public:
  // `like_the_relay`: the child takes the stop signals first, as the relay
  // does at its start, so the key wait finds them handled already.
  KeyWaitChild(int terminal, bool like_the_relay) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, terminal, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal_number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::string program = KEY_WAIT_CHILD_PATH;
    std::string option = "--reset-on-stop";
    char* argv[] = {program.data(), like_the_relay ? option.data() : nullptr, nullptr};
    started_ = posix_spawn(&pid_, argv[0], &actions, &attributes, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  ~KeyWaitChild() {
    if (started_ && !status_) {
      kill(pid_, SIGKILL);
      (void)WaitForExit();
    }
  }
  KeyWaitChild(const KeyWaitChild&) = delete;
  KeyWaitChild& operator=(const KeyWaitChild&) = delete;

  bool started() const { return started_; }
  pid_t pid() const { return pid_; }

  // The wait status as waitpid gives it, or nullopt on time-out.
  std::optional<int> WaitForExit(std::chrono::milliseconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return status_;
  }

 private:
  bool started_ = false;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// True once the terminal is in the key wait's mode (echo off).
bool WaitUntilEchoIsOff(const PseudoTerminal& terminal) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if ((terminal.Mode().c_lflag & ECHO) == 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

struct WayOut {
  const char* name;
  int signal_number;  // 0: a key press
};

TEST(KeyWait, EveryWayOutGivesTheTerminalItsModeBack) {
  static const WayOut kWaysOut[] = {
      {"a key", 0},
      {"SIGINT (Ctrl-C)", SIGINT},
      {"SIGTERM", SIGTERM},
      {"SIGHUP", SIGHUP},
  };
  for (const bool like_the_relay : {false, true}) {
    SCOPED_TRACE(like_the_relay ? "stop signals taken first, as in the relay" : "plain");
    for (const WayOut& way : kWaysOut) {
      SCOPED_TRACE(way.name);
      PseudoTerminal terminal;
      ASSERT_TRUE(terminal.ok());
      const termios before = terminal.Mode();
      ASSERT_EQ(before.c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
      KeyWaitChild child(terminal.slave(), like_the_relay);
      ASSERT_TRUE(child.started());
      ASSERT_TRUE(WaitUntilEchoIsOff(terminal));

      if (way.signal_number != 0) {
        ASSERT_EQ(kill(child.pid(), way.signal_number), 0);
#ifdef KEY_WAIT_TESTS_UNDER_TSAN
        // ThreadSanitizer may hold a signal back until the thread it landed
        // on leaves its system call, here the wait's read; a key ends the
        // read, and the held signal then ends the child before the key counts.
        if (!child.WaitForExit(1s)) {
          const ssize_t nudged = write(terminal.master(), "k", 1);
          (void)nudged;
        }
#endif
      } else {
        ASSERT_EQ(write(terminal.master(), "k", 1), 1);
      }
      const std::optional<int> status = child.WaitForExit();
      ASSERT_TRUE(status.has_value());
      if (way.signal_number != 0) {
        // Ended by the signal itself, as it would have been without the wait.
        ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
        EXPECT_EQ(WTERMSIG(*status), way.signal_number);
      } else {
        ASSERT_TRUE(WIFEXITED(*status)) << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
      }

      const termios after = terminal.Mode();
      EXPECT_NE(after.c_lflag & ECHO, 0u) << "echo is off";
      EXPECT_NE(after.c_lflag & ICANON, 0u) << "line editing is off";
      EXPECT_EQ(after.c_lflag, before.c_lflag);
      EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
      EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    }
  }
}

}  // namespace
