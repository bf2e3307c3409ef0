// The Open Gaze API bridge end to end: a tracker's server played by
// oga_peer.py, gaze-engine --source oga, gazerelay and a TCP client. The
// client must see exactly the points and states the records mean, through
// bad records, a silent server, and a server that dies and comes back.

#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/relay_session.h"

namespace e2e {
namespace {

using namespace testing_support;

constexpr std::string_view kEnableCommands =
    "command <SET ID=\"ENABLE_SEND_POG_BEST\" STATE=\"1\" />\n"
    "command <SET ID=\"ENABLE_SEND_DATA\" STATE=\"1\" />\n";

// The tracker's server, on `port` (0: a free one, then kept for restarts).
class OgaPeer {
 public:
  explicit OgaPeer(int port = 0)
      : process_(Process::Options{{PYTHON_PATH, OGA_PEER_PATH, std::to_string(port)}, {}, true}) {
    const bool listening = process_.Output().WaitFor("\n");
    const std::string text = process_.Output().Text();
    if (listening && text.starts_with("listening ")) port_ = std::stoi(text.substr(10));
    EXPECT_NE(port_, 0) << text << process_.Errors().Text();
  }
  int port() const { return port_; }
  // Waits until the engine has connected and switched on what it reads.
  bool WaitForEnabling(std::size_t from = 0) const {
    return process_.Output().WaitFor(kEnableCommands, kPatience, from);
  }
  void Step(std::string_view step) { process_.Write(std::string(step) + "\n"); }
  void Kill() {
    process_.Signal(SIGKILL);
    process_.WaitForExit();
  }
  const Transcript& Said() const { return process_.Output(); }

