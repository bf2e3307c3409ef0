#pragma once
// One end-to-end world per test: the real gaze-engine on a private endpoint,
// the real gazerelay on that engine, and a real TCP client of the relay.
// Everything stops with the fixture, also after a failed assertion. For the
// suites that run the programs (POSIX only, like support/process.h); a suite
// that includes it defines GAZERELAY_PATH and GAZE_ENGINE_PATH, the programs'
// paths.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/relay_console.h"
#include "support/temp_directory.h"

namespace testing_support {

// Returns once an engine answers at `endpoint` (gaze-engine --ping), or after
// the suites' patience. A relay started before that would first find no
// engine and narrate it, so what a test sees would depend on how fast the
// engine came up; an engine that never answers is left to the test's own
// waits to report.
inline void WaitUntilEngineAnswers(const std::string& endpoint) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < give_up) {
    Process ping(Process::Options{{GAZE_ENGINE_PATH, "--ping", "--endpoint", endpoint}, {}, false});
    if (ping.WaitForExit() == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The engine playing the script a test writes to its standard input, step by
// step, once it answers.
inline std::unique_ptr<Process> StartScriptedEngine(const std::string& endpoint) {
  auto engine = std::make_unique<Process>(Process::Options{
      {GAZE_ENGINE_PATH, "--source", "script", "--file", "-", "--endpoint", endpoint}, {}, true});
  WaitUntilEngineAnswers(endpoint);
  return engine;
}

// The folder that holds gaze-engine: the relay's PATH, where it looks for an
// installed engine.
inline std::string EngineDirectory() {
  return std::filesystem::path(GAZE_ENGINE_PATH).parent_path().string();
}

class RelayAndEngine : public ::testing::Test {
 protected:
  std::string endpoint() const { return directory_.path() + "/engine.sock"; }

  // The scripted engine; Engine() gives it its steps.
  void StartEngine() { engine_ = StartScriptedEngine(endpoint()); }
  // gaze-engine with `args` after its endpoint (a bridge, say); `environment`
  // adds to ours.
  void StartEngine(std::vector<std::string> args,
                   std::map<std::string, std::string> environment = {}) {
    args.insert(args.begin(), {GAZE_ENGINE_PATH, "--endpoint", endpoint()});
    engine_ = std::make_unique<Process>(Process::Options{args, std::move(environment), false});
    WaitUntilEngineAnswers(endpoint());
  }
  void Engine(std::string_view step) { engine_->Write(std::string(step) + "\n"); }

  // The relay on this test's engine, as RelayProcessOptions makes it.
  Process::Options RelayOptions(const std::string& program = GAZERELAY_PATH) const {
    return RelayProcessOptions(program, GAZE_ENGINE_PATH, endpoint());
  }
  // Starts the relay and waits until it says it awaits a client; it listens
  // a moment after saying so, which a client's connection retries cover.
  void StartRelay(Process::Options options) {
    relay_ = std::make_unique<Process>(std::move(options));
    ASSERT_TRUE(Console().WaitFor(relay_console::kAwaitingConnection)) << Console().Text();
  }
  void StartRelay() { StartRelay(RelayOptions()); }

  void ConnectClient() {
    ASSERT_TRUE(client_.Connect());
    ASSERT_TRUE(Console().WaitFor(relay_console::kClientConnected)) << Console().Text();
  }

  // The relay is serving once the client is in, the link is up and the
  // relay's first state query has been answered.
  void WaitForService() {
    ASSERT_TRUE(Console().WaitFor(relay_console::kClientConnected)) << Console().Text();
    ASSERT_TRUE(Console().WaitFor(relay_console::kTracking)) << Console().Text();
  }

  // The engine, the relay and the client, serving.
  void StartSession() {
    StartEngine();
    ASSERT_NO_FATAL_FAILURE(StartRelay());
    ASSERT_TRUE(client_.Connect());
    ASSERT_NO_FATAL_FAILURE(WaitForService());
  }

  // A session whose client, connected with a small receive buffer, asks for
  // gaze and then reads nothing, while the engine streams at 2 kHz: its
  // queue fills, then the relay's, until the relay's send on the link thread
  // is blocked for good, in the middle of a line.
  void StallTheRelaysSend(RawClient& client) {
    StartEngine();
    ASSERT_NO_FATAL_FAILURE(StartRelay());
    ASSERT_TRUE(client.Connect(4096));
    ASSERT_NO_FATAL_FAILURE(WaitForService());
    ASSERT_NO_FATAL_FAILURE(Command(client, "G+"));
    Engine("stream 2000 100000000");
    ASSERT_TRUE(NudgeUntilSendStaysBlocked(relay_->pid(), client, std::chrono::seconds(60)))
        << "the relay's send never stayed blocked; bytes waiting: " << client.Waiting();
  }

  // The relay, connected to the engine, with a client that asked for
  // `commands`.
  void StartRelayAndClient(const std::vector<std::string>& commands) {
    ASSERT_NO_FATAL_FAILURE(StartRelay());
    ASSERT_TRUE(client_.Connect());
    ASSERT_TRUE(Console().WaitFor(relay_console::kTrackingFirstLine)) << Console().Text();
    for (const std::string& command : commands) ASSERT_NO_FATAL_FAILURE(Command(command));
  }

  // Sends a command line and waits for the relay's echo of it.
  void Command(std::string_view line) {
    const std::size_t before = Console().Text().size();
    client_.Send(std::string(line) + "\r\n");
    ASSERT_NO_FATAL_FAILURE(AwaitEcho(line, before));
  }
  // The same from a client under the test's own control.
  void Command(RawClient& client, std::string_view line) {
    const std::size_t before = Console().Text().size();
    ASSERT_TRUE(client.Send(std::string(line) + "\r\n"));
    ASSERT_NO_FATAL_FAILURE(AwaitEcho(line, before));
  }

  // Ends the relay with X and the engine with a signal; both must end well.
  void EndRun() {
    client_.Send("X\r\n");
    EXPECT_EQ(relay_->WaitForExit(), 0) << relay_->Errors().Text();
    engine_->Signal(SIGINT);
    EXPECT_EQ(engine_->WaitForExit(), 0) << EngineLog();
  }

  const Transcript& Console() const { return relay_->Output(); }
  const Transcript& Received() const { return client_.Received(); }
  std::string EngineLog() const { return engine_->Errors().Text(); }

  TempDirectory directory_;
  std::unique_ptr<Process> engine_;
  std::unique_ptr<Process> relay_;
  RelayClient client_;

 private:
  void AwaitEcho(std::string_view line, std::size_t from) {
    ASSERT_TRUE(Console().WaitFor(relay_console::CommandEcho(line), kPatience, from))
        << Console().Text();
  }
};

// Whether `bytes` is a run of whole report lines. Line by line: a regular
// expression over the whole stream would recurse once per line.
inline bool WholeReportLines(std::string_view bytes) {
  static const std::regex kLine(R"(UP|UN|GT|GN|GP -?\d+ -?\d+)");
  while (!bytes.empty()) {
    const std::size_t end = bytes.find("\r\n");
    if (end == std::string_view::npos) return false;
    if (!std::regex_match(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end), kLine)) {
      return false;
    }
    bytes.remove_prefix(end + 2);
  }
  return true;
}

// `text` with each run of one repeated line kept once: a stream of samples at
// one place is one line, however many samples the run took.
inline std::string WithoutRepeats(std::string_view text) {
  std::string kept;
  std::string_view last;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line =
        text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    if (line != last) kept += line;
    last = line;
  }
  return kept;
}

}  // namespace testing_support
