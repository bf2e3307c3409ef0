// The synthetic user: looks at a point for a while (with the small jitter of
// a real fixation), jumps to another (a saccade), blinks or looks away now and
// then, and leaves the screen for a few seconds about once a minute.
//
// Everything is decided in sample time (sample n is at n / rate seconds), not
// wall time, so a seed gives the same run however the machine is loaded.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>

#include "gazeengine/service/source.h"
#include "gazeengine/states.h"

namespace gazeengine::service {
namespace {

constexpr double kScreenWidth = 1920;
constexpr double kScreenHeight = 1080;
constexpr double kMargin = 40;
// If the machine stalls past this, skip the missed samples instead of
// sending them in a burst.
constexpr auto kMaxLag = std::chrono::seconds(1);

// splitmix64: tiny, fast, and the same on every platform, which the
// standard distributions are not.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double Uniform(double low, double high) {
    const double unit = static_cast<double>(Next() >> 11) * 0x1.0p-53;
    return low + (high - low) * unit;
  }
  double Normal(double sigma) {
    const double u1 = Uniform(0x1.0p-53, 1.0);
    const double u2 = Uniform(0.0, 1.0);
    return sigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }

 private:
  std::uint64_t state_;
};

struct Sample {
  bool present = true;
  bool tracked = true;
  double x = 0;
  double y = 0;
};

class GazeModel {
 public:
  explicit GazeModel(std::uint64_t seed) : random_(seed) {
    from_x_ = to_x_ = random_.Uniform(kMargin, kScreenWidth - kMargin);
    from_y_ = to_y_ = random_.Uniform(kMargin, kScreenHeight - kMargin);
    phase_end_ = random_.Uniform(0.15, 0.6);
    leave_at_ = random_.Uniform(45, 75);
    blink_at_ = random_.Uniform(6, 20);
  }

  Sample At(double t) {
    if (t >= leave_at_) {
      back_at_ = t + random_.Uniform(3, 6);
      leave_at_ = back_at_ + random_.Uniform(45, 75);
    }
    if (t >= blink_at_) {
      blink_end_ = t + random_.Uniform(0.15, 0.6);
      blink_at_ = blink_end_ + random_.Uniform(6, 20);
    }
    Sample s;
    s.present = t >= back_at_;
    s.tracked = s.present && t >= blink_end_;

    while (t >= phase_end_) {
      NextPhase();
    }
    if (in_saccade_) {
      const double u = std::clamp((t - phase_start_) / (phase_end_ - phase_start_), 0.0, 1.0);
      const double eased = u * u * (3 - 2 * u);
      s.x = from_x_ + (to_x_ - from_x_) * eased;
      s.y = from_y_ + (to_y_ - from_y_) * eased;
    } else {
      s.x = to_x_ + random_.Normal(3.0);
      s.y = to_y_ + random_.Normal(3.0);
    }
    return s;
  }

 private:
  void NextPhase() {
    phase_start_ = phase_end_;
    if (in_saccade_) {
      in_saccade_ = false;
      phase_end_ = phase_start_ + random_.Uniform(0.15, 0.6);
      return;
    }
    in_saccade_ = true;
    from_x_ = to_x_;
    from_y_ = to_y_;
    to_x_ = random_.Uniform(kMargin, kScreenWidth - kMargin);
    to_y_ = random_.Uniform(kMargin, kScreenHeight - kMargin);
    const double amplitude = std::hypot(to_x_ - from_x_, to_y_ - from_y_);
    // Longer jumps take longer: about 20 ms plus 30 ms per 1000 px.
    phase_end_ = phase_start_ + 0.02 + amplitude * 0.00003;
  }

  Random random_;
  bool in_saccade_ = false;
  double phase_start_ = 0;
  double phase_end_ = 0;
  double from_x_ = 0, from_y_ = 0, to_x_ = 0, to_y_ = 0;
  double leave_at_ = 0, back_at_ = 0;
  double blink_at_ = 0, blink_end_ = 0;
};

class SyntheticSource final : public Source {
 public:
  SyntheticSource(unsigned rate_hz, std::uint64_t seed) : rate_(rate_hz), seed_(seed) {}

  void Run(Hub& hub) override {
    GazeModel model(seed_);
    bool present = true;
    bool tracked = true;
    Clock::time_point start = Clock::now();
    for (std::uint64_t n = 0;; ++n) {
      // Each deadline comes from the start and the sample number, never from
      // the previous wake-up, so late wake-ups do not add up.
      const auto offset = std::chrono::seconds(n / rate_) +
                          std::chrono::nanoseconds((n % rate_) * 1'000'000'000ULL / rate_);
      const Clock::time_point deadline = start + offset;
      if (!hub.SleepUntil(deadline)) {
        return;
      }
      if (Clock::now() - deadline > kMaxLag) {
        start = Clock::now() - offset;
      }
      const Sample s = model.At(static_cast<double>(n) / rate_);
      if (s.present != present) {
        present = s.present;
        hub.SetState(GZ_STATE_USER_PRESENCE,
                     present ? GZ_USER_PRESENCE_PRESENT : GZ_USER_PRESENCE_AWAY);
      }
      if (s.tracked != tracked) {
        tracked = s.tracked;
        hub.SetState(GZ_STATE_GAZE_TRACKING,
                     tracked ? GZ_GAZE_TRACKING_TRACKED : GZ_GAZE_TRACKING_NOT_TRACKED);
      }
      if (s.tracked) {
        // Stamped at its tick, as a tracker stamps its frames: the points'
        // times stay on the rate's grid however late the thread wakes.
        hub.Gaze(s.x, s.y, SteadyMilliseconds(deadline));
      }
    }
  }

 private:
  unsigned rate_;
  std::uint64_t seed_;
};

}  // namespace

std::unique_ptr<Source> MakeSyntheticSource(unsigned rate_hz, std::uint64_t seed) {
  return std::make_unique<SyntheticSource>(rate_hz, seed);
}

}  // namespace gazeengine::service
