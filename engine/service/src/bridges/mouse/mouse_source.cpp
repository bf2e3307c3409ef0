// The pointer as gaze: for trying a relay and its client without a tracker.
//
// The pointer's pixels are the gaze's pixels, sampled at a fixed rate to
// absolute deadlines like the synthetic user. A pointer left alone is a user
// gone away; the first move brings them back.

#include <chrono>
#include <memory>
#include <string>

#include "bridges/bridge.h"
#include "gazeengine/service/source.h"
#include "bridges/mouse/pointer.h"

namespace gazeengine::service {
namespace {

// If the machine stalls past this, skip the missed samples instead of
// sending them in a burst.
constexpr auto kMaxLag = std::chrono::seconds(1);

class MouseSource final : public bridge::Bridge {
 public:
  MouseSource(unsigned rate_hz, std::chrono::milliseconds away_after)
      : Bridge("mouse"), rate_(rate_hz), away_after_(away_after) {}

 protected:
  Outcome Attempt(Hub& hub, bridge::States& states, std::string& why) override {
    Pointer pointer;
    if (!pointer.Open(why)) {
      return Outcome::Unreachable;
    }
    Up("reading the pointer");
    states.Tracked(true);
    bridge::PresenceWatchdog watchdog(away_after_);
    bool read_once = false;
    double last_x = 0;
    double last_y = 0;
    Clock::time_point start = Clock::now();
    for (std::uint64_t n = 0;; ++n) {
      const auto offset = std::chrono::seconds(n / rate_) +
                          std::chrono::nanoseconds((n % rate_) * 1'000'000'000ULL / rate_);
      const Clock::time_point deadline = start + offset;
      if (!hub.SleepUntil(deadline)) {
        return Outcome::Stopping;
      }
      const Clock::time_point now = Clock::now();
      if (now - deadline > kMaxLag) {
        start = now - offset;
      }
      double x = 0;
      double y = 0;
      const Pointer::Reading reading = pointer.Read(x, y, why);
      if (reading == Pointer::Reading::Lost) {
        return Outcome::Served;
      }
      if (reading == Pointer::Reading::Elsewhere) {
        continue;
      }
      // The first reading counts as a move: whoever started the engine is there.
      if (!read_once || x != last_x || y != last_y) {
        read_once = true;
        last_x = x;
        last_y = y;
        watchdog.Seen(now);
      }
      states.Present(watchdog.Present(now));
      hub.Gaze(x, y);
    }
  }

 private:
  unsigned rate_;
  std::chrono::milliseconds away_after_;
};

}  // namespace

std::unique_ptr<Source> MakeMouseSource(unsigned rate_hz, std::chrono::milliseconds away_after) {
  return std::make_unique<MouseSource>(rate_hz, away_after);
}

}  // namespace gazeengine::service
