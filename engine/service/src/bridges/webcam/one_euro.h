#pragma once
// The One Euro filter (Casiez, Roussel and Vogel, CHI 2012): a low-pass
// filter whose cutoff rises with the signal's speed, so a fixation is held
// still while a saccade is followed with little lag.

#include <optional>

namespace gazeengine::service::webcam {

// Webcam gaze comes at 10 to 30 Hz with a jitter of tens of pixels. A
// minimum cutoff of 0.5 Hz holds a fixation steady (its time constant is
// about 0.3 s, a few samples); beta 0.005 per pixel a second lifts the
// cutoff to about 5 Hz at 1000 px/s, a saccade's speed across a screen, so
// the point catches up within a sample or two. The speed itself is smoothed
// at 1 Hz, or jitter would pass for movement.
struct OneEuroSettings {
  double min_cutoff_hz = 0.5;
  double beta = 0.005;
  double speed_cutoff_hz = 1.0;
};

class OneEuroFilter {
 public:
  explicit OneEuroFilter(OneEuroSettings settings = {}) : settings_(settings) {}
  // The filtered value of `value` at `seconds` (any steady time base).
  double Filter(double value, double seconds);
  // Forgets the signal: the next value passes as it is.
  void Reset() { last_.reset(); }

 private:
  struct Last {
    double value;
    double speed;
    double seconds;
  };
  OneEuroSettings settings_;
  std::optional<Last> last_;
};

}  // namespace gazeengine::service::webcam
