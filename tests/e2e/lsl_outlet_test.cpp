// gaze-engine's LSL outlet end to end: the scripted engine publishes what it
// serves while gazerelay and a TCP client take it, and lsl_recorder plays a
// recorder on the gaze and marker streams. The recorder must get every
// sample and marker in order, points stamped in increasing time and markers
// never going back; one started late must get the states as they stand; one
// killed mid-stream must change nothing for the relay's client.
//
// LSL runs in the network namespace CTest gives each test (nothing but the
// loopback), told to look only on this machine.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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

// A marker carries the instant of its change, and two changes a source makes
// one after the other (present, then tracked) can fall within the recorder's
// microsecond, so markers only never go back.
void ExpectTimestampsNeverGoBack(const std::vector<Recorded>& lines) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_GE(lines[i].timestamp, lines[i - 1].timestamp) << "at " << i << ": " << lines[i].what;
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
  ASSERT_TRUE(recorder->Output().WaitFor("7 8 1\n")) << recorder->Output().Text();
  EndRun();
  const std::string out = recorder->Output().Text();

  const std::string gaze_stream = "gaze-stream Lab Gaze 3 0 double64 gaze-engine:Lab:";
  EXPECT_EQ(out.rfind(gaze_stream, 0), 0u) << out;
  EXPECT_NE(out.find(" x,y,confidence pixels,pixels,normalized 1920x1080\n"
                     "gaze-channels x:both:ScreenX:pixels,y:both:ScreenY:pixels,"
                     "confidence:both:Confidence:normalized\n"
                     "gaze-meta script " GAZE_ENGINE_VERSION " arrival true \n"
                     "states-stream Lab-states Markers 1 0 string gaze-engine:Lab:"),
            std::string::npos)
      << out;

  // The point sent while gaze is not tracked is recorded as the client got
  // it, its confidence 0.
  const std::vector<Recorded> gaze = Lines(out, "gaze");
  std::vector<std::string> expected = {"100 200 1", "5 6 0"};
  for (const std::string& p : StreamPoints(300)) expected.push_back(p + " 1");
  expected.push_back("7 8 1");
  EXPECT_EQ(Values(gaze), expected);
  ExpectIncreasingTimestamps(gaze);

  const std::vector<Recorded> states = Lines(out, "state");
  EXPECT_EQ(Values(states), (std::vector<std::string>{"UP", "GT", "GN", "UN", "UP", "GT"}));
  ExpectTimestampsNeverGoBack(states);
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
  ASSERT_TRUE(first->Output().WaitFor(" 100 100 1\n")) << first->Output().Text();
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
  ASSERT_TRUE(late->Output().WaitFor("3 4 1\n")) << late->Output().Text();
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
  EXPECT_EQ(Values(Lines(out, "gaze")), (std::vector<std::string>{"1 2 0", "3 4 1"})) << out;
  EXPECT_EQ(Count(EngineLog(), "a recorder connected"), 2u) << EngineLog();
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

using namespace testing_support;

// One gaze sample as the recorder pulled it.
struct GazeSample {
  double timestamp;
  double x, y, confidence;
};

std::vector<GazeSample> GazeSamples(const std::string& output) {
  std::vector<GazeSample> samples;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("gaze ", 0) != 0) continue;
    std::istringstream words(line.substr(5));
    std::string t, x, y, c;
    words >> t >> x >> y >> c;
    samples.push_back({std::stod(t), std::stod(x), std::stod(y), std::stod(c)});
  }
  return samples;
}

// What XDF readers do by default to the stamps of a stream with a declared
// rate: split it where two stamps are more than max(1 s, 500 samples) apart,
// and put each part's stamps on the least-squares line over the sample index.
// The most any stamp moves, in seconds.
double LargestSmoothingShift(const std::vector<GazeSample>& samples, double rate_hz) {
  const double break_after = std::max(1.0, 500 / rate_hz);
  double largest = 0;
  std::size_t begin = 0;
  while (begin < samples.size()) {
    std::size_t end = begin + 1;
    while (end < samples.size() &&
           samples[end].timestamp - samples[end - 1].timestamp <= break_after) {
      ++end;
    }
    const double n = static_cast<double>(end - begin);
    double mean_i = 0, mean_t = 0;
    for (std::size_t i = begin; i < end; ++i) {
      mean_i += static_cast<double>(i - begin) / n;
      mean_t += samples[i].timestamp / n;
    }
    double sii = 0, sit = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const double di = static_cast<double>(i - begin) - mean_i;
      sii += di * di;
      sit += di * (samples[i].timestamp - mean_t);
    }
    const double slope = sii > 0 ? sit / sii : 0;
    for (std::size_t i = begin; i < end; ++i) {
      const double line = mean_t + slope * (static_cast<double>(i - begin) - mean_i);
      largest = std::max(largest, std::abs(line - samples[i].timestamp));
    }
    begin = end;
  }
  return largest;
}

