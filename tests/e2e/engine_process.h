#pragma once
// gaze-engine as the end-to-end suites start it: on a private endpoint, and
// ready before anything that connects to it starts.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/process.h"

namespace e2e {

// Returns once an engine answers at `endpoint` (gaze-engine --ping), or after
// the suites' patience. A relay started before that would first find no
// engine and narrate it, so what a test sees would depend on how fast the
// engine came up; an engine that never answers is left to the test's own
// waits to report.
inline void WaitUntilEngineAnswers(const std::string& endpoint) {
  using testing_support::Process;
  const auto give_up = std::chrono::steady_clock::now() + testing_support::kPatience;
  while (std::chrono::steady_clock::now() < give_up) {
    Process ping(Process::Options{{GAZE_ENGINE_PATH, "--ping", "--endpoint", endpoint}, {}, false});
    if (ping.WaitForExit() == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The engine playing the script a test writes to its standard input, step by
// step, once it answers.
inline std::unique_ptr<testing_support::Process> StartScriptedEngine(const std::string& endpoint) {
  using testing_support::Process;
  auto engine = std::make_unique<Process>(Process::Options{
      {GAZE_ENGINE_PATH, "--source", "script", "--file", "-", "--endpoint", endpoint}, {}, true});
  WaitUntilEngineAnswers(endpoint);
  return engine;
}

}  // namespace e2e
