// gaze-engine's Open Gaze API server end to end: the real engine on a script
// or the synthetic user, --oga-server on its default port, and clients that
// speak the protocol as its public description has it (one element a line,
// CR LF, split on spaces and '=' as experiment software does), beside the
// relay and its client. Port 4242 is the network namespace's own, which CTest
// gives each test.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#if GAZERELAY_TEST_LSL
#include "lsl_loopback.h"
#endif
#include "support/relay_session.h"

namespace e2e {
namespace {

using namespace testing_support;

constexpr int kPort = 4242;

// The attributes of one element, in order, read the way clients read them:
// split on spaces, then on '=', quotes stripped.
using Fields = std::vector<std::pair<std::string, std::string>>;

Fields Split(const std::string& line) {
  Fields fields;
  std::istringstream words(line);
  std::string word;
  words >> word;  // <REC, <ACK, ...
  while (words >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) continue;  // "/>"
    std::string value = word.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    fields.emplace_back(word.substr(0, eq), value);
  }
  return fields;
}

std::string Field(const Fields& fields, const std::string& name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return "(none)";
}

std::vector<std::string> Names(const Fields& fields) {
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.first);
  return names;
}

// Every REC line of `text`, each a line ending in CR LF.
std::vector<Fields> Records(const std::string& text) {
  std::vector<Fields> records;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = text.substr(at, end - at);
    if (line.rfind("<REC ", 0) == 0) records.push_back(Split(line));
  }
  return records;
}

std::size_t RecordCount(const std::string& text) { return Count(text, "<REC "); }

// The relay client's "GP X Y" lines as pixels.
std::vector<std::pair<int, int>> GazeLines(const std::string& text) {
  std::vector<std::pair<int, int>> points;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    int x = 0;
    int y = 0;
    if (std::sscanf(line.c_str(), "GP %d %d", &x, &y) == 2) points.emplace_back(x, y);
  }
  return points;
}

// A client of the server: sends requests, and waits for the exact line a
// SET is acknowledged with, as the clients of this protocol do.
class OgaClient {
 public:
  bool Connect() { return link_.Connect(kPort); }
  void Send(const std::string& request) { link_.Send(request + "\r\n"); }
  // A SET, and its acknowledgement: the same line with SET turned into ACK.
  bool Set(const std::string& request) {
    std::string ack = request;
    ack.replace(ack.find("SET"), 3, "ACK");
    Send(request);
    return link_.Received().WaitFor(ack + "\r\n");
  }
  bool Enable(const std::vector<std::string>& groups) {
    for (const std::string& g : groups) {
      if (!Set("<SET ID=\"ENABLE_SEND_" + g + "\" STATE=\"1\" />")) return false;
    }
    return true;
  }
  bool WaitForRecords(std::size_t count) const {
    return link_.Received().WaitUntil(
        [count](const std::string& text) { return RecordCount(text) >= count; });
  }
  std::string Text() const { return link_.Received().Text(); }
  std::vector<Fields> Recs() const { return Records(Text()); }

 private:
  RelayClient link_;
};

class OgaServer : public RelayAndEngine {
 protected:
  // The scripted engine with the server (and `more` after).
  void StartScripted(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {GAZE_ENGINE_PATH, "--source", "script",       "--file",   "-",
                                     "--endpoint",     endpoint(), "--oga-server", "--verbose"};
    args.insert(args.end(), more.begin(), more.end());
    engine_ = std::make_unique<Process>(Process::Options{args, {}, true});
    WaitUntilEngineAnswers(endpoint());
  }

  void StopEngine() {
    engine_->Signal(SIGINT);
    EXPECT_EQ(engine_->WaitForExit(), 0) << EngineLog();
  }
};