// "GP X Y" as the relay prints a point.
std::string AsClientLine(double x, double y) {
  char text[64];
  std::snprintf(text, sizeof text, "GP %.0f %.0f", x, y);
  return text;
}

std::vector<std::string> ClientPoints(const std::string& received) {
  std::vector<std::string> points;
  std::istringstream in(received);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("GP ", 0) == 0) points.push_back(line);
  }
  return points;
}

class LslRecording : public RelayAndEngine {
 protected:
  void SetUp() override { KeepLslOnThisMachine(directory_.path()); }
};

// Seed 4770's user blinks 6 s in, for up to 0.6 s.
TEST_F(LslRecording, ADeclaredRateHasASampleAtEveryTickAndHoldsWhatTheClientGot) {
  StartEngine({"--source", "synthetic", "--rate", "1000", "--seed", "4770", "--lsl-outlet", "Lab",
               "--verbose"});
  auto recorder =
      std::make_unique<Process>(Process::Options{{LSL_RECORDER_PATH, "Lab"}, {}, false});
  ASSERT_TRUE(recorder->Output().WaitFor("recording\n")) << recorder->Errors().Text();
  ASSERT_NO_FATAL_FAILURE(StartRelayAndClient({"E+", "G+"}));
  ASSERT_TRUE(Received().WaitFor("GN\r\n", std::chrono::seconds(60))) << EngineLog();
  const std::size_t lost_at = Received().Text().find("GN\r\n");
  ASSERT_TRUE(Received().WaitFor("GT\r\n", kPatience, lost_at)) << EngineLog();
  const std::size_t back_at = Received().Text().find("GT\r\n", lost_at);
  // Half a second of gaze after the blink.
  ASSERT_TRUE(Received().WaitFor("\r\n", kPatience, back_at + 500 * 8));
  EndRun();
  const std::string out = recorder->Output().Text();

  EXPECT_NE(out.find("gaze-stream Lab Gaze 3 1000 double64 "), std::string::npos) << out;
  EXPECT_NE(out.find("gaze-channels x:both:ScreenX:pixels,y:both:ScreenY:pixels,"
                     "confidence:both:Confidence:normalized\n"
                     "gaze-meta synthetic " GAZE_ENGINE_VERSION " source false 0\n"),
            std::string::npos)
      << out;

  const std::vector<GazeSample> samples = GazeSamples(out);
  ASSERT_GT(samples.size(), 1000u);
  const double span = samples.back().timestamp - samples.front().timestamp;
  // One sample a tick, the blink's too.
  EXPECT_NEAR(static_cast<double>(samples.size() - 1), span * 1000, 1.0);
  EXPECT_LE(LargestSmoothingShift(samples, 1000), 0.001);

  std::vector<std::string> recorded_points;
  std::size_t not_tracked = 0;
  for (const GazeSample& s : samples) {
    if (std::isfinite(s.x) && std::isfinite(s.y)) {
      EXPECT_EQ(s.confidence, 1.0);
      recorded_points.push_back(AsClientLine(s.x, s.y));
    } else {
      EXPECT_TRUE(std::isnan(s.x) && std::isnan(s.y));
      EXPECT_EQ(s.confidence, 0.0);
      ++not_tracked;
    }
  }
  // The blink: 150 to 600 ms of ticks without a point.
  EXPECT_GE(not_tracked, 140u);
  EXPECT_LE(not_tracked, 610u);

  // The client's points are a run of the recording's, in order.
  const std::vector<std::string> client = ClientPoints(Received().Text());
  ASSERT_GT(client.size(), 1000u);
  const auto first = std::search(recorded_points.begin(), recorded_points.end(), client.begin(),
                                 client.begin() + 50);
  ASSERT_NE(first, recorded_points.end());
  ASSERT_LE(client.size(), static_cast<std::size_t>(recorded_points.end() - first));
  EXPECT_TRUE(std::equal(client.begin(), client.end(), first));
}

