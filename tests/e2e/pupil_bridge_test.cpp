// The Pupil bridge end to end: a peer that plays Pupil Remote and the
// publisher (pupil_peer.py, written from the network API's public
// description) → gaze-engine --source pupil → gazerelay → a TCP client, whose
// bytes are compared. Every wait is bounded; no test looks at the clock.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/relay_session.h"

namespace e2e {
namespace {

using namespace testing_support;

// A Pupil Remote that has hung: it takes TCP connections on 127.0.0.1 and
// never says a word. Counts the connections it was offered.
class MuteListener {
 public:
  MuteListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // As any server: the connections it closes first linger on its port
    // (FIN-WAIT-2 while the bridge still holds its end), and without this the
    // peer that takes the port over cannot bind it until they are gone.
    const int reuse = 1;
    (void)setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      std::vector<int> held;
      while (!stop_) {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, 50) == 1) {
          const int connection = accept(fd_, nullptr, nullptr);
          if (connection >= 0) {
            held.push_back(connection);
            ++connections_;
          }
        }
      }
      for (const int connection : held) close(connection);
    });
  }
  ~MuteListener() { Close(); }
  // Stops listening and drops every connection, freeing the port.
  void Close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// One test's world: the peer, the engine bridging it on a private endpoint,
// the relay, one client.
class PupilBridge : public RelayAndEngine {
 protected:
  // `remote_port` 0: any free port. The publisher never takes `avoid_port`.
  void StartPeer(int remote_port = 0, int avoid_port = 0) {
    peer_ = std::make_unique<Process>(Process::Options{
        {PYTHON3_PATH, PUPIL_PEER_PATH, std::to_string(remote_port), std::to_string(avoid_port)},
        {},
        true});
    ASSERT_TRUE(peer_->Output().WaitUntil([](const std::string& said) {
      const auto at = said.find("publisher ");
      return at != std::string::npos && said.find('\n', at) != std::string::npos;
    })) << peer_->Output().Text()
        << peer_->Errors().Text();
    const std::string said = peer_->Output().Text();
    remote_port_ = std::stoi(said.substr(said.find("remote ") + 7));
    publisher_port_ = std::stoi(said.substr(said.find("publisher ") + 10));
    steps_ = 0;
  }

  // The bridge has subscribed: what the peer publishes from now on arrives.
  void WaitForSubscriber(const std::string& topic, std::size_t from = 0) {
    ASSERT_TRUE(peer_->Output().WaitFor("subscribed " + topic + "\n", kPatience, from))
        << peer_->Output().Text() << EngineErrors().Text();
  }

  void StartEngine(std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {GAZE_ENGINE_PATH,
                                     "--source",
                                     "pupil",
                                     "--remote",
                                     remote_host_ + ":" + std::to_string(remote_port_),
                                     "--endpoint",
                                     endpoint()};
    argv.insert(argv.end(), options.begin(), options.end());
    engine_ = std::make_unique<Process>(Process::Options{argv, {}, false});
  }

  // The relay and its client, once the bridge is subscribed: the states the
  // relay reads first are then the bridge's own (nobody there yet).
  void StartRelayAndClient() {
    ASSERT_NO_FATAL_FAILURE(StartRelay());
    ASSERT_TRUE(client_.Connect());
    ASSERT_NO_FATAL_FAILURE(WaitForService());
    ASSERT_TRUE(Received().WaitFor("UN\r\n")) << Received().Text();
    ASSERT_NO_FATAL_FAILURE(Command("E+"));
    ASSERT_NO_FATAL_FAILURE(Command("G+"));
    mark_ = Received().Text().size();
  }

  void Start(std::vector<std::string> options = {}, const std::string& topic = "gaze.") {
    StartPeer();
    StartEngine(std::move(options));
    WaitForSubscriber(topic);
    StartRelayAndClient();
  }

  // One step of the peer, done once it says so.
  void Peer(const std::string& step) {
    peer_->Write(step + "\n");
    ASSERT_TRUE(peer_->Output().WaitFor("done " + std::to_string(++steps_) + "\n"))
        << peer_->Output().Text() << peer_->Errors().Text();
  }

  // What the client got since its commands.
  std::string Since() const { return Received().Text().substr(mark_); }
  bool WaitForLines(const std::string& lines) const {
    return Received().WaitFor(lines, kPatience, mark_);
  }

  const Transcript& EngineErrors() const { return engine_->Errors(); }

  std::unique_ptr<Process> peer_;
  std::string remote_host_ = "127.0.0.1";
  int remote_port_ = 0;
  int publisher_port_ = 0;
  int steps_ = 0;
  std::size_t mark_ = 0;
};

