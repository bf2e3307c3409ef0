// The Lab Streaming Layer bridge end to end: a tracker's app played by
// lsl_peer (an outlet with known samples), gaze-engine --source lsl,
// gazerelay and a TCP client. The client must see exactly the points and
// states the samples mean, through NaN samples, silence, the app quitting and
// coming back with a new source id and channel format, and a stream without
// the channels asked for.
//
// LSL announces and serves streams on every interface; here it runs in the
// network namespace CTest gives each test (nothing but the loopback), and is
// told to look only on this machine.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>
#include <string>

#include "lsl_loopback.h"
#include "support/relay_session.h"
#include "support/temp_directory.h"

namespace e2e {
namespace {

using namespace testing_support;

class LslBridge : public RelayAndEngine {
 protected:
  void SetUp() override {
    KeepLslOnThisMachine(directory_.path());
    peer_ = std::make_unique<Process>(Process::Options{{LSL_PEER_PATH}, {}, true});
  }

  // One step of `app` (the first app unless told); it must say "ok".
  void App(const std::string& step, Process* app = nullptr) {
    std::string said;
    ASSERT_NO_FATAL_FAILURE(Ask(step, said, app));
    ASSERT_EQ(said, "ok\n") << step;
  }
  // One step and what the app said.
  void Ask(const std::string& step, std::string& said, Process* app = nullptr) {
    if (app == nullptr) app = peer_.get();
    const std::size_t before = app->Output().Text().size();
    app->Write(step + "\n");
    ASSERT_TRUE(app->Output().WaitFor("\n", kPatience, before))
        << step << "\n"
        << app->Errors().Text() << EngineLog();
    said = app->Output().Text().substr(before);
  }

