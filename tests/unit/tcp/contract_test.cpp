// What both files of the engine's TCP seam (gazeengine/tcp.h) must do alike,
// since the bridges and the webcam server above it are portable code: the
// same cases run on Linux and, built for Windows, under Wine.

#include "gazeengine/tcp.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace gazeengine::tcp;

// Long enough for a loaded machine; the waits end as soon as the socket is
// ready, so this never slows a passing test.
constexpr int kPatienceMs = 10000;

// An owned handle, closed on the way out of a failed assertion too.
struct Owned {
  SocketHandle socket = kNoSocket;
  Owned() = default;
  explicit Owned(SocketHandle s) : socket(s) {}
  ~Owned() { CloseSocket(socket); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : socket(other.socket) { other.socket = kNoSocket; }
  Owned& operator=(Owned&&) = delete;
  void Close() {
    CloseSocket(socket);
    socket = kNoSocket;
  }
};

bool Ready(SocketHandle socket, bool write, int timeout_ms = kPatienceMs) {
  SocketWatch watch{socket, !write, write, false};
  return WaitForSockets(std::span<SocketWatch>(&watch, 1), timeout_ms) && watch.ready;
}

SocketHandle AcceptWithin(SocketHandle listener) {
  return Ready(listener, false) ? AcceptConnection(listener) : kNoSocket;
}

// A listener on a free loopback port and one connection to it, from both ends.
struct Pair {
  Owned listener;
  Connection client;
  Owned served;

