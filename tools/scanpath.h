#pragma once
// From a recording's rows to what its picture shows: the gaze points on the
// screen, the fixations among them, the gaps in the gaze stream while the
// user was present and tracked, the times the user was away and the times
// tracking was lost. No drawing here.

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "recording.h"

namespace gazerelay_client {

struct GazeSample {
  double time_ms = 0;
  double x = 0;
  double y = 0;
};

// The dispersion-threshold method (I-DT): a run of consecutive samples is a
// fixation when it lasts at least `min_duration_ms` (last sample's time minus
// the first's) and its dispersion, (max x - min x) + (max y - min y), is at
// most `max_dispersion_px`; each fixation is grown for as long as the
// dispersion stays within that.
struct FixationParams {
  double max_dispersion_px = 50;
  double min_duration_ms = 100;
};

struct Fixation {
  double x = 0;  // the centroid of its samples
  double y = 0;
  double start_ms = 0;
  double end_ms = 0;
  std::size_t samples = 0;
  double duration_ms() const { return end_ms - start_ms; }
};

// The fixations in `samples`, in time order; the samples are one unbroken
// stream (no gap, no away time between them) with times that never go back.
std::vector<Fixation> DetectFixations(std::span<const GazeSample> samples,
                                      const FixationParams& params);

struct Interval {
  double start_ms = 0;
  double end_ms = 0;
};

struct ScreenSize {
  int width = 1920;
  int height = 1080;
};

struct AnalysisParams {
  ScreenSize screen;
  FixationParams fixation;
  // Longer than this without a gaze point while present and tracked is a
  // gap: gaze points missing while the tracker said they should come.
  double gap_ms = 250;
  // The time window, in the recording's milliseconds: rows before `from_ms`
  // only set the presence and tracking states the window starts with, rows
  // after `to_ms` are left out.
  double from_ms = 0;
  double to_ms = std::numeric_limits<double>::infinity();
};

struct Scanpath {
  ScreenSize screen;
  // The window shown: from `from_ms` (0: the connection) to `to_ms` or the
  // last row's time, whichever is earlier; never before its start.
  double start_ms = 0;
  double end_ms = 0;
  std::size_t rows = 0;  // the recording's rows in the window
  unsigned long long gaze_points = 0;
  // Points outside [0, width) x [0, height): counted here and left out of
  // `on_screen`, the heatmap and the fixations.
  unsigned long long off_screen = 0;
  std::vector<GazeSample> on_screen;
  std::vector<Fixation> fixations;
  std::vector<Interval> gaps;
  std::vector<Interval> away;  // from UN to the next UP, or to the end
  double away_ms = 0;
  // From GN to the next GT, or to the end. Before the first GN the gaze
  // counts as tracked: the relay reports changes only.
  std::vector<Interval> tracking_lost;
  double tracking_lost_ms = 0;
  unsigned long long bad_rows = 0;
};

// The user counts as present until the first UN, the gaze as tracked until
// the first GN. A gap ends at the next gaze point, at UN or GN, or at the
// recording's end; while away or while tracking is lost there is none, and
// the time until the first point after UP or GT counts from that line.
// Fixations never reach across a gap, an away time, a tracking loss or an
// off-screen point: each breaks the stream.
// The window cuts fixations, gaps, away and lost times at its edges.
Scanpath Analyse(const Recording& recording, const AnalysisParams& params);

// The fixations as CSV, LF-terminated rows after the header kFixationsHeader:
// the fixation's number from 1 in time order; its first and last sample's
// times and their difference, in milliseconds on the recording's clock (three
// decimals, like receive_time_ms); its centroid in screen pixels (one
// decimal); and how many gaze points it holds.
inline constexpr const char* kFixationsHeader = "fixation,start_ms,end_ms,duration_ms,x,y,samples";
std::string FixationsCsv(std::span<const Fixation> fixations);

}  // namespace gazerelay_client
