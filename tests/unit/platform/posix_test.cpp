// The POSIX backends' own promises, which the shared contract cannot state:
// descriptors that stay clear of the standard streams and of child
// processes, a UTF-8 console, and a console pipe that stops being read.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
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

enum class Output { Pipe, File, Terminal, NullDevice };

struct WithoutWaitingCase {
  const char* name;
  Output output;
  std::size_t unread_in_pipe;  // what waits in a 64 KiB pipe, unread, before the write
  bool reader_gone;            // the pipe's read end closed before the write
  std::size_t message;         // bytes written
  // What the call may say it took: at least, at most (0 where the console
  // cannot be written without waiting, all where its reader has gone).
  std::size_t least;
  std::size_t most;
};

// The printing thread writes a paused message itself through this; a call
// that waited on the console would hold up the relay's client, and one that
// took less than it said would cut a line.
TEST(Console, StandardOutputIsWrittenWithoutWaitingAsFarAsItTakesTheBytes) {
  constexpr std::size_t kPipe = 64 * 1024;
  constexpr std::size_t kLine = 40;
  const WithoutWaitingCase kCases[] = {
      {"an empty pipe takes the line", Output::Pipe, 0, false, kLine, kLine, kLine},
      {"a full pipe takes nothing", Output::Pipe, kPipe, false, kLine, 0, 0},
      // Where the system writes a pipe without waiting, the page that is
      // free; elsewhere a pipe past half full takes nothing.
      {"a pipe with one page free takes at most that page of a long message", Output::Pipe,
       kPipe - 4096, false, 3 * 4096, 0, 4096},
      {"a pipe whose reader has gone: the line is done with", Output::Pipe, 0, true, kLine, kLine,
       kLine},
      {"a file takes the line", Output::File, 0, false, kLine, kLine, kLine},
      {"a terminal says nothing of its room", Output::Terminal, 0, false, kLine, 0, 0},
      {"the null device takes the line or leaves it to the writer", Output::NullDevice, 0, false,
       kLine, 0, kLine},
  };
  for (const WithoutWaitingCase& c : kCases) {
    SCOPED_TRACE(c.name);
    int read_end = -1;
    int write_end = -1;
    const std::string file = ::testing::TempDir() + "console-file";
    switch (c.output) {
      case Output::Pipe: {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        read_end = fds[0];
        write_end = fds[1];
        ASSERT_EQ(fcntl(write_end, F_SETPIPE_SZ, static_cast<int>(kPipe)), static_cast<int>(kPipe));
        ASSERT_EQ(fcntl(write_end, F_SETFL, O_NONBLOCK), 0);
        const std::string fill(c.unread_in_pipe, 'x');
        ASSERT_EQ(write(write_end, fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
        ASSERT_EQ(fcntl(write_end, F_SETFL, 0), 0);  // as a console pipe is: blocking
        if (c.reader_gone) {
          close(read_end);
          read_end = -1;
        }
        break;
      }
      case Output::File:
        write_end = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
      case Output::Terminal:
        // A terminal nobody reads: its master end stays open, unread.
        read_end = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(read_end, 0);
        ASSERT_EQ(grantpt(read_end), 0);
        ASSERT_EQ(unlockpt(read_end), 0);
        write_end = open(ptsname(read_end), O_WRONLY | O_NOCTTY);
        break;
      case Output::NullDevice:
        write_end = open("/dev/null", O_WRONLY);
        break;
    }
    ASSERT_GE(write_end, 0);
    std::string message(c.message, 'm');
    for (std::size_t i = 0; i < message.size(); i += 100)
      message[i] = static_cast<char>('0' + i % 7);
    std::size_t taken = 0;
    {
      const StandardOutputTo redirected(write_end);
      taken = platform::detail::WriteStandardOutputWithoutWaiting(message);
    }
    EXPECT_GE(taken, c.least);
    EXPECT_LE(taken, c.most);
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a broken pipe's signal was left pending";
    close(write_end);

    // What it said it took is there, and nothing more.
    std::string got;
    if (c.output == Output::Pipe && read_end >= 0) {
      std::string unread(c.unread_in_pipe + c.message + 1, '\0');
      const ssize_t n =
          read(read_end, unread.data(), unread.size());  // all of it: the pipe is whole
      ASSERT_GE(n, static_cast<ssize_t>(c.unread_in_pipe));
      got = unread.substr(c.unread_in_pipe, static_cast<std::size_t>(n) - c.unread_in_pipe);
    } else if (c.output == Output::File) {
      std::ifstream in(file, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      got = text.str();
      unlink(file.c_str());
    } else {
      got = message.substr(0, taken);
    }
    if (!c.reader_gone) {
      EXPECT_EQ(got, message.substr(0, taken));
    }
    if (read_end >= 0) close(read_end);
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
