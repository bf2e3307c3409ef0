// The POSIX backends' own promises, which the shared contract cannot state:
// descriptors that stay clear of the standard streams and of child
// processes, a UTF-8 console, and a console pipe that stops being read.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/console.h"
#include "platform/net.h"
#include "standard_output.h"
#include "stream_io/posix_descriptor.h"

namespace {

// The rule every POSIX stream layer applies to a descriptor it is handed:
// one that landed on a standard stream's number moves up, keeping what it
// names and freeing the number; any other passes as it is.
TEST(Descriptors, AboveStandardStreamsMovesOnlyWhatLandedOnThem) {
  for (const int landed : {0, 1, 2, -1, -2}) {
    SCOPED_TRACE(landed);
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    // Where the test's own stream sits while the pipe's read end takes its number.
    const int saved = landed >= 0 ? dup(landed) : -1;
    const int fd = landed >= 0 ? dup2(pipe_ends[0], landed) : landed;
    errno = 0;
    const int kept = stream_io::AboveStandardStreams(fd);
    const bool number_freed = landed >= 0 && fcntl(landed, F_GETFD) < 0;
    if (saved >= 0) {
      dup2(saved, landed);
      close(saved);
    }

    if (landed < 0) {
      EXPECT_EQ(kept, landed);
      EXPECT_EQ(errno, 0);
    } else {
      ASSERT_GT(kept, 2);
      EXPECT_TRUE(number_freed);
      EXPECT_NE(fcntl(kept, F_GETFD) & FD_CLOEXEC, 0);
      ASSERT_EQ(write(pipe_ends[1], "x", 1), 1);
      char byte = 0;
      EXPECT_EQ(read(kept, &byte, 1), 1) << "names the same pipe";
      close(kept);
    }
    // Above 2 already: the same descriptor back, still open.
    EXPECT_EQ(stream_io::AboveStandardStreams(pipe_ends[0]), pipe_ends[0]);
    EXPECT_GE(fcntl(pipe_ends[0], F_GETFD), 0);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
  }
}

TEST(Sockets, KeepDescriptorsAboveTheStandardStreams) {
  // With standard input closed, the lowest free descriptor is 0.
  const int saved_stdin = dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  close(STDIN_FILENO);
  const platform::Socket socket = platform::CreateStreamSocket(platform::kAddressFamilyInet);
  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);

  ASSERT_NE(socket, platform::kInvalidSocket);
  EXPECT_GT(socket, 2);
  EXPECT_NE(fcntl(static_cast<int>(socket), F_GETFD) & FD_CLOEXEC, 0);
  platform::CloseSocket(socket);
}

TEST(Console, TerminalsGetUtf8) {
  EXPECT_EQ(platform::NativeConsoleEncoding(), platform::ConsoleEncoding::Utf8);
}

// Points file descriptor 1 at `fd` for the scope, with the queue flushed on
// the way in and out so that nothing crosses over.
class StandardOutputTo {
 public:
  explicit StandardOutputTo(int fd) : saved_(dup(STDOUT_FILENO)) {
    platform::FlushConsole();
    dup2(fd, STDOUT_FILENO);
  }
  ~StandardOutputTo() {
    platform::FlushConsole();
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StandardOutputTo(const StandardOutputTo&) = delete;
  StandardOutputTo& operator=(const StandardOutputTo&) = delete;

 private:
  int saved_;
};

struct TakesAtOnceCase {
  const char* name;
  const char* path;            // opened for writing, or nullptr for a pipe
  std::size_t unread_in_pipe;  // what waits in the pipe, unread, before the question
  bool takes_at_once;
};

// The printing thread writes a paused message itself only where this says
// yes; a yes for a console that then waits would hold up the relay's client.
TEST(Console, StandardOutputSaysWhetherItTakesAMessageWithoutWaitingForItsReader) {
  constexpr std::size_t kLine = 40;
  const TakesAtOnceCase kCases[] = {
      {"an empty pipe", nullptr, 0, true},
      {"a pipe nearly half full", nullptr, 32 * 1024 - 2 * kLine, true},
      {"a pipe past half full", nullptr, 32 * 1024, false},
      {"a full pipe", nullptr, 64 * 1024, false},
      {"a file", "console-file", 0, true},
      {"a character device that may block", "/dev/null", 0, false},
  };
  for (const TakesAtOnceCase& c : kCases) {
    SCOPED_TRACE(c.name);
    int fds[2] = {-1, -1};
    std::string file;
    if (c.path == nullptr) {
      ASSERT_EQ(pipe(fds), 0);
      ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 64 * 1024), 64 * 1024);
      ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
      const std::string fill(c.unread_in_pipe, 'x');
      ASSERT_EQ(write(fds[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
    } else {
      file = c.path[0] == '/' ? c.path : ::testing::TempDir() + c.path;
      fds[1] = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fds[1], 0);
    }
    bool takes = false;
    {
      const StandardOutputTo redirected(fds[1]);
      takes = platform::detail::StandardOutputTakesAtOnce(kLine);
    }
    EXPECT_EQ(takes, c.takes_at_once);
    close(fds[1]);
    if (fds[0] >= 0) close(fds[0]);
    if (c.path != nullptr && c.path[0] != '/') unlink(file.c_str());
  }
}

TEST(Console, AConsoleThatStopsBeingReadNeverHoldsWritersBackAndSaysWhatItDropped) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  constexpr int kMessages = 60000;  // about a megabyte: far more than the pipe and the queue hold
  std::string got;
  std::thread reader;
  {
    const StandardOutputTo redirected(pipe_fds[1]);
    auto writer = std::async(std::launch::async, [] {
      for (int n = 0; n < kMessages; ++n)
        platform::WriteToConsole("message " + std::to_string(n) + "\n");
    });
    const bool finished = writer.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    // Read only now, and to the end: the end comes once the output is
    // pointed back and the test's own write end closes.
    reader = std::thread([&got, fd = pipe_fds[0]] {
      char buffer[65536];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        got.append(buffer, static_cast<std::size_t>(n));
      }
    });
    EXPECT_TRUE(finished) << "the writer waited on a console that nobody read";
    writer.wait();
  }
  close(pipe_fds[1]);
  reader.join();
  close(pipe_fds[0]);

  // Every message whole and in order, every gap said where it is.
  int next = 0;
  int notices = 0;
  std::istringstream lines(got);
  for (std::string line; std::getline(lines, line);) {
    int n = -1;
    if (std::sscanf(line.c_str(), "[console: %d message", &n) == 1) {
      ++notices;
      next += n;
      continue;
    }
    ASSERT_EQ(line, "message " + std::to_string(next)) << "after " << notices << " notices";
    ++next;
  }
  EXPECT_EQ(next, kMessages);
  EXPECT_GT(notices, 0);
  EXPECT_EQ(got.back(), '\n');
}

}  // namespace
