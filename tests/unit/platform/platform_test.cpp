// The POSIX platform layer's promises that the relay builds on and that a
// plain system call would break.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/net.h"

#if defined(__SANITIZE_THREAD__)
#define PLATFORM_TESTS_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLATFORM_TESTS_UNDER_TSAN 1
#endif
#endif

namespace {

// A connected TCP pair on loopback: `served` from platform::Accept, `peer` a
// plain descriptor. Both closed on the way out.
struct LoopbackPair {
  platform::Socket served = platform::kInvalidSocket;
  int peer = -1;

  LoopbackPair() {
    const platform::Socket listening = platform::CreateStreamSocket(platform::kAddressFamilyInet);
    platform::SocketAddress address;
    address.family = platform::kAddressFamilyInet;
    address.address_network_order = htonl(INADDR_LOOPBACK);  // port 0: any free port
    if (platform::Bind(listening, address) != 0 || platform::Listen(listening, 1) != 0) return;
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    getsockname(static_cast<int>(listening), reinterpret_cast<sockaddr*>(&bound), &size);
    peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(peer, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) == 0) {
      served = platform::Accept(listening);
    }
    platform::CloseSocket(listening);
  }
  ~LoopbackPair() {
    if (served != platform::kInvalidSocket) platform::CloseSocket(served);
    if (peer >= 0) close(peer);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;
};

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

TEST(Sockets, SendToAVanishedPeerFailsWithoutASignal) {
  LoopbackPair pair;
  ASSERT_NE(pair.served, platform::kInvalidSocket);
  close(pair.peer);
  pair.peer = -1;
  // The first sends may still be taken; once the peer's reset arrives they
  // fail. Without MSG_NOSIGNAL the process would die of SIGPIPE here.
  const std::string line = "GP 1 2\r\n";
  int result = 0;
  for (int i = 0; i < 1000 && result != platform::kSocketError; ++i) {
    result = platform::Send(pair.served, line.data(), static_cast<int>(line.size()));
  }
  EXPECT_EQ(result, platform::kSocketError);
}

TEST(Sockets, CloseWakesASenderBlockedOnAPeerThatStoppedReading) {
#ifdef PLATFORM_TESTS_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer reports closing a descriptor that another thread is "
                  "blocked on as a race; that concurrency is the point of this test";
#endif
  LoopbackPair pair;
  ASSERT_NE(pair.served, platform::kInvalidSocket);
  const std::vector<char> flood(64 << 20, 'x');
  auto sender = std::async(std::launch::async, [&] {
    return platform::Send(pair.served, flood.data(), static_cast<int>(flood.size()));
  });
  // Wait until the sender has filled the send queue, so it is blocked.
  int queued = 0;
  for (int i = 0; i < 20000 && queued < (64 << 10); ++i) {
    ioctl(static_cast<int>(pair.served), SIOCOUTQ, &queued);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const platform::Socket served = pair.served;
  pair.served = platform::kInvalidSocket;
  EXPECT_EQ(platform::CloseSocket(served), 0);
  ASSERT_EQ(sender.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the sender stayed blocked after the socket was closed";
  EXPECT_EQ(sender.get(), platform::kSocketError);
}

TEST(Sockets, WaitSeesDataAndTheEndOfTheConnection) {
  LoopbackPair pair;
  ASSERT_NE(pair.served, platform::kInvalidSocket);
  ASSERT_EQ(send(pair.peer, "G", 1, 0), 1);
  EXPECT_EQ(platform::WaitUntilReadable(pair.served), 1);
  char byte = '\0';
  EXPECT_EQ(platform::Receive(pair.served, &byte, 1), 1);
  EXPECT_EQ(byte, 'G');
  close(pair.peer);
  pair.peer = -1;
  EXPECT_EQ(platform::WaitUntilReadable(pair.served), 1);
  EXPECT_EQ(platform::Receive(pair.served, &byte, 1), 0);
  EXPECT_EQ(platform::WaitUntilReadable(platform::kInvalidSocket), platform::kSocketError);
}

TEST(Console, KeyWaitReadsOneByteAndEndsAtEndOfInput) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write(pipe_fds[1], "\xE9k", 2), 2);
  close(pipe_fds[1]);
  const int saved_stdin = dup(STDIN_FILENO);
  dup2(pipe_fds[0], STDIN_FILENO);
  close(pipe_fds[0]);
  const int first = platform::WaitForKeyPress();
  const int second = platform::WaitForKeyPress();
  const int at_end = platform::WaitForKeyPress();
  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);

  EXPECT_EQ(first, 0xE9);
  EXPECT_EQ(second, 'k');
  EXPECT_EQ(at_end, -1);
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

TEST(Console, MessagesFromManyThreadsArriveWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 3000;
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    const StandardOutputTo redirected(fileno(file));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int n = 0; n < kMessages; ++n) {
          // Lengths that vary, so a message split or merged shows.
          platform::WriteToConsole(std::to_string(t) + " " + std::to_string(n) + " " +
                                 std::string(static_cast<std::size_t>(n % 97), 'x') + "\n");
        }
      });
    }
    for (auto& writer : writers) writer.join();
  }
  std::rewind(file);
  std::vector<int> next(kThreads, 0);
  char line[256];
  int lines = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    int t = -1;
    int n = -1;
    int used = 0;
    ASSERT_EQ(std::sscanf(line, "%d %d%n", &t, &n, &used), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(n, next[static_cast<std::size_t>(t)]++) << line;
    EXPECT_EQ(std::string(line + used), " " + std::string(static_cast<std::size_t>(n % 97), 'x') + "\n");
    ++lines;
  }
  std::fclose(file);
  EXPECT_EQ(lines, kThreads * kMessages);
}

TEST(Console, AConsoleThatStopsBeingReadHoldsWritersBackAndLosesNothing) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  std::string expected;
  for (int n = 0; expected.size() < (1u << 20); ++n) expected += "message " + std::to_string(n) + "\n";
  std::string got;
  {
    const StandardOutputTo redirected(pipe_fds[1]);
    auto writer = std::async(std::launch::async, [&expected] {
      for (std::size_t at = 0; at < expected.size();) {
        const std::size_t end = expected.find('\n', at) + 1;
        platform::WriteToConsole(std::string_view(expected).substr(at, end - at));
        at = end;
      }
    });
    // A megabyte is far more than the pipe and the queue hold together.
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    char buffer[65536];
    while (got.size() < expected.size()) {
      const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    writer.wait();
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
}

}  // namespace