TEST_F(OgaServer, TheSyntheticUsersRecordsAreTheRelaysGazeLinesOverTheScreenInOrder) {
  StartEngine({"--source", "synthetic", "--oga-server", "--verbose"});
  ASSERT_NO_FATAL_FAILURE(StartRelayAndClient({"G+"}));
  ASSERT_TRUE(Received().WaitFor("GP ")) << Received().Text();

  OgaClient oga;
  ASSERT_TRUE(oga.Connect());
  ASSERT_TRUE(oga.Set(R"(<SET ID="ENABLE_SEND_POG_BEST" STATE="1" />)")) << oga.Text();
  ASSERT_TRUE(oga.Enable({"POG_FIX", "COUNTER", "TIME", "TIME_TICK", "USER_DATA"})) << oga.Text();
  ASSERT_TRUE(oga.Set(R"(<SET ID="ENABLE_SEND_DATA" STATE="1" />)")) << oga.Text();
  oga.Send(R"(<GET ID="TIME_TICK_FREQUENCY" />)");
  ASSERT_TRUE(oga.WaitForRecords(120)) << oga.Text();
  const std::vector<Fields> recs = oga.Recs();
  // The relay's client has every point the server sent once a few more came.
  const std::size_t gp_before = GazeLines(Received().Text()).size();
  ASSERT_TRUE(Received().WaitUntil(
      [&](const std::string& text) { return GazeLines(text).size() >= gp_before + 30; }));
  const std::vector<std::pair<int, int>> gp = GazeLines(Received().Text());
  EndRun();

  ASSERT_NE(oga.Text().find("<ACK ID=\"TIME_TICK_FREQUENCY\" FREQ=\"10000000\" />\r\n"),
            std::string::npos);
  const std::vector<std::string> order = {"CNT",   "TIME",  "TIME_TICK", "FPOGX", "FPOGY",
                                          "FPOGS", "FPOGD", "FPOGID",    "FPOGV", "BPOGX",
                                          "BPOGY", "BPOGV", "USER"};
  for (const Fields& r : recs) ASSERT_EQ(Names(r), order);

  // The records follow the relay's lines one for one from some line on.
  const auto matches = [&](std::size_t offset, std::size_t i) {
    const Fields& r = recs[i];
    if (Field(r, "BPOGV") != "1") return true;  // no point to compare
    const double x = std::stod(Field(r, "BPOGX")) * 1920;
    const double y = std::stod(Field(r, "BPOGY")) * 1080;
    // Five decimals of a fraction are a hundredth of a pixel.
    return std::abs(x - gp[offset + i].first) <= 0.52 &&
           std::abs(y - gp[offset + i].second) <= 0.52;
  };
  std::optional<std::size_t> offset;
  for (std::size_t o = 0; !offset && o + recs.size() <= gp.size(); ++o) {
    bool all = true;
    for (std::size_t i = 0; all && i < recs.size(); ++i) all = matches(o, i);
    if (all) offset = o;
  }
  ASSERT_TRUE(offset) << "no run of the relay's " << gp.size() << " lines matches the "
                      << recs.size() << " records";

  // One record per point, counted and timed on one clock.
  const double freq = 1e7;
  const double first_tick = std::stod(Field(recs[0], "TIME_TICK")) / freq;
  const double first_time = std::stod(Field(recs[0], "TIME"));
  std::uint64_t fixations = 0;
  for (std::size_t i = 1; i < recs.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(std::stoull(Field(recs[i], "CNT")), std::stoull(Field(recs[i - 1], "CNT")) + 1);
    const double time = std::stod(Field(recs[i], "TIME"));
    EXPECT_GT(time, std::stod(Field(recs[i - 1], "TIME")));
    const double tick = std::stod(Field(recs[i], "TIME_TICK")) / freq;
    EXPECT_NEAR(tick - first_tick, time - first_time, 2e-5);
    const std::uint64_t id = std::stoull(Field(recs[i], "FPOGID"));
    EXPECT_TRUE(id == fixations || id == fixations + 1) << id << " after " << fixations;
    fixations = id;
    EXPECT_EQ(Field(recs[i], "USER"), "");
  }
  // The synthetic user fixates for hundreds of milliseconds at a time.
  EXPECT_GE(fixations, 1u);
}

