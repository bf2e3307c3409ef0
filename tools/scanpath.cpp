#include "scanpath.h"

#include <algorithm>
#include <cstdio>

namespace gazerelay_client {

namespace {

struct Extent {
  double min_x, max_x, min_y, max_y;
  explicit Extent(const GazeSample& s) : min_x(s.x), max_x(s.x), min_y(s.y), max_y(s.y) {}
  void Add(const GazeSample& s) {
    min_x = std::min(min_x, s.x);
    max_x = std::max(max_x, s.x);
    min_y = std::min(min_y, s.y);
    max_y = std::max(max_y, s.y);
  }
  double Dispersion() const { return (max_x - min_x) + (max_y - min_y); }
};

}  // namespace

std::vector<Fixation> DetectFixations(std::span<const GazeSample> samples,
                                      const FixationParams& params) {
  std::vector<Fixation> fixations;
  const std::size_t n = samples.size();
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i;
    while (j < n && samples[j].time_ms - samples[i].time_ms < params.min_duration_ms) ++j;
    // Times never go back, so when no window from i lasts long enough, no
    // window from a later sample does either.
    if (j == n) break;
    Extent extent(samples[i]);
    for (std::size_t k = i + 1; k <= j; ++k) extent.Add(samples[k]);
    if (extent.Dispersion() > params.max_dispersion_px) {
      ++i;
      continue;
    }
    while (j + 1 < n) {
      Extent grown = extent;
      grown.Add(samples[j + 1]);
      if (grown.Dispersion() > params.max_dispersion_px) break;
      extent = grown;
      ++j;
    }
    Fixation f;
    for (std::size_t k = i; k <= j; ++k) {
      f.x += samples[k].x;
      f.y += samples[k].y;
    }
    f.samples = j - i + 1;
    f.x /= static_cast<double>(f.samples);
    f.y /= static_cast<double>(f.samples);
    f.start_ms = samples[i].time_ms;
    f.end_ms = samples[j].time_ms;
    fixations.push_back(f);
    i = j + 1;
  }
  return fixations;
}

Scanpath Analyse(const Recording& recording, const AnalysisParams& params) {
  Scanpath s;
  s.screen = params.screen;
  s.bad_rows = recording.bad_rows;
  const double last_row_ms = recording.lines.empty() ? 0 : recording.lines.back().time_ms;
  s.start_ms = std::max(0.0, params.from_ms);
  s.end_ms = std::max(s.start_ms, std::min(params.to_ms, last_row_ms));

  std::vector<GazeSample> run;  // the unbroken stream the fixations come from
  const auto end_run = [&] {
    const std::vector<Fixation> found = DetectFixations(run, params.fixation);
    s.fixations.insert(s.fixations.end(), found.begin(), found.end());
    run.clear();
  };
  bool present = true;
  bool tracked = true;
  bool window_open = false;
  double last_gaze_ms = 0;  // or the moment presence began, if later
  double away_since_ms = 0;
  double lost_since_ms = 0;
  // The states the rows before the window left are the window's first.
  const auto open_window = [&] {
    window_open = true;
    last_gaze_ms = away_since_ms = lost_since_ms = s.start_ms;
  };
  const auto close_gap = [&](double now_ms) {
    if (now_ms - last_gaze_ms > params.gap_ms) {
      s.gaps.push_back({last_gaze_ms, now_ms});
      end_run();
    }
  };

  // Gaze is missing only while the tracker says the user is there and
  // tracked; an away time or a tracking loss explains its own silence.
  const auto expecting_gaze = [&] { return present && tracked; };

  for (const RecordedLine& row : recording.lines) {
    const double t = row.time_ms;
    if (t > s.end_ms) break;
    if (t < s.start_ms) {
      if (row.line.kind == LineKind::Presence) present = row.line.on;
      if (row.line.kind == LineKind::GazeTracking) tracked = row.line.on;
      continue;
    }
    if (!window_open) open_window();
    ++s.rows;
    if (row.line.kind == LineKind::Presence) {
      if (row.line.on && !present) {
        s.away.push_back({away_since_ms, t});
        present = true;
        last_gaze_ms = t;
        end_run();
      } else if (!row.line.on && present) {
        if (expecting_gaze()) close_gap(t);
        present = false;
        away_since_ms = t;
        end_run();
      }
    } else if (row.line.kind == LineKind::GazeTracking) {
      if (row.line.on && !tracked) {
        s.tracking_lost.push_back({lost_since_ms, t});
        tracked = true;
        last_gaze_ms = t;
      } else if (!row.line.on && tracked) {
        if (expecting_gaze()) close_gap(t);
        tracked = false;
        lost_since_ms = t;
        // A fixation does not reach across a blink.
        end_run();
      }
    } else if (row.line.kind == LineKind::GazePoint) {
      ++s.gaze_points;
      if (expecting_gaze()) close_gap(t);
      last_gaze_ms = t;
      const GazeSample sample{t, row.line.x, row.line.y};
      if (sample.x >= 0 && sample.x < s.screen.width && sample.y >= 0 &&
          sample.y < s.screen.height) {
        s.on_screen.push_back(sample);
        run.push_back(sample);
      } else {
        ++s.off_screen;
        end_run();
      }
    }
  }
  if (!window_open) open_window();
  if (expecting_gaze()) close_gap(s.end_ms);
  if (!present) s.away.push_back({away_since_ms, s.end_ms});
  if (!tracked) s.tracking_lost.push_back({lost_since_ms, s.end_ms});
  end_run();
  for (const Interval& a : s.away) s.away_ms += a.end_ms - a.start_ms;
  for (const Interval& l : s.tracking_lost) s.tracking_lost_ms += l.end_ms - l.start_ms;
  return s;
}

std::string FixationsCsv(std::span<const Fixation> fixations) {
  std::string csv = std::string(kFixationsHeader) + "\n";
  char row[160];
  for (std::size_t i = 0; i < fixations.size(); ++i) {
    const Fixation& f = fixations[i];
    std::snprintf(row, sizeof row, "%zu,%.3f,%.3f,%.3f,%.1f,%.1f,%zu\n", i + 1, f.start_ms,
                  f.end_ms, f.duration_ms(), f.x, f.y, f.samples);
    csv += row;
  }
  return csv;
}

}  // namespace gazerelay_client
