// gaze-engine's LSL outlet end to end: the scripted engine publishes what it
// serves while gazerelay and a TCP client take it, and lsl_recorder plays a
// recorder on the gaze and marker streams. The recorder must get every
// sample and marker in order, stamped in increasing time; one started late
// must get the states as they stand; one killed mid-stream must change
// nothing for the relay's client.
//
// LSL runs in the network namespace CTest gives each test (nothing but the
// loopback), told to look only on this machine.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lsl_loopback.h"
#include "support/relay_session.h"

namespace e2e {
namespace {

using namespace testing_support;

// One line of the recorder's: "gaze T X Y" or "state T MARKER".
struct Recorded {
  double timestamp;
  std::string what;  // "X Y" or the marker
};

// What a recorder got of one kind ("gaze" or "state"), in order.
std::vector<Recorded> Lines(const std::string& output, const std::string& kind) {
  std::vector<Recorded> found;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(kind + " ", 0) != 0) continue;
    std::istringstream words(line.substr(kind.size() + 1));
    Recorded r{};
    words >> r.timestamp >> std::ws;
    std::getline(words, r.what);
    found.push_back(r);
  }
  return found;
}

std::vector<std::string> Values(const std::vector<Recorded>& lines) {
  std::vector<std::string> values;
  for (const Recorded& r : lines) values.push_back(r.what);
  return values;
}

void ExpectIncreasingTimestamps(const std::vector<Recorded>& lines) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_GT(lines[i].timestamp, lines[i - 1].timestamp) << "at " << i << ": " << lines[i].what;
  }
}

// The script's "stream HZ COUNT": point i at (i mod 1920, i mod 1080).
std::vector<std::string> StreamPoints(int count) {
  std::vector<std::string> points;
  for (int i = 0; i < count; ++i) {
    points.push_back(std::to_string(i % 1920) + " " + std::to_string(i % 1080));
  }
  return points;
}

class LslOutlet : public RelayAndEngine {
 protected:
  void SetUp() override {
    KeepLslOnThisMachine(directory_.path());
    engine_ = std::make_unique<Process>(
        Process::Options{{GAZE_ENGINE_PATH, "--source", "script", "--file", "-", "--endpoint",
                          endpoint(), "--lsl-outlet", "Lab", "--verbose"},
                         {},
                         true});
    WaitUntilEngineAnswers(endpoint());
  }

  // A recorder of the outlet, once both its streams are open and it has the
  // states it was sent on connecting (`states`, as the recorder prints them).
  std::unique_ptr<Process> StartRecorder(const std::string& states) {
    auto recorder =
        std::make_unique<Process>(Process::Options{{LSL_RECORDER_PATH, "Lab"}, {}, false});
    EXPECT_TRUE(recorder->Output().WaitFor("recording\n")) << recorder->Errors().Text();
    EXPECT_TRUE(recorder->Output().WaitFor(states)) << recorder->Output().Text() << EngineLog();
    return recorder;
  }
};

