// How the relay's end of the connection looks to its client when the run
// closes it: a client must be able to tell a finished stream from a cut one.
// Whole lines are followed by an orderly end of stream; when a report line
// was left unfinished (a send stuck behind a client that stopped reading),
// the client gets a reset, never the fragment followed by an orderly end.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "client/listener.h"
#include "client/protocol.h"
#include "common/state.h"
#include "support/patience.h"
#include "support/sockets.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::kNoSocket;
using testing_support::SocketHandle;

// Long enough for any loaded machine; only a hang ever reaches it.
using testing_support::kPatience;

constexpr std::string_view kLine = "GP 813 403\r\n";

// The listener's accepted connection as ClientSocket, and the test's client
// end of it. Tears down even after a failed assertion.
class ClientClose : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientSocket = 0;
    std::future<platform::Socket> served = std::async(std::launch::async, StartServer);
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    bool refused = true;
    while (client_ == kNoSocket && refused && std::chrono::steady_clock::now() < give_up) {
      client_ = testing_support::ConnectLoopback(ServerPort, &refused);
      if (client_ == kNoSocket) std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_NE(client_, kNoSocket) << testing_support::LastSocketError();
    ASSERT_EQ(served.wait_for(kPatience), std::future_status::ready);
    ClientSocket = served.get();
    ASSERT_NE(ClientSocket.load(), 0);
  }

  void TearDown() override {
    StopFlood();
    (void)CloseClientSocket();
    testing_support::CloseSocket(client_);
  }

  // Sends report lines on another thread, as the engine's handlers do, until
  // StopFlood.
  void StartFlood() {
    flood_ = std::thread([this] {
      while (!stop_flood_) {
        SendReportLine(kLine);
        ++lines_sent_;
      }
    });
  }

  void StopFlood() {
    stop_flood_ = true;
    if (flood_.joinable()) flood_.join();
  }

  // Waits until the flood stops making progress: its send is stuck because
  // the client reads nothing. False when it never does.
  bool FloodIsStuck() {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    long before = -1;
    while (std::chrono::steady_clock::now() < give_up) {
      const long now = lines_sent_;
      if (now == before) return true;
      before = now;
      std::this_thread::sleep_for(milliseconds(300));
    }
    return false;
  }

  // Everything the client receives until its connection ends, and how it
  // ended: 0 for an orderly end of stream, -1 for a failure such as a reset.
  struct Received {
    std::string bytes;
    long end = 1;
  };
  Received ReadToTheEnd() const {
    Received received;
    char buffer[65536];
    for (;;) {
      const long n = testing_support::ReceiveSome(client_, buffer, sizeof buffer);
      if (n <= 0) {
        received.end = n;
        return received;
      }
      received.bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }

  SocketHandle client_ = kNoSocket;
  std::thread flood_;
  std::atomic<bool> stop_flood_{false};
  std::atomic<long> lines_sent_{0};
};

// Whether `bytes` is a run of whole copies of kLine.
bool WholeLines(const std::string& bytes) {
  if (bytes.size() % kLine.size() != 0) return false;
  for (std::size_t at = 0; at < bytes.size(); at += kLine.size()) {
    if (bytes.compare(at, kLine.size(), kLine) != 0) return false;
  }
  return true;
}

TEST_F(ClientClose, WholeLinesAreFollowedByAnOrderlyEnd) {
  for (int i = 0; i < 3; ++i) SendReportLine(kLine);
  EXPECT_EQ(CloseClientSocket(), 0);
  const Received received = ReadToTheEnd();
  EXPECT_EQ(received.end, 0) << "an orderly end of stream";
  EXPECT_EQ(received.bytes, std::string(kLine) + std::string(kLine) + std::string(kLine));
}

TEST_F(ClientClose, ASendStuckBehindAClientThatStoppedReadingEndsInAReset) {
  StartFlood();
  ASSERT_TRUE(FloodIsStuck()) << "the relay's send never blocked";
  (void)CloseClientSocket();
  StopFlood();
  const Received received = ReadToTheEnd();
  ASSERT_FALSE(received.bytes.empty());
  EXPECT_EQ(received.end, -1) << "after " << received.bytes.size()
                              << " bytes the stream ended in order; whole lines: "
                              << WholeLines(received.bytes);
}

}  // namespace
