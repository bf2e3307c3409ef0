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

#include <memory>
#include <string>

#include "lsl_loopback.h"
#include "support/relay_session.h"

namespace e2e {
namespace {

using namespace testing_support;

class LslBridge : public RelayAndEngine {
 protected:
  void SetUp() override {
    KeepLslOnThisMachine(directory_.path());
    peer_ = std::make_unique<Process>(Process::Options{{LSL_PEER_PATH}, {}, true});
  }

  // One step of the app; it must say "ok".
  void App(const std::string& step) {
    const std::size_t before = peer_->Output().Text().size();
    peer_->Write(step + "\n");
    ASSERT_TRUE(peer_->Output().WaitFor("\n", kPatience, before))
        << step << "\n"
        << peer_->Errors().Text() << EngineLog();
    ASSERT_EQ(peer_->Output().Text().substr(before), "ok\n") << step;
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

}  // namespace
}  // namespace e2e
