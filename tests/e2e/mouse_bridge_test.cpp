// The mouse bridge end to end: the pointer of an Xvfb display, moved by
// xdotool, through gaze-engine --source mouse, gazerelay and a TCP client.
// Skipped where Xvfb (or, for the moves on one screen, xdotool) is not
// installed.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/relay_session.h"
#if GAZERELAY_TEST_LSL
#include "lsl_loopback.h"
#endif

// Last, and its macros that GoogleTest's names collide with undone.
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status
#undef True
#undef False

namespace e2e {
namespace {

using namespace testing_support;

// The program's path on PATH, or "".
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string entries = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= entries.size()) {
    const std::size_t end = std::min(entries.find(':', start), entries.size());
    const std::string candidate = entries.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// A display number that no X server holds now.
int FreeDisplayNumber() {
  for (int n = 60; n < 200; ++n) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (!std::filesystem::exists(socket) && !std::filesystem::exists(lock)) return n;
  }
  return -1;
}

// An Xvfb server with one 1920x1080 screen, or the screens given ("WxHxD"
// each); the pointer starts in the middle of the first.
class XServer {
 public:
  // On display `number`, or on one Xvfb finds free.
  XServer(const std::string& program, std::optional<int> number,
          const std::vector<std::string>& screens = {"1920x1080x24"}) {
    std::vector<std::string> argv = {program};
    if (number) argv.push_back(":" + std::to_string(*number));
    // It writes the display's number on standard output once it is ready.
    for (const char* a : {"-displayfd", "1", "-nolisten", "tcp"}) argv.push_back(a);
    for (std::size_t i = 0; i < screens.size(); ++i) {
      for (const std::string& a : {std::string("-screen"), std::to_string(i), screens[i]}) {
        argv.push_back(a);
      }
    }
    process_ = std::make_unique<Process>(Process::Options{argv, {}, false});
    if (process_->Output().WaitFor("\n")) {
      const std::string said = process_->Output().Text();
      display_ = ":" + said.substr(0, said.find('\n'));
    }
    EXPECT_FALSE(display_.empty()) << process_->Errors().Text();
  }
  const std::string& display() const { return display_; }
  void Stop() {
    process_->Signal(SIGTERM);
    process_->WaitForExit();
  }