TEST_F(PupilBridge, NormPosBecomesExactPixelLinesOfTheScreen) {
  Start({"--screen", "1000x500"});
  const struct {
    const char* norm_pos;
    const char* line;
  } cases[] = {
      {"0.5 0.5", "GP 500 250"},
      {"0 0", "GP 0 499"},  // the origin is the bottom left; its line is the last
      {"1 1", "GP 999 0"},  // the far edge is the last pixel, not the one past it
      {"0.25 0.75", "GP 250 125"},
      {"0.9996 0.0004", "GP 999 499"},  // 999.6 and 499.8 are within the last pixel
      {"0.0004 0.9996", "GP 0 0"},
      {"-0.2 1.3", "GP 0 0"},  // just past the edges is the edge
      {"1.2 -0.2", "GP 999 499"},
  };
  std::string expected = "UP\r\nGT\r\n";
  for (const auto& c : cases) {
    Peer(std::string("gaze ") + c.norm_pos + " 0.9");
    expected += std::string(c.line) + "\r\n";
  }
  ASSERT_TRUE(WaitForLines(expected)) << Since();
  EXPECT_EQ(Since(), expected);
}

TEST_F(PupilBridge, ConfidenceAcrossTheThresholdSwitchesGazeTracking) {
  Start();  // the default threshold, 0.6
  const struct {
    const char* datum;
    const char* lines;  // what the client gets for it
  } cases[] = {
      {"0.5 0.5 0.9", "UP\r\nGT\r\nGP 960 540\r\n"},
      // Below the threshold, but one or two such datums are no loss.
      {"0.25 0.25 0.3", ""},
      {"0.75 0.75 0.59", ""},
      {"0.1 0.1 0.2", "GN\r\n"},  // the third in a row is
      {"0.25 0.75 0.6", "GT\r\nGP 480 270\r\n"},
      {"0.75 0.25 0.95", "GP 1440 810\r\n"},
      {"0.1 0.1 0", ""},
      {"0.5 0.5 0.9", "GP 960 540\r\n"},  // and a good one starts the count again
      {"0.1 0.1 0", ""},
      {"0.1 0.1 0", ""},
      {"0.1 0.1 0", "GN\r\n"},
      {"0.2 0.2 1", "GT\r\nGP 384 864\r\n"},
  };
  std::string expected;
  for (const auto& c : cases) {
    Peer(std::string("gaze ") + c.datum);
    expected += c.lines;
  }
  ASSERT_TRUE(WaitForLines(expected)) << Since();
  EXPECT_EQ(Since(), expected);
}

TEST_F(PupilBridge, SilenceMakesTheUserAwayUntilGazeComesBack) {
  Start();
  Peer("stream 200 40 0.5 0.5 0.9");
  ASSERT_TRUE(WaitForLines("UP\r\nGT\r\nGP 960 540\r\n")) << Since();
  // The peer now publishes nothing, however long the wait.
  ASSERT_TRUE(Received().WaitFor("UN\r\n", kPatience, mark_)) << Since();
  const std::size_t away = Received().Text().size();
  Peer("stream 200 40 0.25 0.25 0.9");
  ASSERT_TRUE(Received().WaitFor("UP\r\nGT\r\nGP 480 810\r\n", kPatience, away)) << Since();

  // A tracker that sends nothing is not tracking either: both states go
  // with the silence, once, and come back with the first datum.
  std::string expected = "UP\r\nGT\r\n";
  for (int i = 0; i < 40; ++i) expected += "GP 960 540\r\n";
  expected += "GN\r\nUN\r\nUP\r\nGT\r\n";
  for (int i = 0; i < 40; ++i) expected += "GP 480 810\r\n";
  ASSERT_TRUE(Received().WaitFor(expected, kPatience, mark_)) << Since();
  EXPECT_EQ(Since(), expected);
  EXPECT_TRUE(engine_->Running());
}