TEST_F(LslOutlet, EverySampleAndMarkerArrivesInOrderWithItsStreamsDescribed) {
  const auto recorder = StartRecorder("UP\n");
  ASSERT_TRUE(recorder->Output().WaitFor("GT\n")) << recorder->Output().Text();
  ASSERT_NO_FATAL_FAILURE(StartRelayAndClient({"E+", "G+"}));
  for (const char* step :
       {"gaze 100 200", "state status.gazeTracking 2", "gaze 5 6", "state userPresence 2",
        "state eyeTracking.state 3", "state userPresence 1", "state status.gazeTracking 1",
        "stream 500 300", "gaze 7 8"}) {
    Engine(step);
  }
  ASSERT_TRUE(Received().WaitFor("GP 7 8\r\n")) << Received().Text();
  ASSERT_TRUE(recorder->Output().WaitFor("7 8\n")) << recorder->Output().Text();
  // Before the engine ends: liblsl's outlet, as it closes, sends each
  // recorder one sample it was never given.
  const std::string out = recorder->Output().Text();
  EndRun();

  const std::string gaze_stream = "gaze-stream Lab Gaze 2 0 float32 gaze-engine:Lab:";
  EXPECT_EQ(out.rfind(gaze_stream, 0), 0u) << out;
  EXPECT_NE(out.find(" x,y pixels,pixels 1920x1080\nstates-stream Lab-states Markers 1 0 string "
                     "gaze-engine:Lab:"),
            std::string::npos)
      << out;

  const std::vector<Recorded> gaze = Lines(out, "gaze");
  std::vector<std::string> expected = {"100 200", "nan nan"};
  for (const std::string& p : StreamPoints(300)) expected.push_back(p);
  expected.push_back("7 8");
  EXPECT_EQ(Values(gaze), expected);
  ExpectIncreasingTimestamps(gaze);

  const std::vector<Recorded> states = Lines(out, "state");
  EXPECT_EQ(Values(states), (std::vector<std::string>{"UP", "GT", "GN", "UN", "UP", "GT"}));
  ExpectIncreasingTimestamps(states);
  // Both streams on one clock: the state after the first point and before the last.
  ASSERT_EQ(gaze.size(), expected.size());
  ASSERT_EQ(states.size(), 6u);
  EXPECT_GT(states[2].timestamp, gaze.front().timestamp);
  EXPECT_LT(states[5].timestamp, gaze.back().timestamp);
  EXPECT_EQ(EngineLog().find("not sent"), std::string::npos) << EngineLog();
}

TEST_F(LslOutlet, ALateRecorderGetsTheStatesAndAKilledOneChangesNothingForTheClient) {
  auto first = StartRecorder("UP\n");
  ASSERT_NO_FATAL_FAILURE(StartRelayAndClient({"E+", "G+"}));
  Engine("stream 500 1000");
  ASSERT_TRUE(first->Output().WaitFor(" 100 100\n")) << first->Output().Text();
  first->Signal(SIGKILL);
  first.reset();
  ASSERT_TRUE(Received().WaitFor("GP 999 999\r\n")) << Received().Text();

  // The states change while no recorder is there: the late one must still
  // learn them. liblsl finds the killed recorder gone once markers fail to
  // reach it.
  Engine("state userPresence 2");
  Engine("state status.gazeTracking 2");
  ASSERT_TRUE(engine_->Errors().WaitFor("lsl outlet: no recorder connected")) << EngineLog();
  const auto late = StartRecorder("UN\n");
  ASSERT_TRUE(late->Output().WaitFor("GN\n")) << late->Output().Text();
  Engine("gaze 1 2");
  Engine("state status.gazeTracking 1");
  Engine("gaze 3 4");
  ASSERT_TRUE(Received().WaitFor("GP 3 4\r\n")) << Received().Text();
  ASSERT_TRUE(late->Output().WaitFor("3 4\n")) << late->Output().Text();
  // The markers come over a connection of their own: GT, pushed before the
  // point, may still follow it.
  ASSERT_TRUE(late->Output().WaitFor("GT\n")) << late->Output().Text();
  const std::string out = late->Output().Text();
  EndRun();

  std::string client = "UP\r\n";
  for (const std::string& p : StreamPoints(1000)) client += "GP " + p + "\r\n";
  client += "UN\r\nGN\r\nGP 1 2\r\nGT\r\nGP 3 4\r\n";
  EXPECT_EQ(Received().Text(), client);
  EXPECT_EQ(Values(Lines(out, "state")), (std::vector<std::string>{"UN", "GN", "GT"})) << out;
  EXPECT_EQ(Values(Lines(out, "gaze")), (std::vector<std::string>{"nan nan", "3 4"})) << out;
  EXPECT_EQ(Count(EngineLog(), "a recorder connected"), 2u) << EngineLog();
}

}  // namespace
}  // namespace e2e
