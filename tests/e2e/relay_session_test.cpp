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

#include "engine_process.h"
#include "support/process.h"
#include "support/temp_directory.h"

namespace e2e {
namespace {

using namespace testing_support;

constexpr std::string_view kNotInstalled =
    "This program requires the Gaze Engine, but it isn't available.\n"
    "Please install the Gaze Engine and try again.\n";
constexpr std::string_view kNotRunning =
    "This program requires the Gaze Engine, but it isn't running.\n"
    "Please make sure that the Gaze Engine is started.\n";
constexpr std::string_view kTracking =
    "Eye Tracking Device Status: 'TRACKING'.\n"
    "That means that the eye tracker is up and running and trying to track your eyes.\n";
constexpr std::string_view kShutdownUnclean =
    "Gaze Engine could not be shut down cleanly. Did you remember to release all handles?\n";
constexpr std::string_view kTrying = "Tentando conexão com Gaze Engine\n";
constexpr std::string_view kConnected = "Gaze Engine conectado.\n";
constexpr std::string_view kDisconnected = "Gaze Engine desconectado\n";
constexpr std::string_view kEnding = "Finalizando servidor...";

std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

std::string ListenerLines() {
  return "Inicializando o servidor\nMeu endereco: " + HostName() + "\nAguardando conexao...\n";
}

// One test's world: a private engine endpoint, the engine, the relay, a client.
class RelaySession : public ::testing::Test {
 protected:
  std::string endpoint() const { return directory_.path() + "/engine.sock"; }

  // A directory for PATH that holds no gaze-engine, or one that does.
  std::string EmptyPathDirectory() {
    const std::string dir = directory_.path() + "/empty-bin";
    std::filesystem::create_directories(dir);
    return dir;
  }
  static std::string EngineDirectory() {
    return std::filesystem::path(GAZE_ENGINE_PATH).parent_path().string();
  }

  // The engine reads its script from standard input, step by step.
  void StartEngine() { engine_ = StartScriptedEngine(endpoint()); }
  void Engine(std::string_view step) { engine_->Write(std::string(step) + "\n"); }

  void StartRelay(const char* program = GAZERELAY_PATH, std::string path_dir = {}) {
    if (path_dir.empty()) path_dir = EngineDirectory();
    std::map<std::string, std::string> environment = {{"GAZE_ENGINE_ENDPOINT", endpoint()},
                                                      {"PATH", path_dir}};
    // The leaky relay keeps a handle on purpose; a leak checker must not turn
    // that into a failed exit.
    if (std::string_view(program) == GAZERELAY_LEAKY_PATH) {
      environment["ASAN_OPTIONS"] = "detect_leaks=0";
    }
    relay_ = std::make_unique<Process>(Process::Options{{program}, environment, false});
    ASSERT_TRUE(Console().WaitFor("Aguardando conexao...\n")) << Console().Text();
  }

  void ConnectClient() {
    ASSERT_TRUE(client_.Connect());
    ASSERT_TRUE(Console().WaitFor("Cliente conectado!\n")) << Console().Text();
  }

  // Waits for the engine link to come up and the relay's first state query to
  // be answered.
  void WaitForLinkUp() { ASSERT_TRUE(Console().WaitFor(kTracking)) << Console().Text(); }

  void Command(std::string_view line) {
    const std::size_t before = Console().Text().size();
    client_.Send(std::string(line) + "\r\n");
    ASSERT_TRUE(Console().WaitFor("Comando: '" + std::string(line) + "'", kPatience, before))
        << Console().Text();
  }

  const Transcript& Console() const { return relay_->Output(); }
  const Transcript& Received() const { return client_.Received(); }

  // The relay's console with its one "IdleLoop()\n" taken out, after checking
  // that it came after the client was accepted: the link thread's first texts
  // race with it, so it has no fixed place.
  std::string ConsoleWithoutIdleTrace() const {
    std::string text = Console().Text();
    const auto idle = text.find("IdleLoop()\n");
    EXPECT_NE(idle, std::string::npos);
    EXPECT_GT(idle, text.find("Cliente conectado!\n"));
    if (idle != std::string::npos) text.erase(idle, std::string_view("IdleLoop()\n").size());
    return text;
  }

  TempDirectory directory_;
  std::unique_ptr<Process> engine_;
  std::unique_ptr<Process> relay_;
  RelayClient client_;
};

// The link comes up as a user sits down: the console narrates the connection
// and the first states, which the engine sends when the relay subscribes.
std::string LinkUpTexts() {
  return std::string(kTrying) + std::string(kConnected) + "OnStateReceived()\nUser is present\n" +
         "OnStateReceived()\n" + "OnStateReceived()\n" + std::string(kTracking);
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
  std::string expected_console = ListenerLines() + "Cliente conectado!\n" + LinkUpTexts() +
                                 "Comando: 'E+'\nComando: 'G+'\n" +
                                 "OnStateReceived()\nUser's eye-gaze is NOT tracked\n";
  for (int i = 1; i <= 300; ++i) expected_console += "OnStateReceived()\n";
  std::string gaze_lines;
  // A stream without a position walks the diagonal: point i is at (i, i).
  for (int i = 0; i < 300; ++i) {
    gaze_lines += "GP " + std::to_string(i) + " " + std::to_string(i) + "\r\n";
  }
  expected_bytes += gaze_lines + "UN\r\n";
  expected_console +=
      "OnStateReceived()\nUser is NOT present\nComando: 'X'\n" + std::string(kEnding);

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
  const auto gone = console.find("Cliente desconectado!\n");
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
  EXPECT_EQ(console.find("Cliente desconectado!\n"), std::string::npos) << console;
  EXPECT_EQ(console.find(kShutdownUnclean), std::string::npos) << console;
  const std::string tail = "Comando: 'X'\n" + std::string(kEnding);
  EXPECT_EQ(console.substr(console.size() - tail.size()), tail) << console;
}

TEST_F(RelaySession, EngineNotInstalledDropsTheClientAndFails) {
  StartRelay(GAZERELAY_PATH, EmptyPathDirectory());
  ConnectClient();
  EXPECT_EQ(relay_->WaitForExit(), 255) << relay_->Errors().Text();
  EXPECT_TRUE(Received().WaitForClose());
  EXPECT_EQ(Console().Text(),
            ListenerLines() + "Cliente conectado!\n" + std::string(kNotInstalled));
}

TEST_F(RelaySession, EngineInstalledButNotRunningConnectsOnceItStarts) {
  StartRelay();
  ConnectClient();
  ASSERT_TRUE(Console().WaitFor(kTrying)) << Console().Text();
  const std::string before_engine = ConsoleWithoutIdleTrace();
  EXPECT_EQ(before_engine, ListenerLines() + "Cliente conectado!\n" + std::string(kNotRunning) +
                               std::string(kTrying));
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
  relay_ = std::make_unique<Process>(Process::Options{
      {GAZERELAY_PATH},
      {{"GAZE_ENGINE_ENDPOINT", directory_.path() + "/" + unusable}, {"PATH", EngineDirectory()}},
      false});
  ASSERT_TRUE(Console().WaitFor("Aguardando conexao...\n"));
  ConnectClient();
  EXPECT_EQ(relay_->WaitForExit(), 255) << relay_->Errors().Text();
  EXPECT_EQ(Console().Text(), ListenerLines() + "Cliente conectado!\n" + std::string(kNotRunning) +
                                  "Não conseguiu inicializar o Gaze Engine, sinto muito...");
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