  explicit Pair(const std::string& host = "127.0.0.1") {
    std::string why;
    listener.socket = ListenOnLoopback(0, why);
    EXPECT_NE(listener.socket, kNoSocket) << why;
    EXPECT_TRUE(client.Connect(host, BoundPort(listener.socket), kPatienceMs, why)) << why;
    served.socket = AcceptWithin(listener.socket);
    EXPECT_NE(served.socket, kNoSocket);
  }
};

// Everything up to the peer's end, or what came before a failure.
std::string ReadToEnd(SocketHandle socket) {
  std::string all;
  std::array<char, 64 * 1024> chunk{};
  std::string why;
  for (;;) {
    const long got = ReceiveWithin(socket, chunk.data(), chunk.size(), kPatienceMs, why);
    if (got <= 0 && got != stream_io::kWouldBlock) return all;
    if (got > 0) all.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

TEST(TcpConnect, ReachesALoopbackListenerByAddressOrName) {
  // "localhost" may look up ::1 first, where nothing listens: the next
  // address must be tried.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Pair pair(host);
    std::string why;
    ASSERT_TRUE(pair.client.SendAll("ping\n", 1000, why)) << why;
    ASSERT_TRUE(SendAllWithin(pair.served.socket, "pong\n", 1000, why)) << why;
    char got[16] = {};
    EXPECT_EQ(ReceiveWithin(pair.served.socket, got, sizeof got, kPatienceMs, why), 5) << why;
    EXPECT_EQ(std::string(got, 5), "ping\n");
    EXPECT_EQ(pair.client.Receive(got, sizeof got, kPatienceMs, why), 5) << why;
    EXPECT_EQ(std::string(got, 5), "pong\n");
  }
}

TEST(TcpConnect, APortWithoutAListenerFailsInTheSystemsWords) {
  std::string why;
  std::uint16_t port = 0;
  {
    Owned gone(ListenOnLoopback(0, why));
    ASSERT_NE(gone.socket, kNoSocket) << why;
    port = BoundPort(gone.socket);
  }
  Connection client;
  EXPECT_FALSE(client.Connect("127.0.0.1", port, kPatienceMs, why));
  EXPECT_EQ(client.socket(), kNoSocket);
  EXPECT_FALSE(why.empty());
}

// Addresses and names the system knows resolve; a name under .invalid,
// reserved never to resolve, fails in the resolver's words.
TEST(TcpLookUpHost, SaysWhetherAHostResolves) {
  const struct {
    const char* host;
    bool resolves;
  } cases[] = {
      {"127.0.0.1", true},
      {"::1", true},
      {"localhost", true},
      {"no.such.host.invalid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::string why;
    EXPECT_EQ(LookUpHost(c.host, why), c.resolves) << why;
    EXPECT_EQ(why.empty(), c.resolves) << why;
  }
}

TEST(TcpListen, APortWithALiveListenerIsRefused) {
  std::string why;
  Owned first(ListenOnLoopback(0, why));
  ASSERT_NE(first.socket, kNoSocket) << why;
  const std::uint16_t port = BoundPort(first.socket);
  EXPECT_NE(port, 0);
  why.clear();
  Owned second(ListenOnLoopback(port, why));
  EXPECT_EQ(second.socket, kNoSocket);
  EXPECT_FALSE(why.empty());
}

TEST(TcpListen, AcceptWithNoConnectionWaitingReturnsNoSocket) {
  std::string why;
  Owned listener(ListenOnLoopback(0, why));
  ASSERT_NE(listener.socket, kNoSocket) << why;
  EXPECT_EQ(AcceptConnection(listener.socket), kNoSocket);
}

TEST(TcpReceive, SaysNothingCameThenTheEnd) {
  Pair pair;
  std::string why;
  char got[8];
  EXPECT_EQ(ReceiveSome(pair.served.socket, got, sizeof got), stream_io::kWouldBlock);
  EXPECT_EQ(pair.client.Receive(got, sizeof got, 20, why), stream_io::kWouldBlock);
  // Half closed: the peer reads the end and can still be sent to.
  ShutdownSending(pair.served.socket);
  EXPECT_EQ(pair.client.Receive(got, sizeof got, kPatienceMs, why), stream_io::kEnded);
  ASSERT_TRUE(pair.client.SendAll("after", 1000, why)) << why;
  EXPECT_EQ(ReceiveWithin(pair.served.socket, got, sizeof got, kPatienceMs, why), 5) << why;
}

TEST(TcpSend, AllOfMoreThanTheBuffersHoldArrivesInOrder) {
  Pair pair;
  std::string bytes(8 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  std::string received;
  std::thread reader([&] { received = ReadToEnd(pair.served.socket); });
  std::string why;
  const bool sent = pair.client.SendAll(bytes, kPatienceMs, why);
  pair.client.Close();
  reader.join();
  ASSERT_TRUE(sent) << why;
  EXPECT_TRUE(received == bytes) << received.size() << " of " << bytes.size() << " bytes";
}

TEST(TcpSend, APeerThatReadsNothingIsGivenUpOn) {
  Pair pair;
  const std::string bytes(64 * 1024 * 1024, 'x');
  std::string why;
  EXPECT_FALSE(pair.client.SendAll(bytes, 100, why));
  EXPECT_EQ(why, "the peer takes nothing");
}

TEST(TcpSend, APeerThatClosedFailsTheSendsWithoutASignal) {
  Pair pair;
  pair.served.Close();
  // The first bytes may still be taken; the peer's reset then fails the
  // next ones, and the test process must still be here to see it.
  long sent = 1;
  for (int attempt = 0; attempt < 1000 && sent != stream_io::kFailed; ++attempt) {
    sent = SendSome(pair.client.socket(), "x", 1);
    if (sent != stream_io::kFailed) Ready(pair.client.socket(), false, 10);
  }
  EXPECT_EQ(sent, stream_io::kFailed);
  EXPECT_FALSE(LastErrorText().empty());
}

TEST(TcpWait, MarksOnlyTheReadySocketsOfMany) {
  // More than one select() set holds on Windows (64).
  constexpr std::size_t kCount = 100;
  constexpr std::size_t kSpeaking = 77;
  std::string why;
  Owned listener(ListenOnLoopback(0, why));
  ASSERT_NE(listener.socket, kNoSocket) << why;
  std::vector<Connection> clients(kCount);
  std::vector<Owned> served;
  for (Connection& client : clients) {
    ASSERT_TRUE(client.Connect("127.0.0.1", BoundPort(listener.socket), kPatienceMs, why)) << why;
    served.emplace_back(AcceptWithin(listener.socket));
    ASSERT_NE(served.back().socket, kNoSocket);
  }
  ASSERT_TRUE(clients[kSpeaking].SendAll("!", 1000, why)) << why;
  std::vector<SocketWatch> watches;
  watches.push_back(SocketWatch{listener.socket, true, false, true});
  watches.push_back(SocketWatch{kNoSocket, true, true, true});
  for (const Owned& s : served) watches.push_back(SocketWatch{s.socket, true, false, true});
  ASSERT_TRUE(WaitForSockets(watches, kPatienceMs)) << LastErrorText();
  for (std::size_t i = 0; i < watches.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(watches[i].ready, i == kSpeaking + 2);
  }
}

TEST(TcpWait, MarksWritableAndHungUpSockets) {
  Pair pair;
  EXPECT_TRUE(Ready(pair.client.socket(), true));
  EXPECT_FALSE(Ready(pair.client.socket(), false, 0));
  pair.served.Close();
  // A hang-up is readiness for a reader: the read then says it ended.
  ASSERT_TRUE(Ready(pair.client.socket(), false));
  char got[4];
  EXPECT_EQ(ReceiveSome(pair.client.socket(), got, sizeof got), stream_io::kEnded);
}

TEST(TcpWait, NothingToWatchIsAWaitThatFindsNothing) {
  std::vector<SocketWatch> none;
  EXPECT_TRUE(WaitForSockets(none, 10));
  std::vector<SocketWatch> absent{SocketWatch{kNoSocket, true, true, true}};
  EXPECT_TRUE(WaitForSockets(absent, 10));
  EXPECT_FALSE(absent[0].ready);
}

}  // namespace
