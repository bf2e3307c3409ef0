// Whole runs: the real gaze-engine driven by a script on its standard input,
// the real gazerelay, and a real TCP client, comparing the relay's console
// transcript and the bytes the client receives.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/relay_session.h"
#include "support/sockets.h"

namespace e2e {
namespace {

using namespace testing_support;
using namespace relay_console;

std::string ListenerLines() {
  return std::string(kServerStarting) + HostName(LocalHostName()) +
         std::string(kAwaitingConnection);
}

class RelaySession : public RelayAndEngine {
 protected:
  // A directory for PATH that holds no gaze-engine.
  std::string EmptyPathDirectory() {
    const std::string dir = directory_.path() + "/empty-bin";
    std::filesystem::create_directories(dir);
    return dir;
  }

  // The relay with PATH `path_dir`: the engine's folder, or one without it.
  void StartRelay(const char* program = GAZERELAY_PATH, std::string path_dir = EngineDirectory()) {
    Process::Options options = RelayOptions(program);
    options.environment["PATH"] = path_dir;
    // The leaky relay keeps a handle on purpose; a leak checker must not turn
    // that into a failed exit.
    if (std::string_view(program) == GAZERELAY_LEAKY_PATH) {
      options.environment["ASAN_OPTIONS"] = "detect_leaks=0";
    }
    RelayAndEngine::StartRelay(std::move(options));
  }

  // Waits for the engine link to come up and the relay's first state query to
  // be answered.
  void WaitForLinkUp() { ASSERT_TRUE(Console().WaitFor(kTracking)) << Console().Text(); }

