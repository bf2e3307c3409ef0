/*
 * Finds fixations in a stream of gaze points in two phases: a queue of candidate samples, measured
 * afresh as each arrives, and then a running extent with sums. Add moves between the phases, and
 * FromCandidate makes the switch and empties the queue. Lose drops either phase but keeps the id,
 * so the numbering goes on after a gap. Callers get a reference to the detector's own state, which
 * the next call changes.
 */
#include "outlets/oga_server/fixations.h"

#include <algorithm>

namespace gazeengine::service::oga_server {
namespace {

// A candidate never needs more samples than its duration holds at the
// engine's highest rate; past this a stuck clock cannot grow it for good.
constexpr std::size_t kMaxCandidateSamples = 16 * 1024;

}  // namespace

void FixationDetector::Extent::Include(double x, double y) {
  min_x = std::min(min_x, x);
  max_x = std::max(max_x, x);
  min_y = std::min(min_y, y);
  max_y = std::max(max_y, y);
}

FixationDetector::Extent FixationDetector::CandidateExtent() const {
  Extent e{candidate_.front().x, candidate_.front().x, candidate_.front().y, candidate_.front().y};
  for (const Sample& s : candidate_) e.Include(s.x, s.y);
  return e;
}

void FixationDetector::FromCandidate() {
  fixating_ = true;
  extent_ = CandidateExtent();
  sum_x_ = 0;
  sum_y_ = 0;
  for (const Sample& s : candidate_) {
    sum_x_ += s.x;
    sum_y_ += s.y;
  }
  count_ = candidate_.size();
  state_.id += 1;
  state_.valid = true;
  state_.start_ms = candidate_.front().time_ms;
  state_.duration_ms = candidate_.back().time_ms - candidate_.front().time_ms;
  state_.x = sum_x_ / static_cast<double>(count_);
  state_.y = sum_y_ / static_cast<double>(count_);
  candidate_.clear();
}

const FixationState& FixationDetector::Add(double x, double y, double time_ms) {
  if (fixating_) {
    Extent grown = extent_;
    grown.Include(x, y);
    if (grown.Dispersion() <= thresholds_.max_dispersion_px) {
      extent_ = grown;
      sum_x_ += x;
      sum_y_ += y;
      ++count_;
      state_.x = sum_x_ / static_cast<double>(count_);
      state_.y = sum_y_ / static_cast<double>(count_);
      state_.duration_ms = time_ms - state_.start_ms;
      return state_;
    }
    // The sample that breaks a fixation is the first of the next candidate.
    fixating_ = false;
    state_.valid = false;
  }
  if (candidate_.size() == kMaxCandidateSamples) candidate_.pop_front();
  candidate_.push_back({x, y, time_ms});
  // With a limit of 50 px, x values of 0, 30 and 60 at one height span 60, so the 0 goes and 30
  // remains. A single sample spans nothing, so the newest one stays.
  while (candidate_.size() > 1 && CandidateExtent().Dispersion() > thresholds_.max_dispersion_px) {
    candidate_.pop_front();
  }
  // At 100 ms, samples at 0, 50 and 100 start a fixation on the third, already 100 ms long.
  if (candidate_.back().time_ms - candidate_.front().time_ms >= thresholds_.min_duration_ms) {
    FromCandidate();
  }
  return state_;
}

const FixationState& FixationDetector::Lose() {
  fixating_ = false;
  state_.valid = false;
  candidate_.clear();
  return state_;
}

}  // namespace gazeengine::service::oga_server