TEST_F(PupilBridge, APeerRestartedOnANewPortIsFoundAgainWhileTheClientStaysServed) {
  Start();
  Peer("stream 200 20 0.5 0.5 0.9");
  ASSERT_TRUE(WaitForLines("UP\r\nGT\r\nGP 960 540\r\n")) << Since();

  const int old_publisher = publisher_port_;
  peer_->Signal(SIGKILL);
  ASSERT_TRUE(peer_->WaitForExit().has_value());
  // Nobody answers Pupil Remote's port now: neither tracked nor present.
  ASSERT_TRUE(Received().WaitFor("GN\r\nUN\r\n", kPatience, mark_)) << Since();
  ASSERT_TRUE(EngineErrors().WaitFor("does not answer; retrying")) << EngineErrors().Text();

  const std::size_t gone = Received().Text().size();
  StartPeer(remote_port_, old_publisher);
  ASSERT_NE(publisher_port_, old_publisher);
  WaitForSubscriber("gaze.");
  Peer("stream 200 20 0.25 0.25 0.9");
  ASSERT_TRUE(Received().WaitFor("UP\r\nGT\r\nGP 480 810\r\n", kPatience, gone)) << Since();
  EXPECT_TRUE(EngineErrors().WaitFor("publishes on port " + std::to_string(publisher_port_)))
      << EngineErrors().Text();

  // The same connection all along, and the engine still up.
  EXPECT_FALSE(Received().Closed());
  EXPECT_EQ(Console().Text().find("Cliente desconectado"), std::string::npos) << Console().Text();
  EXPECT_EQ(Console().Text().find("Gaze Engine desconectado"), std::string::npos)
      << Console().Text();
  EXPECT_TRUE(engine_->Running());
}

TEST_F(PupilBridge, APupilRemoteThatNeverAnswersIsRetriedAndSaidOnceThenFound) {
  MuteListener hung;
  remote_port_ = hung.port();
  StartEngine();
  StartRelayAndClient();
  // Each attempt is a new REQ, hence a new connection: a REQ that got no
  // answer cannot ask again.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (hung.connections() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(hung.connections(), 3) << EngineErrors().Text();
  EXPECT_EQ(Count(EngineErrors().Text(), "does not answer; retrying"), 1u) << EngineErrors().Text();
  hung.Close();

  StartPeer(remote_port_);
  WaitForSubscriber("gaze.");
  Peer("gaze 0.5 0.5 0.9");
  ASSERT_TRUE(WaitForLines("UP\r\nGT\r\nGP 960 540\r\n")) << Since();
  EXPECT_EQ(Since(), "UP\r\nGT\r\nGP 960 540\r\n");

  // It served, so once it goes it is tried again from the shortest wait,
  // not from where the unanswered attempts had taken the back-off (the
  // retry line names the wait chosen).
  const std::size_t served = EngineErrors().Text().size();
  peer_->Signal(SIGKILL);
  ASSERT_TRUE(peer_->WaitForExit().has_value());
  EXPECT_TRUE(EngineErrors().WaitFor("does not answer; retrying in 0.1 s", kPatience, served))
      << EngineErrors().Text();
}

// A name that never resolves (.invalid is reserved for that) is said as the
// resolver says it, as the oga bridge says it, not as a silent peer.
TEST_F(PupilBridge, AHostNameThatDoesNotResolveIsSaidAsSuch) {
  addrinfo* found = nullptr;
  const int looked_up = getaddrinfo("no.such.host.invalid", nullptr, nullptr, &found);
  if (looked_up == 0) {
    freeaddrinfo(found);
    GTEST_SKIP() << "this system's resolver answers for .invalid";
  }
  remote_host_ = "no.such.host.invalid";
  remote_port_ = 5;
  StartEngine();
  ASSERT_TRUE(
      EngineErrors().WaitFor("pupil: cannot reach Pupil Remote at no.such.host.invalid:5: " +
                             std::string(gai_strerror(looked_up)) + "; retrying in 0.1 s"))
      << EngineErrors().Text();
  EXPECT_EQ(EngineErrors().Text().find("does not answer"), std::string::npos)
      << EngineErrors().Text();
}

TEST_F(PupilBridge, OnePoorEyeDoesNotFlickerAndBinocularGazeIsPreferred) {
  Start();
  const struct {
    const char* step;
    const char* lines;
  } cases[] = {
      // One eye seen well, the other poorly, their own gaze interleaved.
      {"gaze 0.5 0.5 0.92 gaze.3d.0.", "UP\r\nGT\r\nGP 960 540\r\n"},
      {"gaze 0.6 0.5 0.31 gaze.3d.1.", ""},
      {"gaze 0.5 0.5 0.92 gaze.3d.0.", "GP 960 540\r\n"},
      {"gaze 0.6 0.5 0.31 gaze.3d.1.", ""},
      {"gaze 0.5 0.5 0.92 gaze.3d.0.", "GP 960 540\r\n"},
      {"gaze 0.6 0.5 0.31 gaze.3d.1.", ""},
      // Both eyes again: one eye's own gaze is passed over meanwhile.
      {"gaze 0.25 0.25 0.9", "GP 480 810\r\n"},
      {"gaze 0.75 0.75 0.95 gaze.3d.0.", ""},
      {"gaze 0.1 0.1 0.1 gaze.3d.1.", ""},
      {"gaze 0.25 0.25 0.9", "GP 480 810\r\n"},
      // Once the binocular gaze has stopped for a while, one eye's is used.
      {"sleep 700", ""},
      {"gaze 0.75 0.75 0.95 gaze.3d.0.", "GP 1440 270\r\n"},
  };
  std::string expected;
  for (const auto& c : cases) {
    Peer(c.step);
    expected += c.lines;
  }
  ASSERT_TRUE(WaitForLines(expected)) << Since();
  EXPECT_EQ(Since(), expected);
}

