#pragma once
// One run of a tracker bridge end to end: the real gaze-engine reading a peer
// (a test's tracker server, or a display), the real gazerelay on its private
// endpoint, and a real TCP client of the relay. Everything stops with the
// fixture, also after a failed assertion.

#include <gtest/gtest.h>

#include <filesystem>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine_process.h"
#include "support/process.h"
#include "support/temp_directory.h"

namespace e2e {

class BridgeSession : public ::testing::Test {
 protected:
  std::string endpoint() const { return directory_.path() + "/engine.sock"; }

  // gaze-engine with `args` after its endpoint; `environment` adds to ours.
  void StartEngine(std::vector<std::string> args,
                   std::map<std::string, std::string> environment = {}) {
    args.insert(args.begin(), {GAZE_ENGINE_PATH, "--endpoint", endpoint()});
    engine_ = std::make_unique<testing_support::Process>(
        testing_support::Process::Options{args, std::move(environment), false});
    WaitUntilEngineAnswers(endpoint());
  }

  // The relay, connected to the engine, with a client that asked for `commands`.
  void StartRelayAndClient(const std::vector<std::string>& commands) {
    const std::string engine_directory =
        std::filesystem::path(GAZE_ENGINE_PATH).parent_path().string();
    relay_ = std::make_unique<testing_support::Process>(testing_support::Process::Options{
        {GAZERELAY_PATH},
        {{"GAZE_ENGINE_ENDPOINT", endpoint()}, {"PATH", engine_directory}},
        false});
    ASSERT_TRUE(Console().WaitFor("Aguardando conexao...\n")) << Console().Text();
    ASSERT_TRUE(client_.Connect());
    ASSERT_TRUE(Console().WaitFor("Eye Tracking Device Status: 'TRACKING'.\n")) << Console().Text();
    for (const std::string& command : commands) {
      const std::size_t before = Console().Text().size();
      client_.Send(command + "\r\n");
      ASSERT_TRUE(
          Console().WaitFor("Comando: '" + command + "'", testing_support::kPatience, before))
          << Console().Text();
    }
  }

  // Ends the relay with X and the engine with a signal; both must end well.
  void EndRun() {
    client_.Send("X\r\n");
    EXPECT_EQ(relay_->WaitForExit(), 0) << relay_->Errors().Text();
    engine_->Signal(SIGINT);
    EXPECT_EQ(engine_->WaitForExit(), 0) << EngineLog();
  }

  const testing_support::Transcript& Console() const { return relay_->Output(); }
  const testing_support::Transcript& Received() const { return client_.Received(); }
  std::string EngineLog() const { return engine_->Errors().Text(); }

  testing_support::TempDirectory directory_;
  std::unique_ptr<testing_support::Process> engine_;
  std::unique_ptr<testing_support::Process> relay_;
  testing_support::RelayClient client_;
};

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

}  // namespace e2e
