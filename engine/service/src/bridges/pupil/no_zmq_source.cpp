// The Pupil Core bridge where ZeroMQ and msgpack cannot be had (a MinGW
// build made without them): the engine still starts with --source pupil, says once why no gaze
// comes, and reports nobody tracked or present until it is stopped.

#include <chrono>
#include <memory>

#include "bridges/bridge.h"
#include "gazeengine/service/source.h"
#include "log.h"

namespace gazeengine::service {
namespace {

class PupilSource final : public Source {
 public:
  // Before the engine serves anyone, as every bridge: a client that connects
  // at once must not be told present and tracked.
  void Prepare(Hub& hub) override { bridge::States(hub).Lost(); }
  void Run(Hub& hub) override {
    bridge::States states(hub);
    states.Lost();
    log::Error("pupil: not available on this platform (this build has no ZeroMQ or msgpack)");
    while (hub.SleepUntil(Clock::now() + std::chrono::hours(1))) {
    }
  }
};

}  // namespace

bool PupilSourceBuiltIn() { return false; }

std::unique_ptr<Source> MakePupilSource(const BridgeOptions& /*options*/) {
  return std::make_unique<PupilSource>();
}

}  // namespace gazeengine::service
