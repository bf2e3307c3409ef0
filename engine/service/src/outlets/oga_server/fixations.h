#pragma once
// An online fixation detector for the Open Gaze API server's FPOG fields.
//
// The dispersion-threshold method (I-DT), sample by sample: the samples since
// the candidate's first make a fixation once they span at least
// `min_duration_ms` with a dispersion, (max x - min x) + (max y - min y), of
// at most `max_dispersion_px`; the fixation then grows for as long as the
// dispersion stays within that. A candidate that spreads too far loses its
// oldest samples until it fits again. These are the recording picture's
// parameters (gazerelay-client plot), so a live client and the picture of the
// same recording count the same fixations.
//
// Threads: one detector belongs to one caller at a time.

#include <cstddef>
#include <cstdint>
#include <deque>

namespace gazeengine::service::oga_server {

struct FixationThresholds {
  double max_dispersion_px = 50;
  double min_duration_ms = 100;
};

// What the FPOG fields say after a sample.
struct FixationState {
  double x = 0;  // the centroid, in pixels
  double y = 0;
  double start_ms = 0;     // the first sample's time
  double duration_ms = 0;  // the last sample's time minus the first's
  std::uint64_t id = 0;    // 1 for the first fixation, one more for each after; 0 before
  bool valid = false;      // a fixation holds now; when not, the rest is the last one's
};

class FixationDetector {
 public:
  explicit FixationDetector(FixationThresholds thresholds = {}) : thresholds_(thresholds) {}

  // A tracked sample, its time never before the last one's.
  const FixationState& Add(double x, double y, double time_ms);
  // Gaze lost: a fixation never spans a moment without tracking.
  const FixationState& Lose();
  const FixationState& state() const { return state_; }

 private:
  struct Sample {
    double x, y, time_ms;
  };
  struct Extent {
    double min_x, max_x, min_y, max_y;
    void Include(double x, double y);
    double Dispersion() const { return (max_x - min_x) + (max_y - min_y); }
  };
  Extent CandidateExtent() const;
  void FromCandidate();

  FixationThresholds thresholds_;
  FixationState state_;
  // Before a fixation: the candidate's samples (bounded by the duration at
  // the highest rate). In one: only its running extent and sums.
  std::deque<Sample> candidate_;
  bool fixating_ = false;
  Extent extent_{};
  double sum_x_ = 0;
  double sum_y_ = 0;
  std::size_t count_ = 0;
};

}  // namespace gazeengine::service::oga_server