  // The relay's console with its one idle-loop trace taken out, after
  // checking that it came after the client was accepted: the link thread's
  // first texts race with it, so it has no fixed place.
  std::string ConsoleWithoutIdleTrace() const {
    std::string text = Console().Text();
    const auto idle = text.find(kIdleLoopTrace);
    EXPECT_NE(idle, std::string::npos);
    EXPECT_GT(idle, text.find(kClientConnected));
    if (idle != std::string::npos) text.erase(idle, kIdleLoopTrace.size());
    return text;
  }
};

// The link comes up as a user sits down: the console narrates the connection
// and the first states, which the engine sends when the relay subscribes.
std::string LinkUpTexts() {
  return std::string(kTrying) + std::string(kConnected) + std::string(kStateTrace) +
         std::string(kUserPresent) + std::string(kStateTrace) + std::string(kStateTrace) +
         std::string(kTracking);
}

TEST_F(RelaySession, FullSessionRelaysStatesAndEveryGazePointInOrder) {
  StartEngine();
  Engine("state userPresence 1");
  Engine("state status.gazeTracking 1");
  Engine("state eyeTracking.state 5");
  StartRelay();
  EXPECT_EQ(Console().Text(), ListenerLines()) << "no tracker text before a client connects";
  ConnectClient();
  WaitForLinkUp();
  // Presence flows with no command sent.
  ASSERT_TRUE(Received().WaitFor("UP\r\n"));

  Command("E+");
  Command("G+");
  Engine("state status.gazeTracking 2");
  ASSERT_TRUE(Received().WaitFor("GN\r\n"));
  Engine("stream 1000 300");
  ASSERT_TRUE(
      Received().WaitUntil([](const std::string& bytes) { return Count(bytes, "GP ") >= 300; }));
  Engine("state userPresence 2");
  ASSERT_TRUE(Received().WaitFor("UN\r\n"));
  Command("X");
  ASSERT_EQ(relay_->WaitForExit(), 0) << relay_->Errors().Text();

  std::string expected_bytes = "UP\r\nGN\r\n";
  std::string expected_console = ListenerLines() + std::string(kClientConnected) + LinkUpTexts() +
                                 CommandEcho("E+") + "\n" + CommandEcho("G+") + "\n" +
                                 std::string(kStateTrace) + std::string(kGazeNotTracked);
  for (int i = 1; i <= 300; ++i) expected_console += kStateTrace;
  std::string gaze_lines;
  // A stream without a position walks the diagonal: point i is at (i, i).
  for (int i = 0; i < 300; ++i) {
    gaze_lines += "GP " + std::to_string(i) + " " + std::to_string(i) + "\r\n";
  }
  expected_bytes += gaze_lines + "UN\r\n";
  expected_console += std::string(kStateTrace) + std::string(kUserNotPresent) + CommandEcho("X") +
                      "\n" + std::string(kEnding);

  EXPECT_EQ(ConsoleWithoutIdleTrace(), expected_console);
  EXPECT_EQ(Received().Text(), expected_bytes);
  EXPECT_TRUE(Received().WaitForClose()) << "the relay closes the connection at the end";
}

TEST_F(RelaySession, ClientThatLeavesAtOnceGetsTheOrderlyEnd) {
  StartEngine();
  StartRelay();
  ConnectClient();
  client_.Close();
  ASSERT_EQ(relay_->WaitForExit(), 0) << relay_->Errors().Text();
  const std::string console = Console().Text();
  const auto gone = console.find(kClientGone);
  ASSERT_NE(gone, std::string::npos) << console;
  EXPECT_EQ(console.find(kShutdownUnclean), std::string::npos) << console;
  EXPECT_EQ(console.substr(console.size() - kEnding.size()), kEnding);
}

TEST_F(RelaySession, CommandXEndsLikeADisconnectionWithoutItsLine) {
  StartEngine();
  StartRelay();
  ConnectClient();
  WaitForLinkUp();
  Command("X");
  ASSERT_EQ(relay_->WaitForExit(), 0) << relay_->Errors().Text();
  const std::string console = Console().Text();
  EXPECT_EQ(console.find(kClientGone), std::string::npos) << console;
  EXPECT_EQ(console.find(kShutdownUnclean), std::string::npos) << console;
  const std::string tail = CommandEcho("X") + "\n" + std::string(kEnding);
  EXPECT_EQ(console.substr(console.size() - tail.size()), tail) << console;
}

TEST_F(RelaySession, EngineNotInstalledDropsTheClientAndFails) {
  StartRelay(GAZERELAY_PATH, EmptyPathDirectory());
  ConnectClient();
  EXPECT_EQ(relay_->WaitForExit(), 255) << relay_->Errors().Text();
  EXPECT_TRUE(Received().WaitForClose());
  EXPECT_EQ(Console().Text(),
            ListenerLines() + std::string(kClientConnected) + std::string(kNotInstalled));
}

TEST_F(RelaySession, EngineInstalledButNotRunningConnectsOnceItStarts) {
  StartRelay();
  ConnectClient();
  ASSERT_TRUE(Console().WaitFor(kTrying)) << Console().Text();
  const std::string before_engine = ConsoleWithoutIdleTrace();
  EXPECT_EQ(before_engine, ListenerLines() + std::string(kClientConnected) +
                               std::string(kNotRunning) + std::string(kTrying));
  StartEngine();
  ASSERT_TRUE(Console().WaitFor(kConnected)) << Console().Text();
  WaitForLinkUp();
  Command("X");
  EXPECT_EQ(relay_->WaitForExit(), 0) << relay_->Errors().Text();
}

TEST_F(RelaySession, EngineThatStopsAndComesBackIsFollowed) {
  StartEngine();
  StartRelay();
  ConnectClient();
  WaitForLinkUp();
  Command("G+");
  Engine("gaze 1 2");
  ASSERT_TRUE(Received().WaitFor("GP 1 2\r\n"));

  std::size_t lost_at = Console().Text().size();
  engine_->Signal(SIGTERM);
  ASSERT_EQ(engine_->WaitForExit(), 0);
  const std::string lost = std::string(kDisconnected) + std::string(kTrying);
  ASSERT_TRUE(Console().WaitFor(lost, kPatience, lost_at)) << Console().Text();
  // The console may still have been showing the last point's trace when we
  // looked: start from the loss itself.
  lost_at = Console().Text().find(lost, lost_at);

  StartEngine();
  Engine("wait commit");
  Engine("gaze 3 4");
  ASSERT_TRUE(Received().WaitFor("GP 3 4\r\n")) << Console().Text();
  ASSERT_TRUE(Console().WaitFor(kTracking, kPatience, lost_at)) << Console().Text();
  const std::string after = Console().Text().substr(lost_at);
  EXPECT_EQ(after.find(std::string(kDisconnected) + std::string(kTrying) + std::string(kConnected)),
            0u)
      << after;
  EXPECT_NE(after.find(kTracking), std::string::npos) << "the state is queried again: " << after;
  Command("X");
  EXPECT_EQ(relay_->WaitForExit(), 0) << relay_->Errors().Text();
}

TEST_F(RelaySession, FailedTrackerStartWaitsForAKeyAndFails) {
  // An endpoint no socket can have makes the library refuse the context.
  const std::string unusable(200, 'x');
  RelayAndEngine::StartRelay(
      RelayProcessOptions(GAZERELAY_PATH, GAZE_ENGINE_PATH, directory_.path() + "/" + unusable));
  ConnectClient();
  EXPECT_EQ(relay_->WaitForExit(), 255) << relay_->Errors().Text();
  EXPECT_EQ(Console().Text(), ListenerLines() + std::string(kClientConnected) +
                                  std::string(kNotRunning) + std::string(kTrackerStartFailed));
}

TEST_F(RelaySession, HandleKeptAtShutdownIsReported) {
  StartEngine();
  StartRelay(GAZERELAY_LEAKY_PATH);
  ConnectClient();
  WaitForLinkUp();
  Command("X");
  ASSERT_EQ(relay_->WaitForExit(), 0) << relay_->Errors().Text();
  const std::string console = Console().Text();
  const std::string tail = std::string(kShutdownUnclean) + std::string(kEnding);
  EXPECT_EQ(console.substr(console.size() - tail.size()), tail) << console;
}

}  // namespace
}  // namespace e2e
