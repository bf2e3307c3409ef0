#pragma once
// gaze-engine playing the script a test writes to its standard input, step by
// step, at a private endpoint.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/process.h"

namespace e2e {

// Returns once the engine answers at `endpoint`: a relay started before that
// would first find no engine and narrate it, so what a test sees would depend
// on how fast the engine came up. A started engine that never answers is
// returned as it is; the test's own waits then report what went wrong.
inline std::unique_ptr<testing_support::Process> StartScriptedEngine(const std::string& endpoint) {
  using testing_support::Process;
  auto engine = std::make_unique<Process>(Process::Options{
      {GAZE_ENGINE_PATH, "--source", "script", "--file", "-", "--endpoint", endpoint}, {}, true});
  const auto give_up = std::chrono::steady_clock::now() + testing_support::kPatience;
  while (std::chrono::steady_clock::now() < give_up) {
    Process ping(Process::Options{{GAZE_ENGINE_PATH, "--ping", "--endpoint", endpoint}, {}, false});
    if (ping.WaitForExit() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return engine;
}

}  // namespace e2e