 private:
  Process process_;
  int port_ = 0;
};

class OgaBridge : public testing_support::RelayAndEngine {};

TEST_F(OgaBridge, RecordsBecomeExactPointsAndStatesThroughBadRecordsSilenceAndRestarts) {
  auto peer = std::make_unique<OgaPeer>();
  const int port = peer->port();
  ASSERT_NE(port, 0);
  const std::string remote = "127.0.0.1:" + std::to_string(port);
  StartEngine({"--source", "oga", "--remote", remote});
  ASSERT_TRUE(peer->WaitForEnabling()) << peer->Said().Text() << EngineLog();

  // Until a record comes nobody is seen.
  StartRelayAndClient({"E+", "G+"});
  ASSERT_TRUE(Received().WaitFor("UN\r\n")) << Received().Text();

  // Edges, the middle, just off the screen (the edge), then bad records that
  // must change nothing, then a record without valid gaze and one with.
  for (const char* step : {
           "rec 0.5 0.5 1",
           "rec 0 0 1",
           "rec 1 1 1",
           "rec 0.25 0.75 1",
           "rec -0.1 1.2 1",
           R"(raw <REC BPOGX="nan" BPOGY="0.5" BPOGV="1" />\r\n)",
           R"(raw <REC BPOGY="0.5" BPOGV="1" />\r\n)",
           R"(raw <REC BPOGX="1e308" BPOGY="0.5" BPOGV="1" />\r\n)",
           R"(raw <REC BPOGX="0.3" BPOGY=\r\n)",
           R"(raw <ACK ID="ENABLE_SEND_DATA" STATE="1" />\r\n)",
           "rec 0.5 0.5 0",
           // What a tracker sends during a blink: not tracked, not a bad record.
           R"(raw <REC BPOGX="-5.00000" BPOGY="-5.00000" BPOGV="0" />\r\n)",
           R"(raw <REC BPOGX="nan" BPOGY="nan" BPOGV="0" />\r\n)",
           "rec 0.75 0.25 1",
       }) {
    peer->Step(step);
  }
  ASSERT_TRUE(Received().WaitFor("GP 1440 270\r\n")) << Received().Text();

  // The server falls silent: after a second nobody is tracked or present,
  // and the next record brings both back while records stream on.
  const std::size_t before_silence = Received().Text().size();
  ASSERT_TRUE(Received().WaitFor("GN\r\nUN\r\n", kPatience, before_silence)) << Received().Text();
  peer->Step("rec 0.5 0.25 1");
  peer->Step("stream 60 100000 0.1 0.1 1");
  ASSERT_TRUE(Received().WaitUntil([](const std::string& bytes) {
    return Count(bytes, "GP 192 108\r\n") >= 3;
  })) << Received().Text();

  // The server dies mid-stream. The engine says so once, however often it
  // tries again, and picks the server up when it is back.
  peer->Kill();
  ASSERT_TRUE(Received().WaitFor("GN\r\nUN\r\n")) << Received().Text();
  ASSERT_TRUE(engine_->Errors().WaitFor("cannot connect to " + remote)) << EngineLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // several more attempts
  peer = std::make_unique<OgaPeer>(port);
  ASSERT_TRUE(peer->WaitForEnabling()) << peer->Said().Text() << EngineLog();
  // Streaming as a server does: a silent one would be left after 3 s.
  peer->Step("stream 60 100000 0.9 0.9 1");
  ASSERT_TRUE(Received().WaitFor("GP 1728 972\r\n")) << Received().Text();
  EndRun();

  EXPECT_EQ(WithoutRepeats(Received().Text()),
            "UN\r\n"
            "UP\r\nGT\r\nGP 960 540\r\nGP 0 0\r\nGP 1919 1079\r\nGP 480 810\r\nGP 0 1079\r\n"
            "GN\r\nGT\r\nGP 1440 270\r\n"
            "GN\r\nUN\r\n"
            "UP\r\nGT\r\nGP 960 270\r\nGP 192 108\r\n"
            "GN\r\nUN\r\n"
            "UP\r\nGT\r\nGP 1728 972\r\n");
  const std::string log = EngineLog();
  EXPECT_EQ(Count(log, "oga: connected to " + remote + "\n"), 2u) << log;
  EXPECT_EQ(Count(log, "cannot connect to " + remote), 1u) << log;
  EXPECT_NE(log.find("oga: 4 bad records skipped in all"), std::string::npos) << log;
}

// A tracker PC that sleeps or drops off the network leaves the connection
// open with nothing on it; the engine must give it up and reach the server
// that listens again.
TEST_F(OgaBridge, AServerThatFallsMuteWithoutClosingIsLeftAndReachedAgain) {
  OgaPeer peer;
  ASSERT_NE(peer.port(), 0);
  const std::string remote = "127.0.0.1:" + std::to_string(peer.port());
  StartEngine({"--source", "oga", "--remote", remote});
  ASSERT_TRUE(peer.WaitForEnabling()) << peer.Said().Text() << EngineLog();
  StartRelayAndClient({"E+", "G+"});
  ASSERT_TRUE(Received().WaitFor("UN\r\n")) << Received().Text();
  peer.Step("rec 0.5 0.5 1");
  ASSERT_TRUE(Received().WaitFor("GP 960 540\r\n")) << Received().Text();

  const std::size_t before_mute = peer.Said().Text().size();
  peer.Step("mute");
  ASSERT_TRUE(peer.Said().WaitFor("disconnected\nconnected\n", kPatience, before_mute))
      << peer.Said().Text() << EngineLog();
  ASSERT_TRUE(peer.WaitForEnabling(before_mute)) << peer.Said().Text() << EngineLog();
  peer.Step("rec 0.25 0.25 1");
  ASSERT_TRUE(Received().WaitFor("GP 480 270\r\n")) << Received().Text();
  EndRun();

  EXPECT_EQ(WithoutRepeats(Received().Text()),
            "UN\r\nUP\r\nGT\r\nGP 960 540\r\nGN\r\nUN\r\nUP\r\nGT\r\nGP 480 270\r\n");
  EXPECT_NE(EngineLog().find("oga: nothing from " + remote + " for 3 s"), std::string::npos)
      << EngineLog();
}

TEST_F(OgaBridge, TheChosenPointIsSwitchedOnAndReadAndARefusalIsLogged) {
  OgaPeer peer;
  ASSERT_NE(peer.port(), 0);
  const std::string remote = "127.0.0.1:" + std::to_string(peer.port());
  StartEngine(
      {"--source", "oga", "--remote", remote, "--point", "average", "--screen", "1920x1080"});
  ASSERT_TRUE(
      peer.Said().WaitFor("command <SET ID=\"ENABLE_SEND_POG_LEFT\" STATE=\"1\" />\n"
                          "command <SET ID=\"ENABLE_SEND_POG_RIGHT\" STATE=\"1\" />\n"
                          "command <SET ID=\"ENABLE_SEND_DATA\" STATE=\"1\" />\n"))
      << peer.Said().Text() << EngineLog();
  StartRelayAndClient({"E+", "G+"});
  ASSERT_TRUE(Received().WaitFor("UN\r\n")) << Received().Text();
  for (const char* step : {
           R"(raw <NACK ID="ENABLE_SEND_POG_RIGHT" />\r\n)",
           // The screen of --screen stands, whatever the server says.
           R"(raw <ACK ID="SCREEN_SIZE" X="0" Y="0" WIDTH="10" HEIGHT="10" />\r\n)",
           R"(raw <REC LPOGX="0.25" LPOGY="0.5" LPOGV="1" RPOGX="0.75" RPOGY="1" RPOGV="1" />\r\n)",
           R"(raw <REC LPOGX="0.25" LPOGY="0.5" LPOGV="1" RPOGX="-5" RPOGY="-5" RPOGV="0" />\r\n)",
       }) {
    peer.Step(step);
  }
  ASSERT_TRUE(Received().WaitFor("GP 480 540\r\n")) << Received().Text();
  EndRun();
  EXPECT_EQ(WithoutRepeats(Received().Text()), "UN\r\nUP\r\nGT\r\nGP 960 810\r\nGP 480 540\r\n");
  EXPECT_NE(EngineLog().find("oga: " + remote + " refused ENABLE_SEND_POG_RIGHT"),
            std::string::npos)
      << EngineLog();
  EXPECT_EQ(peer.Said().Text().find("GET"), std::string::npos) << "--screen was given";
}

// Without --screen the tracker's own screen is used, where it lies on the
// desktop included: gaze on a second monitor is that monitor's pixels.
TEST_F(OgaBridge, WithoutScreenTheTrackersScreenIsUsedOffsetIncluded) {
  OgaPeer peer;
  ASSERT_NE(peer.port(), 0);
  peer.Step("screen 1920 -200 1000 500");
  ASSERT_TRUE(peer.Said().WaitFor("done 1\n")) << peer.Said().Text();
  const std::string remote = "127.0.0.1:" + std::to_string(peer.port());
  StartEngine({"--source", "oga", "--remote", remote});
  ASSERT_TRUE(
      peer.Said().WaitFor("command <GET ID=\"SCREEN_SIZE\" />\n" + std::string(kEnableCommands)))
      << peer.Said().Text() << EngineLog();
  StartRelayAndClient({"E+", "G+"});
  ASSERT_TRUE(Received().WaitFor("UN\r\n")) << Received().Text();
  peer.Step("rec 0.5 0.5 1");
  peer.Step("rec 1 1 1");
  ASSERT_TRUE(Received().WaitFor("GP 2919 299\r\n")) << Received().Text();
  EndRun();
  EXPECT_EQ(WithoutRepeats(Received().Text()), "UN\r\nUP\r\nGT\r\nGP 2420 50\r\nGP 2919 299\r\n");
  EXPECT_NE(EngineLog().find("oga: the tracker's screen is 1000x500 at (1920, -200)"),
            std::string::npos)
      << EngineLog();
}

TEST_F(OgaBridge, NoServerMeansNobodyTrackedAndTheEngineKeepsServing) {
  // A port that nothing listens on: the engine keeps trying and its clients
  // get served all the same.
  auto peer = std::make_unique<OgaPeer>();
  const int port = peer->port();
  ASSERT_NE(port, 0);
  peer->Kill();
  const std::string remote = "127.0.0.1:" + std::to_string(port);
  StartEngine({"--source", "oga", "--remote", remote});
  StartRelayAndClient({"E+", "G+"});
  ASSERT_TRUE(Received().WaitFor("UN\r\n")) << Received().Text();
  ASSERT_TRUE(engine_->Errors().WaitFor("oga: cannot connect to " + remote)) << EngineLog();
  ASSERT_TRUE(engine_->Running());
  EndRun();
  EXPECT_EQ(Received().Text(), "UN\r\n");
}

// A name that never resolves (.invalid is reserved for that) is said as the
// resolver says it, as the pupil bridge says it.
TEST_F(OgaBridge, AHostNameThatDoesNotResolveIsSaidAsSuch) {
  addrinfo* found = nullptr;
  const int looked_up = getaddrinfo("no.such.host.invalid", nullptr, nullptr, &found);
  if (looked_up == 0) {
    freeaddrinfo(found);
    GTEST_SKIP() << "this system's resolver answers for .invalid";
  }
  StartEngine({"--source", "oga", "--remote", "no.such.host.invalid:5"});
  ASSERT_TRUE(engine_->Errors().WaitFor("oga: cannot connect to no.such.host.invalid:5: " +
                                        std::string(gai_strerror(looked_up)) + "; retrying"))
      << EngineLog();
}

// The retry line names the first wait the bridge chose, which shows how it
// took what happened: a server never reached is tried ever more slowly, one
// that served and went at once again, however long it took to find.
TEST_F(OgaBridge, AServerThatServedAndWentIsTriedAgainFromTheShortestWait) {
  auto peer = std::make_unique<OgaPeer>();
  const int port = peer->port();
  ASSERT_NE(port, 0);
  peer->Kill();
  const std::string remote = "127.0.0.1:" + std::to_string(port);
  StartEngine({"--source", "oga", "--remote", remote});
  ASSERT_TRUE(engine_->Errors().WaitFor("cannot connect to " + remote +
                                        ": Connection refused; "
                                        "retrying in 0.1 s"))
      << EngineLog();

  // Found after at least one refusal: the back-off has grown meanwhile.
  peer = std::make_unique<OgaPeer>(port);
  ASSERT_TRUE(peer->WaitForEnabling()) << peer->Said().Text() << EngineLog();
  StartRelayAndClient({"E+", "G+"});
  peer->Step("stream 60 100000 0.5 0.5 1");
  ASSERT_TRUE(Received().WaitFor("GP 960 540\r\n")) << Received().Text();
  const std::size_t served = EngineLog().size();
  peer->Kill();
  ASSERT_TRUE(engine_->Errors().WaitFor(remote + " closed the connection; retrying in 0.1 s",
                                        kPatience, served))
      << EngineLog();
}

}  // namespace
}  // namespace e2e