TEST_F(OgaServer, FractionsValidityFixationsAndMarkersFollowTheEngine) {
  StartScripted();
  OgaClient oga;
  ASSERT_TRUE(oga.Connect());
  // The client's own spacing comes back as it was sent.
  ASSERT_TRUE(oga.Set(R"(<SET ID="ENABLE_SEND_POG_BEST"  STATE="1"/>)")) << oga.Text();
  ASSERT_TRUE(oga.Enable({"COUNTER", "POG_FIX", "USER_DATA", "PUPIL_LEFT", "DATA"})) << oga.Text();

  std::size_t seen = 0;
  const auto next = [&](const std::string& step) {
    Engine(step);
    EXPECT_TRUE(oga.WaitForRecords(++seen)) << step << "\n" << oga.Text() << EngineLog();
    return oga.Recs().back();
  };
  const auto best = [](const Fields& r) {
    return Field(r, "BPOGX") + " " + Field(r, "BPOGY") + " " + Field(r, "BPOGV");
  };
  EXPECT_EQ(best(next("gaze 960 540")), "0.50000 0.50000 1");
  EXPECT_EQ(best(next("gaze 480 810")), "0.25000 0.75000 1");
  Engine("state status.gazeTracking 2");
  EXPECT_EQ(best(next("gaze 480 810")), "0.00000 0.00000 0");
  Engine("state status.gazeTracking 1");
  Engine("state userPresence 2");
  EXPECT_EQ(best(next("gaze 480 810")), "0.00000 0.00000 0");
  Engine("state userPresence 1");
  const Fields back = next("gaze 1920 0");
  EXPECT_EQ(best(back), "1.00000 0.00000 1");
  // No pupils in the engine: numbers, never valid.
  EXPECT_EQ(Field(back, "LPD"), "0.00000");
  EXPECT_EQ(Field(back, "LPV"), "0");

  // A fixation needs 100 ms within 50 px: 20 points 10 ms apart are one,
  // another place is the next.
  Engine("stream 100 20 100 100");
  seen += 20;
  ASSERT_TRUE(oga.WaitForRecords(seen)) << oga.Text();
  Fields r = oga.Recs().back();
  EXPECT_EQ(Field(r, "FPOGID"), "1");
  EXPECT_EQ(Field(r, "FPOGV"), "1");
  EXPECT_EQ(Field(r, "FPOGX") + " " + Field(r, "FPOGY"), "0.05208 0.09259");
  EXPECT_GE(std::stod(Field(r, "FPOGD")), 0.1);
  Engine("stream 100 20 1800 1000");
  seen += 20;
  ASSERT_TRUE(oga.WaitForRecords(seen)) << oga.Text();
  EXPECT_EQ(Field(oga.Recs().back(), "FPOGID"), "2");
  Engine("state status.gazeTracking 2");
  EXPECT_EQ(Field(next("gaze 1800 1000"), "FPOGV"), "0");
  Engine("state status.gazeTracking 1");

  // A marker lasts until the next; one with DUR for that many records.
  ASSERT_TRUE(oga.Set(R"(<SET ID="USER_DATA" VALUE="trial 1" />)")) << oga.Text();
  EXPECT_EQ(Field(next("gaze 1 1"), "USER"), "trial_1");
  ASSERT_TRUE(oga.Set(R"(<SET ID="USER_DATA" VALUE="flash" DUR="1" />)")) << oga.Text();
  EXPECT_EQ(Field(next("gaze 1 1"), "USER"), "flash");
  EXPECT_EQ(Field(next("gaze 1 1"), "USER"), "trial_1");

  // Every record counted, one more each.
  const std::vector<Fields> recs = oga.Recs();
  for (std::size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(Field(recs[i], "CNT"), std::to_string(i + 1));
  }
  StopEngine();
}

TEST_F(OgaServer, TwoClientsGetTheirOwnFieldsAndCalibrationGoesThrough) {
  StartScripted();
  OgaClient a;
  OgaClient b;
  ASSERT_TRUE(a.Connect());
  ASSERT_TRUE(b.Connect());
  ASSERT_TRUE(a.Enable({"COUNTER", "POG_BEST", "DATA"})) << a.Text();
  // What a client does before recording: the screen, a calibration, its result.
  b.Send(R"(<GET ID="SCREEN_SIZE" />)");
  ASSERT_TRUE(b.Set(R"(<SET ID="CALIBRATE_SHOW" STATE="1" />)")) << b.Text();
  ASSERT_TRUE(b.Set(R"(<SET ID="CALIBRATE_START" STATE="1" />)")) << b.Text();
  ASSERT_TRUE(b.Enable({"TIME", "POG_LEFT", "CURSOR", "DATA"})) << b.Text();
  b.Send(R"(<GET ID="CALIBRATE_RESULT_SUMMARY" />)");
  b.Send(R"(<GET ID="CAMERA_SIZE" />)");
  b.Send("<SET ID=\"ENABLE_SEND_DATA\" STATE=\"maybe\" />");
  b.Send("not a request");

  Engine("gaze 192 108");
  ASSERT_TRUE(a.WaitForRecords(1)) << a.Text();
  ASSERT_TRUE(b.WaitForRecords(1)) << b.Text();
  StopEngine();

  const Fields ra = a.Recs().at(0);
  const Fields rb = b.Recs().at(0);
  EXPECT_EQ(Names(ra), (std::vector<std::string>{"CNT", "BPOGX", "BPOGY", "BPOGV"}));
  EXPECT_EQ(Field(ra, "BPOGX") + " " + Field(ra, "BPOGY"), "0.10000 0.10000");
  EXPECT_EQ(Names(rb),
            (std::vector<std::string>{"TIME", "LPOGX", "LPOGY", "LPOGV", "CX", "CY", "CS"}));
  EXPECT_EQ(Field(rb, "LPOGX") + " " + Field(rb, "LPOGV"), "0.10000 1");

  const std::string text = b.Text();
  EXPECT_NE(
      text.find("<ACK ID=\"SCREEN_SIZE\" X=\"0\" Y=\"0\" WIDTH=\"1920\" HEIGHT=\"1080\" />\r\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(Count(text, "<CAL ID=\"CALIB_RESULT_PT\""), 5u) << text;
  EXPECT_EQ(Count(text, "<CAL ID=\"CALIB_RESULT\" "), 1u) << text;
  EXPECT_NE(text.find("<ACK ID=\"CALIBRATE_RESULT_SUMMARY\" AVE_ERROR=\"0.00\" VALID_POINTS=\"5\" "
                      "/>\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<NACK ID=\"CAMERA_SIZE\" />\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("<NACK ID=\"ENABLE_SEND_DATA\" />\r\n"), std::string::npos) << text;
  EXPECT_EQ(Count(EngineLog(), "skipped a line that is no GET or SET element"), 1u) << EngineLog();
}