TEST_F(PupilBridge, ASurfaceGivesItsOwnGazeOnlyAndOffItIsNotTracked) {
  Start({"--surface", "screen", "--min-confidence", "0.8"}, "surfaces.screen");
  const struct {
    const char* step;
    const char* lines;
  } cases[] = {
      {"surface screen 0.25 0.25 0.9 1", "UP\r\nGT\r\nGP 480 810\r\n"},
      // Another surface whose name begins alike, and plain gaze: not ours.
      {"surface screen2 0.75 0.75 0.9 1", ""},
      {"gaze 0.1 0.1 0.9", ""},
      // At its edge gaze falls on and off it by turns: no flicker, and only
      // what is on it becomes a point.
      {"surface screen 0.99 0.5 0.9 0 0.98 0.5 0.9 1 0.99 0.5 0.9 0 0.98 0.5 0.9 1",
       "GP 1882 540\r\nGP 1882 540\r\n"},
      // Off it for three datums in a row: not tracked.
      {"surface screen 0.5 0.5 0.9 0 0.5 0.5 0.9 0 0.5 0.5 0.9 0", "GN\r\n"},
      {"surface screen 0.5 0.5 0.7 1", ""},  // on it, but below the threshold
      // A world frame carries every gaze mapped since the last one.
      {"surface screen 0.75 0.25 0.95 1 0.1 0.9 0.85 1", "GT\r\nGP 1440 810\r\nGP 192 108\r\n"},
      {"surface screen", ""},  // the surface seen, no gaze on it
  };
  std::string expected;
  for (const auto& c : cases) {
    Peer(c.step);
    expected += c.lines;
  }
  Peer("surface screen 0.5 0.5 1 1");
  expected += "GP 960 540\r\n";
  ASSERT_TRUE(WaitForLines(expected)) << Since();
  EXPECT_EQ(Since(), expected);
}

TEST_F(PupilBridge, BadRecordsAreSkippedAndCountedAndNeverBecomePoints) {
  Start();
  const char* const bad[] = {
      "raw gaze.3d.01. c1",  // a byte msgpack never uses
      "raw gaze.3d.01.",     // an empty payload
      "frames gaze.3d.01.",  // a topic without a payload
      "raw gaze.3d.01. 93cb3fe0000000000000cb3fe0000000000000cb3ff0000000000000",  // an array
      "raw gaze.3d.01. ddffffffff",                    // an array that claims 4 billion items
      "raw gaze.3d.01. 82a86e6f726d5f706f7392cb3fe0",  // cut short
      "gaze nan 0.5 0.9",
      "gaze 0.5 1e308 0.9",
      "gaze 0.5 0.5 1.5",
  };
  for (const char* step : bad) Peer(step);
  Peer("gaze 0.5 0.5 0.9");
  ASSERT_TRUE(WaitForLines("UP\r\nGT\r\nGP 960 540\r\n")) << Since();
  EXPECT_EQ(Since(), "UP\r\nGT\r\nGP 960 540\r\n");
  EXPECT_TRUE(EngineErrors().WaitFor("pupil: skipped a bad record")) << EngineErrors().Text();

  // A frame past the size limit makes ZeroMQ drop the connection for good;
  // the bridge, hearing nothing, subscribes anew.
  const std::size_t before = peer_->Output().Text().size();
  Peer("big gaze.3d.01. 2000000");
  WaitForSubscriber("gaze.", before);
  Peer("gaze 0.25 0.25 0.9");
  ASSERT_TRUE(WaitForLines("GP 480 810\r\n")) << Since();
  EXPECT_EQ(Since(), "UP\r\nGT\r\nGP 960 540\r\nGN\r\nUN\r\nUP\r\nGT\r\nGP 480 810\r\n");

  engine_->Signal(SIGTERM);
  ASSERT_EQ(engine_->WaitForExit(), 0) << EngineErrors().Text();
  EXPECT_NE(EngineErrors().Text().find("pupil: 9 bad records skipped in all"), std::string::npos)
      << EngineErrors().Text();
}

}  // namespace
}  // namespace e2e
