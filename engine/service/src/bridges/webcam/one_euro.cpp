#include "bridges/webcam/one_euro.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace gazeengine::service::webcam {
namespace {

// The weight of the new value in an exponential smoother with this cutoff.
double Alpha(double cutoff_hz, double dt) {
  const double tau = 1.0 / (2 * std::numbers::pi * cutoff_hz);
  return 1.0 / (1.0 + tau / dt);
}

}  // namespace

double OneEuroFilter::Filter(double value, double seconds) {
  if (!last_) {
    last_ = Last{value, 0, seconds};
    return value;
  }
  // Two values in the same instant (or a clock step back) would divide by
  // zero; a millisecond is less than any frame of a camera.
  const double dt = std::max(seconds - last_->seconds, 1e-3);
  const double raw_speed = (value - last_->value) / dt;
  const double speed =
      last_->speed + Alpha(settings_.speed_cutoff_hz, dt) * (raw_speed - last_->speed);
  const double cutoff = settings_.min_cutoff_hz + settings_.beta * std::fabs(speed);
  const double filtered = last_->value + Alpha(cutoff, dt) * (value - last_->value);
  last_ = Last{filtered, speed, seconds};
  return filtered;
}

}  // namespace gazeengine::service::webcam