TEST_F(OgaServer, AClientThatNeverReadsIsCutOffWithoutTouchingTheOthers) {
  StartScripted();
  ASSERT_NO_FATAL_FAILURE(StartRelayAndClient({"G+"}));
  RawClient idle;
  ASSERT_TRUE(idle.Connect(4096, kPort));
  for (const char* group : {"POG_FIX", "POG_BEST", "POG_LEFT", "POG_RIGHT", "PUPIL_LEFT",
                            "PUPIL_RIGHT", "USER_DATA", "DATA"}) {
    ASSERT_TRUE(idle.Send(std::string("<SET ID=\"ENABLE_SEND_") + group + "\" STATE=\"1\" />\r\n"));
  }
  OgaClient reader;
  ASSERT_TRUE(reader.Connect());
  ASSERT_TRUE(reader.Enable({"COUNTER", "DATA"})) << reader.Text();

  Engine("stream 2000 20000");
  ASSERT_TRUE(engine_->Errors().WaitFor("a client that does not read what it is sent was cut off"))
      << EngineLog();
  ASSERT_TRUE(Received().WaitFor("GP 999 999\r\n")) << Received().Text();
  ASSERT_TRUE(reader.WaitForRecords(20000)) << RecordCount(reader.Text());
  const std::vector<Fields> recs = reader.Recs();
  EXPECT_EQ(Field(recs.back(), "CNT"), "20000");
  EXPECT_EQ(GazeLines(Received().Text()).size(), 20000u);
  // The server goes on serving newcomers.
  OgaClient late;
  ASSERT_TRUE(late.Connect());
  ASSERT_TRUE(late.Enable({"DATA"})) << late.Text();
  EndRun();
  EXPECT_NE(EngineLog().find("gaze-engine: oga server: clients served 3, records sent "),
            std::string::npos)
      << EngineLog();
  EXPECT_NE(EngineLog().find(", slow clients cut off 1\n"), std::string::npos) << EngineLog();
}

#if GAZERELAY_TEST_LSL
TEST_F(OgaServer, UserDataIsAMarkerOnTheLslOutletsMarkerStream) {
  KeepLslOnThisMachine(directory_.path());
  StartScripted({"--lsl-outlet", "Lab"});
  auto recorder = std::make_unique<Process>(
      Process::Options{{LSL_RECORDER_PATH, "Lab", "--markers"}, {}, false});
  ASSERT_TRUE(recorder->Output().WaitFor("recording\n")) << recorder->Errors().Text();
  OgaClient oga;
  ASSERT_TRUE(oga.Connect());
  ASSERT_TRUE(oga.Set(R"(<SET ID="USER_DATA" VALUE="trial 1" />)")) << oga.Text();
  ASSERT_TRUE(oga.Set(R"(<SET ID="USER_DATA" VALUE="stimulus on" DUR="1" />)")) << oga.Text();
  ASSERT_TRUE(recorder->Output().WaitFor("marker ")) << recorder->Output().Text();
  ASSERT_TRUE(recorder->Output().WaitUntil([](const std::string& t) {
    return Count(t, "\nmarker ") >= 2;
  })) << recorder->Output().Text();
  const std::string out = recorder->Output().Text();
  StopEngine();
  EXPECT_NE(out.find("markers-stream Lab-markers Markers 1 0 string gaze-engine:Lab:"),
            std::string::npos)
      << out;
  const std::size_t first = out.find(" trial 1\n");
  const std::size_t second = out.find(" stimulus on\n");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second);
}
#endif

}  // namespace
}  // namespace e2e
