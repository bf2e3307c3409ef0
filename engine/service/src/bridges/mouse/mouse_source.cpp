// The pointer as gaze: for trying a relay and its client without a tracker.
//
// The pointer's pixels are the gaze's pixels, sampled at a fixed rate to
// absolute deadlines like the synthetic user. A pointer left alone is a user
// gone away; the first move brings them back.
//
// On one chosen monitor, the pixels are that monitor's, and a pointer off it
// is not gaze on it: gaze not tracked, though a moving pointer still shows
// the user there.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bridges/bridge.h"
#include "gazeengine/service/source.h"
#include "bridges/mouse/pointer.h"

namespace gazeengine::service {
namespace {

// If the machine stalls past this, skip the missed samples instead of
// sending them in a burst.
constexpr auto kMaxLag = std::chrono::seconds(1);

// "1280x1024 at 1920,0": the size a client should take the points to be of.
std::string Describe(const Area& area) {
  return std::to_string(area.width) + "x" + std::to_string(area.height) + " at " +
         std::to_string(area.x) + "," + std::to_string(area.y);
}

class MouseSource final : public bridge::Bridge {
 public:
  MouseSource(unsigned rate_hz, std::chrono::milliseconds away_after,
              std::optional<unsigned> monitor)
      : Bridge("mouse"), rate_(rate_hz), away_after_(away_after), monitor_(monitor) {}

 protected:
  Outcome Attempt(Hub& hub, bridge::States& states, std::string& why) override {
    Pointer pointer;
    if (!pointer.Open(why)) {
      return Outcome::Unreachable;
    }
    // The whole desktop unless a monitor is chosen; a monitor that is not
    // there may be plugged in later.
    Area area = pointer.desktop();
    if (monitor_) {
      const std::vector<Area>& monitors = pointer.monitors();
      if (*monitor_ >= monitors.size()) {
        why = "the display has " + std::to_string(monitors.size()) + " monitor" +
              (monitors.size() == 1 ? "" : "s") + ", so no --monitor " + std::to_string(*monitor_);
        return Outcome::Unreachable;
      }
      area = monitors[*monitor_];
      Up("reading the pointer on monitor " + std::to_string(*monitor_) + ", " + Describe(area));
    } else {
      Up("reading the pointer on the " + std::to_string(area.width) + "x" +
         std::to_string(area.height) + " desktop");
      states.Tracked(true);
    }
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
      // The first reading counts as a move: whoever started the engine is there.
      if (!read_once || x != last_x || y != last_y) {
        read_once = true;
        last_x = x;
        last_y = y;
        watchdog.Seen(now);
      }
      states.Present(watchdog.Present(now));
      // The desktop holds the pointer wherever it is, even between monitors
      // of different sizes.
      const bool on_area = !monitor_ || area.Holds(x, y);
      if (monitor_) states.Tracked(on_area);
      if (on_area) {
        // Stamped at its tick, which it is read at: a recording at the
        // declared rate keeps its samples on the rate's grid.
        hub.Gaze(x - area.x, y - area.y, SteadyMilliseconds(deadline));
      }
    }
  }

 private:
  unsigned rate_;
  std::chrono::milliseconds away_after_;
  std::optional<unsigned> monitor_;
};

}  // namespace

std::unique_ptr<Source> MakeMouseSource(unsigned rate_hz, std::chrono::milliseconds away_after,
                                        std::optional<unsigned> monitor) {
  return std::make_unique<MouseSource>(rate_hz, away_after, monitor);
}

}  // namespace gazeengine::service