 private:
  std::unique_ptr<Process> process_;
  std::string display_;
};

class MouseBridge : public testing_support::RelayAndEngine {
 protected:
  void SetUp() override {
    xvfb_ = FindProgram("Xvfb");
    xdotool_ = FindProgram("xdotool");
    if (xvfb_.empty()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  }

  void MovePointer(const std::string& display, int x, int y) {
    Process move(Process::Options{{xdotool_, "mousemove", std::to_string(x), std::to_string(y)},
                                  {{"DISPLAY", display}},
                                  false});
    ASSERT_EQ(move.WaitForExit(), 0) << move.Errors().Text();
  }

  std::string xvfb_;
  std::string xdotool_;
};

// Puts the pointer at (x, y) of X screen `screen`.
void WarpPointer(const std::string& display, int screen, int x, int y) {
  Display* connection = XOpenDisplay(display.c_str());
  ASSERT_NE(connection, nullptr) << display;
  XWarpPointer(connection, 0, RootWindow(connection, screen), 0, 0, 0, 0, x, y);
  XSync(connection, 0);
  XCloseDisplay(connection);
}

// Two X screens of different sizes, whose pointer is on the desktop wherever
// it is, or on the one monitor chosen.
struct Move {
  int screen;
  int x;
  int y;
  const char* then;  // the line that follows
};
struct ScreensCase {
  const char* name;
  std::vector<std::string> options;
  const char* log;  // what the engine says it reads, sizes included
  std::vector<Move> moves;
  const char* received;  // from the first move's line on, repeats dropped
};

void PrintTo(const ScreensCase& c, std::ostream* out) { *out << c.name; }

class MouseBridgeOverScreens : public MouseBridge,
                               public testing::WithParamInterface<ScreensCase> {};

TEST_P(MouseBridgeOverScreens, ThePointerOnEveryScreenIsPlacedOnTheDesktopOrItsMonitor) {
  const ScreensCase& c = GetParam();
  XServer x(xvfb_, std::nullopt, {"1920x1080x24", "1280x1024x24"});
  ASSERT_FALSE(x.display().empty());
  std::vector<std::string> args = {"--source", "mouse", "--rate", "50"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  StartEngine(args, {{"DISPLAY", x.display()}});
  StartRelayAndClient({"E+", "G+"});
  ASSERT_TRUE(engine_->Errors().WaitFor(c.log)) << EngineLog();

  std::size_t mark = std::string::npos;
  for (const Move& move : c.moves) {
    WarpPointer(x.display(), move.screen, move.x, move.y);
    const std::string line = std::string(move.then) + "\r\n";
    const std::size_t from = mark == std::string::npos ? 0 : mark;
    ASSERT_TRUE(Received().WaitFor(line, kPatience, from))
        << move.screen << " " << move.x << " " << move.y << "\n"
        << Received().Text();
    if (mark == std::string::npos) mark = Received().Text().find(line);
  }
  EndRun();

  EXPECT_EQ(WithoutRepeats(Received().Text().substr(mark)), c.received);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, MouseBridgeOverScreens,
    testing::Values(ScreensCase{"WholeDesktop",
                                {},
                                "mouse: reading the pointer on the 3200x1080 desktop",
                                {{1, 100, 200, "GP 2020 200"},
                                 {0, 300, 400, "GP 300 400"},
                                 {1, 1279, 1023, "GP 3199 1023"},
                                 {0, 1919, 0, "GP 1919 0"}},
                                "GP 2020 200\r\nGP 300 400\r\nGP 3199 1023\r\nGP 1919 0\r\n"},
                    // The pointer starts on screen 0, off the monitor.
                    ScreensCase{"SecondMonitor",
                                {"--monitor", "1"},
                                "mouse: reading the pointer on monitor 1, 1280x1024 at 1920,0",
                                {{1, 100, 200, "GP 100 200"},
                                 {0, 300, 400, "GN"},
                                 {1, 0, 0, "GP 0 0"},
                                 {1, 1279, 1023, "GP 1279 1023"}},
                                "GP 100 200\r\nGN\r\nGT\r\nGP 0 0\r\nGP 1279 1023\r\n"},
                    ScreensCase{
                        "FirstMonitor",
                        {"--monitor", "0"},
                        "mouse: reading the pointer on monitor 0, 1920x1080 at 0,0",
                        {{0, 10, 20, "GP 10 20"}, {1, 5, 5, "GN"}, {0, 1919, 1079, "GP 1919 1079"}},
                        "GP 10 20\r\nGN\r\nGT\r\nGP 1919 1079\r\n"}),
    [](const testing::TestParamInfo<ScreensCase>& param) { return param.param.name; });

// The Open Gaze API server's screen is the monitor's, offset included, and
// its fractions and cursor are of that monitor.
TEST_F(MouseBridge, TheOgaServerServesTheChosenMonitorsFractions) {
  XServer x(xvfb_, std::nullopt, {"1920x1080x24", "1280x1024x24"});
  ASSERT_FALSE(x.display().empty());
  StartEngine({"--source", "mouse", "--monitor", "1", "--oga-server"}, {{"DISPLAY", x.display()}});
  // The pointer moves only once the source reads it: under load the display
  // may take the source a few tries, and a move before then is no change.
  ASSERT_TRUE(
      engine_->Errors().WaitFor("mouse: reading the pointer on monitor 1, 1280x1024 at 1920,0"))
      << EngineLog();
  testing_support::RelayClient oga;
  ASSERT_TRUE(oga.Connect(4242));
  oga.Send("<GET ID=\"SCREEN_SIZE\" />\r\n");
  ASSERT_TRUE(oga.Received().WaitFor(
      "<ACK ID=\"SCREEN_SIZE\" X=\"1920\" Y=\"0\" WIDTH=\"1280\" HEIGHT=\"1024\" />\r\n"))
      << oga.Received().Text();
  for (const char* group : {"POG_BEST", "CURSOR", "DATA"}) {
    const std::string set = std::string("ID=\"ENABLE_SEND_") + group + "\" STATE=\"1\" />\r\n";
    oga.Send("<SET " + set);
    ASSERT_TRUE(oga.Received().WaitFor("<ACK " + set)) << oga.Received().Text();
  }
  WarpPointer(x.display(), 1, 640, 256);
  ASSERT_TRUE(oga.Received().WaitFor(
      "BPOGX=\"0.50000\" BPOGY=\"0.25000\" BPOGV=\"1\" CX=\"0.50000\" CY=\"0.25000\" CS=\"0\" />"))
      << oga.Received().Text() << EngineLog();
  engine_->Signal(SIGINT);
  EXPECT_EQ(engine_->WaitForExit(), 0) << EngineLog();
}

#if GAZERELAY_TEST_LSL
// A recording's pixels are the mouse's: the outlet describes the desktop, or
// the chosen monitor, with its place on the desktop.
TEST_F(MouseBridge, TheLslOutletDescribesTheScreenItsPixelsAreOf) {
  KeepLslOnThisMachine(directory_.path());
  XServer x(xvfb_, std::nullopt, {"1920x1080x24", "1280x1024x24"});
  ASSERT_FALSE(x.display().empty());
  const struct {
    std::vector<std::string> monitor;
    const char* screen;
  } cases[] = {
      {{}, " 3200x1080+0+0\n"},
      {{"--monitor", "1"}, " 1280x1024+1920+0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screen);
    std::vector<std::string> args = {"--source", "mouse", "--lsl-outlet", "Mouse"};
    args.insert(args.end(), c.monitor.begin(), c.monitor.end());
    StartEngine(args, {{"DISPLAY", x.display()}});
    Process recorder(Process::Options{{LSL_RECORDER_PATH, "Mouse"}, {}, false});
    ASSERT_TRUE(recorder.Output().WaitFor("recording\n")) << recorder.Errors().Text();
    EXPECT_NE(recorder.Output().Text().find(c.screen), std::string::npos)
        << recorder.Output().Text();
    engine_->Signal(SIGINT);
    EXPECT_EQ(engine_->WaitForExit(), 0) << EngineLog();
  }
}
#endif

TEST_F(MouseBridge, AMonitorTheDisplayLacksIsSaidAndWaitedFor) {
  XServer x(xvfb_, std::nullopt, {"1920x1080x24", "1280x1024x24"});
  ASSERT_FALSE(x.display().empty());
  StartEngine({"--source", "mouse", "--monitor", "2"}, {{"DISPLAY", x.display()}});
  StartRelayAndClient({"E+", "G+"});
  ASSERT_TRUE(engine_->Errors().WaitFor("mouse: the display has 2 monitors, so no --monitor 2"))
      << EngineLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(engine_->Running());
  EXPECT_EQ(Received().Text().find("GP "), std::string::npos) << Received().Text();
}

TEST_F(MouseBridge, PointerPositionsBecomeExactPointsAndStillnessIsAway) {
  if (xdotool_.empty()) GTEST_SKIP() << "xdotool is not installed (Debian package xdotool)";
  XServer x(xvfb_, std::nullopt);
  ASSERT_FALSE(x.display().empty());
  StartEngine({"--source", "mouse", "--rate", "50", "--away-after", "2"},
              {{"DISPLAY", x.display()}});
  StartRelayAndClient({"E+", "G+"});

  // From the first point at a place we chose on, the lines are all known.
  MovePointer(x.display(), 300, 400);
  ASSERT_TRUE(Received().WaitFor("GP 300 400\r\n")) << Received().Text();
  const std::size_t mark = Received().Text().find("GP 300 400\r\n");
  MovePointer(x.display(), 0, 0);
  ASSERT_TRUE(Received().WaitFor("GP 0 0\r\n")) << Received().Text();
  MovePointer(x.display(), 1919, 1079);
  ASSERT_TRUE(Received().WaitFor("GP 1919 1079\r\n")) << Received().Text();
  // Left still, the user is away, though the pointer is still read.
  ASSERT_TRUE(Received().WaitFor("UN\r\n", kPatience, mark)) << Received().Text();
  MovePointer(x.display(), 960, 540);
  ASSERT_TRUE(Received().WaitFor("GP 960 540\r\n", kPatience, mark)) << Received().Text();
  EndRun();

  EXPECT_EQ(WithoutRepeats(Received().Text().substr(mark)),
            "GP 300 400\r\nGP 0 0\r\nGP 1919 1079\r\nUN\r\nGP 1919 1079\r\nUP\r\nGP 960 540\r\n");
}

TEST_F(MouseBridge, ADisplayThatComesAndGoesIsWaitedForAndNeverEndsTheEngine) {
  const int number = FreeDisplayNumber();
  ASSERT_GE(number, 0);
  const std::string display = ":" + std::to_string(number);
  StartEngine({"--source", "mouse"}, {{"DISPLAY", display}});
  StartRelayAndClient({"E+", "G+"});
  ASSERT_TRUE(Received().WaitFor("UN\r\n")) << Received().Text();
  ASSERT_TRUE(engine_->Errors().WaitFor("mouse: cannot open display '" + display + "'"))
      << EngineLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // several more attempts
  EXPECT_EQ(Count(EngineLog(), "cannot open display"), 1u) << "once per change, not per attempt\n"
                                                           << EngineLog();

  {
    XServer x(xvfb_, number);
    ASSERT_EQ(x.display(), display);
    ASSERT_TRUE(Received().WaitFor("GP 960 540\r\n")) << Received().Text() << EngineLog();
    x.Stop();
  }
  ASSERT_TRUE(Received().WaitFor("GN\r\nUN\r\n")) << Received().Text() << EngineLog();
  ASSERT_TRUE(engine_->Errors().WaitFor("mouse: the display went away")) << EngineLog();
  EXPECT_TRUE(engine_->Running());
  EndRun();

  EXPECT_EQ(WithoutRepeats(Received().Text()), "UN\r\nGT\r\nUP\r\nGP 960 540\r\nGN\r\nUN\r\n");
}

TEST_F(MouseBridge, WithoutADisplayTheEngineSaysWhyAndKeepsRunning) {
  StartEngine({"--source", "mouse"}, {{"DISPLAY", ""}});
  ASSERT_TRUE(engine_->Errors().WaitFor("mouse: DISPLAY is not set; retrying")) << EngineLog();
  EXPECT_TRUE(engine_->Running());
  engine_->Signal(SIGINT);
  EXPECT_EQ(engine_->WaitForExit(), 0) << EngineLog();
}

}  // namespace
}  // namespace e2e
