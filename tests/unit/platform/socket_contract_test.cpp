// What every backend of the relay's sockets (platform/net.h) must do alike:
// the Windows Sockets 1.1 behaviour the relay is written against. The same
// cases run against the POSIX and the Windows file; what only one system can
// show is in posix_test.cpp or windows_test.cpp.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "support/sockets.h"

#if defined(__SANITIZE_THREAD__)
#define PLATFORM_TESTS_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLATFORM_TESTS_UNDER_TSAN 1
#endif
#endif

namespace {

namespace support = testing_support;

class SocketsStarted : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(platform::StartSockets(platform::kSocketsVersion11), 0); }
};
const auto* const sockets_started = ::testing::AddGlobalTestEnvironment(new SocketsStarted);

platform::SocketAddress Loopback(std::uint16_t port) {
  platform::SocketAddress address;
  address.family = platform::kAddressFamilyInet;
  address.port_network_order = platform::HostToNetwork16(port);
  // Network order is the order of the bytes in memory.
  const unsigned char loopback[4] = {127, 0, 0, 1};
  std::memcpy(&address.address_network_order, loopback, sizeof loopback);
  return address;
}

// A connected TCP pair on loopback: `served` from platform::Accept, `peer` a
// plain socket of the test's own. Both closed on the way out.
struct LoopbackPair {
  platform::Socket served = platform::kInvalidSocket;
  support::SocketHandle peer = support::kNoSocket;

  LoopbackPair() {
    const platform::Socket listening = platform::CreateStreamSocket(platform::kAddressFamilyInet);
    if (platform::Bind(listening, Loopback(0)) == 0 && platform::Listen(listening, 1) == 0) {
      peer = support::ConnectLoopback(support::LocalPort(listening));
      if (peer != support::kNoSocket) served = platform::Accept(listening);
    }
    platform::CloseSocket(listening);
  }
  ~LoopbackPair() {
    if (served != platform::kInvalidSocket) platform::CloseSocket(served);
    ClosePeer();
  }
  void ClosePeer() {
    support::CloseSocket(peer);
    peer = support::kNoSocket;
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;
};

TEST(Sockets, ValuesNeverLookLikeNoClient) {
  LoopbackPair pair;
  ASSERT_NE(pair.served, platform::kInvalidSocket);
  // The relay keeps 0 for "no client"; a failed call must come back as -1.
  EXPECT_GT(pair.served, 0);
  EXPECT_EQ(platform::CreateStreamSocket(-12345), platform::kInvalidSocket);
}

TEST(Sockets, SendDeliversEverything) {
  LoopbackPair pair;
  ASSERT_NE(pair.served, platform::kInvalidSocket);
  // Larger than any socket buffer, so a send that stopped short would show.
  std::string block(4 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    std::vector<char> chunk(65536);
    while (got.size() < block.size()) {
      const long n = support::ReceiveSome(pair.peer, chunk.data(), chunk.size());
      if (n <= 0) break;
      got.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return got;
  });
  EXPECT_EQ(platform::Send(pair.served, block.data(), static_cast<int>(block.size())),
            static_cast<int>(block.size()));
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(reader.get() == block) << "the bytes arrived changed or incomplete";
}

TEST(Sockets, WaitSeesDataAndTheEndOfTheConnection) {
  LoopbackPair pair;
  ASSERT_NE(pair.served, platform::kInvalidSocket);
  ASSERT_TRUE(support::SendAll(pair.peer, "G"));
  EXPECT_EQ(platform::WaitUntilReadable(pair.served), 1);
  char byte = '\0';
  EXPECT_EQ(platform::Receive(pair.served, &byte, 1), 1);
  EXPECT_EQ(byte, 'G');
  pair.ClosePeer();
  EXPECT_EQ(platform::WaitUntilReadable(pair.served), 1);
  EXPECT_EQ(platform::Receive(pair.served, &byte, 1), 0);
  EXPECT_EQ(platform::WaitUntilReadable(platform::kInvalidSocket), platform::kSocketError);
}

TEST(Sockets, SendToAVanishedPeerFailsWithoutASignal) {
  LoopbackPair pair;
  ASSERT_NE(pair.served, platform::kInvalidSocket);
  pair.ClosePeer();
  // The first sends may still be taken; once the peer's reset arrives they
  // fail. On POSIX, without MSG_NOSIGNAL the process would die of SIGPIPE here.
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
  std::promise<void> started;
  auto sender = std::async(std::launch::async, [&] {
    started.set_value();
    return platform::Send(pair.served, flood.data(), static_cast<int>(flood.size()));
  });
  started.get_future().wait();
  // Time for the sender to fill the buffers and block. Closing before that
  // proves less but fails the same way, so nothing depends on the timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const platform::Socket served = pair.served;
  pair.served = platform::kInvalidSocket;
  EXPECT_EQ(platform::CloseSocket(served), 0);
  ASSERT_EQ(sender.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the sender stayed blocked after the socket was closed";
  EXPECT_EQ(sender.get(), platform::kSocketError);
}

TEST(Sockets, APortInUseCannotBeBoundAgain) {
  const platform::Socket first = platform::CreateStreamSocket(platform::kAddressFamilyInet);
  ASSERT_EQ(platform::Bind(first, Loopback(0)), 0);
  ASSERT_EQ(platform::Listen(first, 1), 0);
  const platform::Socket second = platform::CreateStreamSocket(platform::kAddressFamilyInet);
  EXPECT_EQ(platform::Bind(second, Loopback(support::LocalPort(first))), platform::kSocketError);
  platform::CloseSocket(second);
  platform::CloseSocket(first);
}

TEST(HostName, FitsOrComesBackEmpty) {
  char name[256];
  ASSERT_EQ(platform::GetHostName(name, sizeof name), 0);
  EXPECT_NE(name[0], '\0');
  platform::HostEntry entry;
  ASSERT_TRUE(platform::LookUpHost(name, &entry));
  EXPECT_EQ(entry.address_type, platform::kAddressFamilyInet);

  char tiny[1] = {'x'};
  EXPECT_EQ(platform::GetHostName(tiny, sizeof tiny), platform::kSocketError);
  EXPECT_EQ(tiny[0], '\0');
}

}  // namespace