// The Open Gaze API's records can reach the engine late and in bursts; the
// recording keeps the tracker's own spacing of them, not their arrival's.
TEST_F(LslRecording, OgaPointsCarryTheTrackersTimesNotTheirArrival) {
  Process peer(Process::Options{{PYTHON_PATH, OGA_PEER_PATH, "0"}, {}, true});
  ASSERT_TRUE(peer.Output().WaitFor("\n")) << peer.Errors().Text();
  const std::string listening = peer.Output().Text();
  ASSERT_EQ(listening.rfind("listening ", 0), 0u) << listening;
  const std::string remote = "127.0.0.1:" + std::to_string(std::stoi(listening.substr(10)));
  StartEngine(
      {"--source", "oga", "--remote", remote, "--screen", "1000x1000", "--lsl-outlet", "Oga"});
  auto recorder =
      std::make_unique<Process>(Process::Options{{LSL_RECORDER_PATH, "Oga"}, {}, false});
  ASSERT_TRUE(recorder->Output().WaitFor("recording\n")) << recorder->Errors().Text();
  ASSERT_TRUE(peer.Output().WaitFor("ENABLE_SEND_TIME")) << peer.Output().Text() << EngineLog();
  auto rec = [](const char* seconds, const char* x) {
    return std::string("raw <REC TIME=\"") + seconds + "\" BPOGX=\"" + x +
           "\" BPOGY=\"0.5\" BPOGV=\"1\" />\\r\\n\n";
  };
  auto recorded = [&](std::size_t n) {
    for (int i = 0; i < 1000 && GazeSamples(recorder->Output().Text()).size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return GazeSamples(recorder->Output().Text()).size() >= n;
  };
  peer.Write(rec("100", "0.1"));
  ASSERT_TRUE(recorded(1)) << recorder->Output().Text() << EngineLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Taken 100 and 200 ms after the first, they arrive together 300 ms or more after it.
  peer.Write(rec("100.1", "0.2") + rec("100.2", "0.3"));
  ASSERT_TRUE(recorded(3)) << recorder->Output().Text() << EngineLog();
  engine_->Signal(SIGINT);
  EXPECT_EQ(engine_->WaitForExit(), 0) << EngineLog();

  const std::string out = recorder->Output().Text();
  EXPECT_NE(out.find("gaze-meta oga " GAZE_ENGINE_VERSION " source "), std::string::npos) << out;
  const std::vector<GazeSample> samples = GazeSamples(out);
  ASSERT_EQ(samples.size(), 3u) << out;
  EXPECT_NEAR(samples[1].timestamp - samples[0].timestamp, 0.1, 0.001) << out;
  EXPECT_NEAR(samples[2].timestamp - samples[0].timestamp, 0.2, 0.001) << out;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

using namespace testing_support;

// How many stops: GAZERELAY_LSL_STOPS, else a few (scripts/soak lsl-stops
// runs hundreds in a release build).
int StopCount() {
  const char* text = std::getenv("GAZERELAY_LSL_STOPS");
  const int count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 10;
}

class LslStops : public RelayAndEngine {
 protected:
  void SetUp() override { KeepLslOnThisMachine(directory_.path()); }
};

// liblsl's outlet, destroyed while a recorder reads it, may crash in its own
// sender threads; the engine must end with its status every time, and the
// recorder must have every sample the engine pushed before the signal.
TEST_F(LslStops, EveryStopWithARecorderEndsWellAndTheRecorderHasEverySample) {
  const int stops = StopCount();
  for (int run = 0; run < stops; ++run) {
    SCOPED_TRACE("stop " + std::to_string(run + 1) + " of " + std::to_string(stops));
    Process engine(Process::Options{{GAZE_ENGINE_PATH, "--source", "script", "--file", "-",
                                     "--endpoint", endpoint(), "--lsl-outlet", "Lab", "--verbose"},
                                    {},
                                    true});
    WaitUntilEngineAnswers(endpoint());
    Process recorder(Process::Options{{LSL_RECORDER_PATH, "Lab"}, {}, false});
    ASSERT_TRUE(recorder.Output().WaitFor("recording\n")) << recorder.Errors().Text();
    ASSERT_TRUE(recorder.Output().WaitFor("GT\n")) << recorder.Output().Text();
    for (int i = 0; i < 50; ++i) {
      engine.Write("gaze " + std::to_string(run) + " " + std::to_string(i) + "\n");
    }
    // Handled after every point before it: they have all been pushed once
    // the engine says so.
    engine.Write("state userPresence 2\n");
    ASSERT_TRUE(engine.Errors().WaitFor("userPresence = 2\n")) << engine.Errors().Text();
    engine.Signal(run % 2 == 0 ? SIGTERM : SIGINT);
    ASSERT_EQ(engine.WaitForExit(), 0) << engine.Errors().Text();
    const std::string last = " " + std::to_string(run) + " 49 1\n";
    ASSERT_TRUE(recorder.Output().WaitFor(last)) << recorder.Output().Text();
    ASSERT_TRUE(recorder.Output().WaitFor("UN\n")) << recorder.Output().Text();
    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i) {
      expected.push_back(std::to_string(run) + " " + std::to_string(i) + " 1");
    }
    const std::vector<Recorded> gaze = Lines(recorder.Output().Text(), "gaze");
    ASSERT_EQ(Values(gaze), expected);
    recorder.Signal(SIGKILL);
  }
}

}  // namespace
}  // namespace e2e