  std::unique_ptr<Process> peer_;
};

TEST_F(LslBridge, SamplesBecomeExactPointsAndStatesThroughNanSilenceAndRestarts) {
  StartEngine({"--source", "lsl", "--stream", "EyeTracker", "--channels", "gaze_x,gaze_y"});
  StartRelayAndClient({"E+", "G+"});
  // No stream yet: nobody there, said once however long the engine looks.
  ASSERT_TRUE(Received().WaitFor("UN\r\n")) << Received().Text();
  ASSERT_TRUE(engine_->Errors().WaitFor("no LSL stream found")) << EngineLog();

  ASSERT_NO_FATAL_FAILURE(App("open EyeTracker Gaze float32 app-1 gaze_x gaze_y"));
  ASSERT_NO_FATAL_FAILURE(App("consumer"));
  for (const char* sample : {"100 200", "nan 5", "7 nan", "300.25 400.75", "-20 1100"}) {
    ASSERT_NO_FATAL_FAILURE(App(std::string("push ") + sample));
  }
  ASSERT_TRUE(Received().WaitFor("GP -20 1100\r\n")) << Received().Text();

  // The app falls silent: after a second nobody is there; the next sample
  // brings them back.
  const std::size_t before_silence = Received().Text().size();
  ASSERT_TRUE(Received().WaitFor("UN\r\n", kPatience, before_silence)) << Received().Text();
  ASSERT_NO_FATAL_FAILURE(App("push 10 20"));
  ASSERT_TRUE(Received().WaitFor("GP 10 20\r\n")) << Received().Text();

  // The app quits, then comes back as a new stream: another source id, whole
  // numbers, the gaze in other channels found by their labels.
  const std::size_t before_close = Received().Text().size();
  ASSERT_NO_FATAL_FAILURE(App("close"));
  ASSERT_TRUE(Received().WaitFor("GN\r\nUN\r\n", kPatience, before_close)) << Received().Text();
  ASSERT_NO_FATAL_FAILURE(App("open EyeTracker Gaze int32 app-2 time gaze_x gaze_y"));
  ASSERT_NO_FATAL_FAILURE(App("consumer"));
  ASSERT_NO_FATAL_FAILURE(App("push 99 1500 700"));
  ASSERT_TRUE(Received().WaitFor("GP 1500 700\r\n")) << Received().Text();
  EndRun();

  // liblsl's outlet, as it closes, wakes its senders with one sample of
  // whatever its buffer held (zeros, or an old sample's values), and an inlet
  // may get it as the stream's last: a point the app never sent, which no
  // reader of the stream can tell from a real one.
  std::string received = Received().Text();
  if (received.compare(before_close, 3, "GP ") == 0) {
    received.erase(before_close, received.find("\r\n", before_close) + 2 - before_close);
  }
  EXPECT_EQ(received,
            "UN\r\n"
            "UP\r\nGT\r\nGP 100 200\r\nGN\r\nGT\r\nGP 300 401\r\nGP -20 1100\r\n"
            "GN\r\nUN\r\n"
            "UP\r\nGT\r\nGP 10 20\r\n"
            "GN\r\nUN\r\n"
            "UP\r\nGT\r\nGP 1500 700\r\n");
  const std::string log = EngineLog();
  // Said once while the engine waits for the first stream, however long; once
  // more at most while it waits for the app to come back, which depends on
  // whether its next look ends before the new stream opens.
  const std::string first_wait = log.substr(0, log.find("lsl: reading stream"));
  EXPECT_EQ(Count(first_wait, "no LSL stream found"), 1u) << log;
  EXPECT_LE(Count(log, "no LSL stream found"), 2u) << log;
  EXPECT_EQ(Count(log, "lsl: reading stream 'EyeTracker'"), 2u) << log;
  EXPECT_NE(log.find("channels 0 and 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("channels 1 and 2\n"), std::string::npos) << log;
}

TEST_F(LslBridge, FractionsFromTheBottomAndAStreamWithTooFewChannelsRefused) {
  StartEngine({"--source", "lsl", "--units", "fractions", "--origin", "bottom-left", "--screen",
               "1000x500"});
  StartRelayAndClient({"E+", "G+"});
  ASSERT_TRUE(Received().WaitFor("UN\r\n")) << Received().Text();

  // Found by the default type, but it has one channel where two are asked.
  ASSERT_NO_FATAL_FAILURE(App("open Pupil Gaze double64 one-channel x"));
  ASSERT_TRUE(engine_->Errors().WaitFor("is refused: it has 1 channel, channel 1 asked"))
      << EngineLog();
  ASSERT_NO_FATAL_FAILURE(App("push 0.5"));

  ASSERT_NO_FATAL_FAILURE(App("open Pupil Gaze double64 two-channels x y"));
  ASSERT_NO_FATAL_FAILURE(App("consumer"));
  for (const char* sample : {"0.25 0.25", "0.5 nan", "1.2 -0.1", "0.5 1.9", "0 1"}) {
    ASSERT_NO_FATAL_FAILURE(App(std::string("push ") + sample));
  }
  ASSERT_TRUE(Received().WaitFor("GP 0 0\r\n")) << Received().Text();
  EndRun();

  // 0.5,1.9 is no gaze at all: skipped, nothing sent.
  EXPECT_EQ(Received().Text(),
            "UN\r\n"
            "UP\r\nGT\r\nGP 250 375\r\nGN\r\nGT\r\nGP 999 499\r\nGP 0 0\r\n");
  const std::string log = EngineLog();
  EXPECT_EQ(Count(log, "is refused"), 1u) << log;
  EXPECT_NE(log.find("lsl: 1 bad record"), std::string::npos) << log;
}

// The client's GP lines, in order.
std::vector<std::string> Points(const std::string& received) {
  std::vector<std::string> points;
  for (std::size_t at = received.find("GP "); at != std::string::npos;
       at = received.find("GP ", at + 1)) {
    points.push_back(received.substr(at, received.find("\r\n", at) - at));
  }
  return points;
}

TEST_F(LslBridge, AfterAStallOnlyTheNewestSamplesAreServedAndTheDropIsLogged) {
  StartEngine({"--source", "lsl", "--stream", "EyeTracker"});
  StartRelayAndClient({"E+", "G+"});
  ASSERT_NO_FATAL_FAILURE(App("open EyeTracker Gaze float32 app x y"));
  ASSERT_NO_FATAL_FAILURE(App("consumer"));
  // liblsl measures the clock offset in the background; the bound needs it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_NO_FATAL_FAILURE(App("push 1 1"));
  ASSERT_TRUE(Received().WaitFor("GP 1 1\r\n")) << Received().Text();

  // The engine stalls for 2 s while the app goes on at 10 Hz.
  engine_->Signal(SIGSTOP);
  for (int i = 1; i <= 20; ++i) {
    ASSERT_NO_FATAL_FAILURE(App("push " + std::to_string(i) + " 500"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  engine_->Signal(SIGCONT);
  ASSERT_TRUE(Received().WaitFor("GP 20 500\r\n")) << Received().Text() << EngineLog();
  ASSERT_TRUE(engine_->Errors().WaitFor("samples older than 250 ms dropped")) << EngineLog();
  EndRun();

  // At most the last 250 ms of the stall (two or three samples), the newest
  // among them, never seconds of old gaze replayed as current.
  std::vector<std::string> stalled = Points(Received().Text());
  stalled.erase(stalled.begin());
  EXPECT_GE(stalled.size(), 1u);
  EXPECT_LE(stalled.size(), 4u) << Received().Text();
  EXPECT_EQ(stalled.back(), "GP 20 500");
  EXPECT_EQ(Count(EngineLog(), "samples older than 250 ms dropped"), 1u) << EngineLog();
}

TEST_F(LslBridge, PointsKeepTheTrackersStampsThroughTheEngineToItsOwnOutlet) {
  StartEngine({"--source", "lsl", "--stream", "EyeTracker", "--lsl-outlet", "Relayed"});
  auto recorder =
      std::make_unique<Process>(Process::Options{{LSL_RECORDER_PATH, "Relayed"}, {}, false});
  ASSERT_TRUE(recorder->Output().WaitFor("recording\n")) << recorder->Errors().Text();
  ASSERT_NO_FATAL_FAILURE(App("open EyeTracker Gaze double64 app x y"));
  ASSERT_NO_FATAL_FAILURE(App("consumer"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Taken 200, 100 and 50 ms before they are sent, on the app's clock.
  std::vector<double> stamps;
  for (const char* step : {"push-aged 0.2 10 20", "push-aged 0.1 30 40", "push-aged 0.05 50 60"}) {
    std::string said;
    ASSERT_NO_FATAL_FAILURE(Ask(step, said));
    ASSERT_EQ(said.rfind("ok ", 0), 0u) << said;
    stamps.push_back(std::stod(said.substr(3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(recorder->Output().WaitFor(" 50 60 1\n")) << recorder->Output().Text() << EngineLog();
  engine_->Signal(SIGINT);
  EXPECT_EQ(engine_->WaitForExit(), 0) << EngineLog();

  std::vector<std::pair<double, std::string>> recorded;
  std::istringstream in(recorder->Output().Text());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("gaze ", 0) != 0) continue;
    std::istringstream words(line.substr(5));
    double t = 0;
    std::string x, y;
    words >> t >> x >> y;
    recorded.emplace_back(t, x + " " + y);
  }
  ASSERT_EQ(recorded.size(), 3u) << recorder->Output().Text();
  const char* points[] = {"10 20", "30 40", "50 60"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(points[i]);
    EXPECT_EQ(recorded[i].second, points[i]);
    EXPECT_NEAR(recorded[i].first, stamps[i], 0.001);
  }
}

TEST_F(LslBridge, AnotherEnginesOutletThatOpensLaterIsFoundAndItsTypedChannelsRead) {
  StartEngine({"--source", "lsl"});
  StartRelayAndClient({"E+", "G+"});
  ASSERT_TRUE(engine_->Errors().WaitFor("no LSL stream found")) << EngineLog();
  // The engine upstream, chained through LSL: its own outlet, two streams in
  // one process, opened after this engine began to look.
  TempDirectory upstream_directory;
  const std::string upstream_endpoint = upstream_directory.path() + "/engine.sock";
  Process upstream(Process::Options{{GAZE_ENGINE_PATH, "--source", "script", "--file", "-",
                                     "--endpoint", upstream_endpoint, "--lsl-outlet", "Upstream"},
                                    {},
                                    true});
  WaitUntilEngineAnswers(upstream_endpoint);
  ASSERT_TRUE(engine_->Errors().WaitFor("lsl: reading stream 'Upstream'")) << EngineLog();
  upstream.Write("gaze 11 22\n");
  ASSERT_TRUE(Received().WaitFor("GP 11 22\r\n")) << Received().Text() << EngineLog();
  upstream.Write("gaze 33 44\n");
  ASSERT_TRUE(Received().WaitFor("GP 33 44\r\n")) << Received().Text() << EngineLog();
  upstream.Signal(SIGINT);
  EXPECT_EQ(upstream.WaitForExit(), 0) << upstream.Errors().Text();
  EndRun();
  EXPECT_NE(EngineLog().find("channels 0 and 1 (typed ScreenX and ScreenY)"), std::string::npos)
      << EngineLog();
}

TEST_F(LslBridge, WithoutChannelsTheStreamsTypedScreenChannelsAreXAndY) {
  StartEngine({"--source", "lsl", "--stream", "Tracker"});
  StartRelayAndClient({"E+", "G+"});
  ASSERT_NO_FATAL_FAILURE(
      App("open Tracker Gaze float32 typed time:Timestamp lx:ScreenX:left ly:ScreenY:left "
          "gx:ScreenX:both gy:ScreenY:both"));
  ASSERT_NO_FATAL_FAILURE(App("consumer"));
  ASSERT_NO_FATAL_FAILURE(App("push 5 1 2 100 200"));
  ASSERT_TRUE(Received().WaitFor("GP 100 200\r\n")) << Received().Text() << EngineLog();
  EndRun();
  EXPECT_NE(EngineLog().find("channels 3 and 4 (typed ScreenX and ScreenY)"), std::string::npos)
      << EngineLog();
}

TEST_F(LslBridge, TwoStreamsOfTheNameAreBothNamedInTheLog) {
  StartEngine({"--source", "lsl", "--stream", "EyeTracker"});
  auto twin = std::make_unique<Process>(Process::Options{{LSL_PEER_PATH}, {}, true});
  ASSERT_NO_FATAL_FAILURE(App("open EyeTracker Gaze float32 twin-a x y"));
  ASSERT_NO_FATAL_FAILURE(App("open EyeTracker Gaze float32 twin-b x y", twin.get()));
  ASSERT_TRUE(engine_->Errors().WaitFor("lsl: reading stream 'EyeTracker'")) << EngineLog();
  ASSERT_TRUE(engine_->Errors().WaitFor("lsl: also found stream 'EyeTracker'")) << EngineLog();
  engine_->Signal(SIGINT);
  EXPECT_EQ(engine_->WaitForExit(), 0) << EngineLog();
  const std::string log = EngineLog();
  const std::size_t reading = log.find("lsl: reading stream");
  const std::size_t also = log.find("lsl: also found stream");
  const std::string read_line = log.substr(reading, log.find('\n', reading) - reading);
  const std::string twin_line = log.substr(also, log.find('\n', also) - also);
  const bool a_read = read_line.find("source id 'twin-a'") != std::string::npos;
  EXPECT_NE(read_line.find(a_read ? "twin-a" : "twin-b"), std::string::npos) << log;
  EXPECT_NE(twin_line.find(a_read ? "source id 'twin-b'" : "source id 'twin-a'"), std::string::npos)
      << log;
  EXPECT_NE(twin_line.find(", host "), std::string::npos) << log;
}

TEST_F(LslBridge, AStreamFasterThanTheEngineReadsIsSaidToBeFallenBehind) {
  StartEngine({"--source", "lsl", "--stream", "Flood"});
  StartRelayAndClient({"E+", "G+"});
  ASSERT_NO_FATAL_FAILURE(App("open Flood Gaze float32@1000000 flood x y"));
  ASSERT_NO_FATAL_FAILURE(App("consumer"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_NO_FATAL_FAILURE(App("flood 1000000 3"));
  ASSERT_TRUE(engine_->Errors().WaitFor("lsl: fell behind stream 'Flood'")) << EngineLog();
  EndRun();
}

}  // namespace
}  // namespace e2e
