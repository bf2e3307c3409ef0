#include "plot.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <vector>

#include "svg_canvas.h"

namespace gazerelay_client {

namespace {

constexpr Rgb kPage{0.13, 0.13, 0.15};
constexpr Rgb kScreen{0.04, 0.04, 0.07};
constexpr Rgb kScreenEdge{0.45, 0.45, 0.5};
constexpr Rgb kText{0.88, 0.88, 0.9};
constexpr Rgb kDimText{0.65, 0.65, 0.7};
constexpr Rgb kTick{0.5, 0.5, 0.55};
constexpr Rgb kGrid{0.2, 0.2, 0.24};
constexpr Rgb kPresent{0.22, 0.55, 0.28};
constexpr Rgb kAway{0.42, 0.42, 0.45};
constexpr Rgb kGap{0.95, 0.5, 0.1};
constexpr Rgb kTracked{0.2, 0.4, 0.55};
constexpr Rgb kLost{0.85, 0.12, 0.18};
constexpr Rgb kSeriesX{0.4, 0.75, 1.0};
constexpr Rgb kSeriesY{0.95, 0.85, 0.3};
constexpr Rgb kHalo{0, 0, 0};
// Pure white belongs to the fixations alone, so they stand out on every part
// of the ramp, and an SVG reader can tell them from the rest.
constexpr Rgb kFixation{1, 1, 1};
constexpr Rgb kFixationEdge{0, 0, 0};
// The scanpath's colour by time. Light at both ends, so a disc's centre,
// where the line runs under it, stays white.
constexpr Rgb kScanStart{0.25, 0.95, 1.0};
constexpr Rgb kScanEnd{1.0, 0.35, 0.85};

constexpr double kMargin = 16;
constexpr double kAxisLeft = 64;  // room for the y labels and the strips' names
constexpr double kRightMargin = 24;
constexpr double kPanelHeight = 110;
constexpr double kStripHeight = 16;
constexpr double kFontSize = 13;
constexpr double kSmallFont = 11;
constexpr double kLineHeight = 20;
constexpr int kLegendLines = 8;
constexpr double kMinPictureWidth = 800;
constexpr std::size_t kMostNumbers = 60;  // beyond that, every k-th fixation is numbered
// Below this share of the densest cell the heatmap leaves the screen bare, so
// "no gaze here" looks different from "a little gaze here".
constexpr double kHeatFloor = 0.03;

struct RampStop {
  double at;
  Rgb colour;
};
constexpr std::array<RampStop, 5> kRamp = {{
    {0.0, {0.05, 0.1, 0.6}},
    {0.25, {0.0, 0.45, 1.0}},
    {0.5, {0.0, 0.85, 0.35}},
    {0.75, {1.0, 0.85, 0.0}},
    {1.0, {1.0, 0.0, 0.0}},
}};

Rgb Mix(const Rgb& a, const Rgb& b, double f) {
  return {a.r + f * (b.r - a.r), a.g + f * (b.g - a.g), a.b + f * (b.b - a.b)};
}

Rgb RampColour(double v) {
  v = std::clamp(v, 0.0, 1.0);
  for (std::size_t i = 1; i < kRamp.size(); ++i) {
    if (v <= kRamp[i].at) {
      const RampStop& a = kRamp[i - 1];
      const RampStop& b = kRamp[i];
      return Mix(a.colour, b.colour, (v - a.at) / (b.at - a.at));
    }
  }
  return kRamp.back().colour;
}

std::uint8_t Byte(double v) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
}

// One pass of a Gaussian blur along rows or columns.
void Blur(std::vector<double>& grid, int width, int height, bool along_rows, double sigma) {
  const int radius = std::max(1, static_cast<int>(std::ceil(3 * sigma)));
  std::vector<double> kernel(static_cast<std::size_t>(2 * radius + 1));
  for (int k = -radius; k <= radius; ++k) {
    kernel[static_cast<std::size_t>(k + radius)] = std::exp(-0.5 * k * k / (sigma * sigma));
  }
  const int lines = along_rows ? height : width;
  const int length = along_rows ? width : height;
  std::vector<double> in(static_cast<std::size_t>(length));
  for (int line = 0; line < lines; ++line) {
    const auto at = [&](int i) -> double& {
      const int x = along_rows ? i : line;
      const int y = along_rows ? line : i;
      return grid[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
    };
    bool any = false;
    for (int i = 0; i < length; ++i) {
      in[static_cast<std::size_t>(i)] = at(i);
      any = any || at(i) != 0;
    }
    if (!any) continue;
    for (int i = 0; i < length; ++i) {
      double sum = 0;
      const int from = std::max(0, i - radius);
      const int to = std::min(length - 1, i + radius);
      for (int j = from; j <= to; ++j)
        sum += in[static_cast<std::size_t>(j)] * kernel[static_cast<std::size_t>(j - i + radius)];
      at(i) = sum;
    }
  }
}

// The heatmap as a raster over the drawn screen, one cell per `cell` picture
// pixels; empty when there is nothing to show. Over a stimulus it fades out
// towards the little-gaze end, so the stimulus shows where few looked.
Raster Heatmap(const Scanpath& s, const PlotLayout& layout, double sigma_px, int cell,
               bool over_stimulus) {
  Raster raster;
  if (s.on_screen.empty()) return raster;
  const double cells_per_screen_px = layout.scale / cell;
  const int width = std::max(1, static_cast<int>(std::lround(layout.screen_width / cell)));
  const int height = std::max(1, static_cast<int>(std::lround(layout.screen_height / cell)));
  std::vector<double> grid(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0);
  for (const GazeSample& p : s.on_screen) {
    const int x = std::clamp(static_cast<int>(p.x * cells_per_screen_px), 0, width - 1);
    const int y = std::clamp(static_cast<int>(p.y * cells_per_screen_px), 0, height - 1);
    grid[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
         static_cast<std::size_t>(x)] += 1;
  }
  const double sigma = std::max(0.5, sigma_px * cells_per_screen_px);
  Blur(grid, width, height, true, sigma);
  Blur(grid, width, height, false, sigma);
  const double peak = *std::max_element(grid.begin(), grid.end());
  if (!(peak > 0)) return raster;

  raster.width = width;
  raster.height = height;
  raster.rgba.assign(grid.size() * 4, 0);
  for (std::size_t cell_at = 0; cell_at < grid.size(); ++cell_at) {
    const double v = grid[cell_at] / peak;
    if (v < kHeatFloor) continue;
    const Rgb c = RampColour(v);
    std::uint8_t* px = &raster.rgba[cell_at * 4];
    px[0] = Byte(c.r);
    px[1] = Byte(c.g);
    px[2] = Byte(c.b);
    px[3] = Byte(over_stimulus ? 0.1 + 0.7 * v : 0.35 + 0.65 * v);
  }
  return raster;
}

// In screen pixels, so that a smaller picture keeps the same proportions.
double DiscRadius(double duration_ms, double scale) {
  return scale * std::clamp(16 * std::sqrt(std::max(0.0, duration_ms) / 100), 8.0, 120.0);
}

double FixationRadius(const Fixation& f, double scale) {
  return DiscRadius(f.duration_ms(), scale);
}

// The durations whose discs the legend shows, at the picture's own size.
constexpr double kKeyDurationsMs[] = {100, 300, 1000};

double DiscKeyHeight(double scale) {
  return std::max(kLineHeight, 2 * DiscRadius(kKeyDurationsMs[2], scale) + 8);
}

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Seconds(double ms) { return Format("%.1f s", ms / 1000); }

std::string Count(unsigned long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A round step (1, 2 or 5 times a power of ten) that cuts `span` into about
// `parts` pieces.
double NiceStep(double span, double parts) {
  if (!(span > 0)) return 1;
  const double rough = span / parts;
  const double power = std::pow(10, std::floor(std::log10(rough)));
  for (const double m : {1.0, 2.0, 5.0}) {
    if (m * power >= rough) return m * power;
  }
  return 10 * power;
}

// The multiples of `step` from `low` to `high`.
std::vector<double> Ticks(double low, double high, double step) {
  std::vector<double> ticks;
  for (double k = std::ceil(low / step - 1e-9); k * step <= high + 1e-9 * step; ++k)
    ticks.push_back(k * step);
  return ticks;
}

std::string TickLabel(double value, double step) {
  const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  char text[32];
  // + 0.0 turns the first tick's -0 into 0.
  std::snprintf(text, sizeof text, "%.*f", decimals, value + 0.0);
  return text;
}

// Along the time axis that the panel and the strips share.
struct TimeAxis {
  double left, width, start_ms, end_ms;
  double At(double ms) const {
    const double span = end_ms - start_ms;
    return span > 0 ? left + width * std::clamp((ms - start_ms) / span, 0.0, 1.0) : left;
  }
};

void HorizontalRamp(Canvas& c, double x, double baseline, double width,
                    const std::function<Rgb(double)>& colour) {
  constexpr int kSteps = 32;
  for (int i = 0; i < kSteps; ++i)
    c.FillRect(x + width * i / kSteps, baseline - 10, width / kSteps + 0.5, 10,
               colour((i + 0.5) / kSteps));
}

// A coloured square and its words; returns where the next one goes.
double Swatch(Canvas& c, double x, double baseline, const Rgb& colour, const std::string& words) {
  c.FillRect(x, baseline - 10, 12, 10, colour);
  c.Text(x + 17, baseline, words, kFontSize, kText);
  return x + 17 + c.TextWidth(words, kFontSize) + 18;
}

// A label's rectangle in the picture, by its text's baseline.
struct Box {
  double left, bottom, width, height;
  bool Overlaps(const Box& o) const {
    return left < o.left + o.width && o.left < left + width && bottom - height < o.bottom &&
           o.bottom - o.height < bottom;
  }
};

// Where a fixation's number goes: beside its disc of radius `radius` at
// `cx`, `cy`, in the first of eight places round it that no number placed
// before covers and that stays on the screen; where every place is taken, the
// one that overlaps the fewest. Close discs so keep their numbers apart.
Box PlaceLabel(const PlotLayout& l, double cx, double cy, double radius, double width,
               const std::vector<Box>& taken) {
  constexpr double h = kSmallFont;
  const double o = radius * 0.72 + 3;  // the corners: just clear of the disc
  const double side = radius + 3;
  const Box places[] = {
      {cx + o, cy - o, width, h},                     // up right, where it has always gone
      {cx + o, cy + o + h, width, h},                 // down right
      {cx - o - width, cy - o, width, h},             // up left
      {cx - o - width, cy + o + h, width, h},         // down left
      {cx + side, cy + h / 2 - 1, width, h},          // right
      {cx - side - width, cy + h / 2 - 1, width, h},  // left
      {cx - width / 2, cy - side, width, h},          // above
      {cx - width / 2, cy + side + h, width, h},      // below
  };
  const auto on_screen = [&](const Box& b) {
    return b.left >= l.screen_left && b.left + b.width <= l.screen_left + l.screen_width &&
           b.bottom - b.height >= l.screen_top && b.bottom <= l.screen_top + l.screen_height;
  };
  const Box* best = nullptr;
  std::size_t best_overlaps = std::numeric_limits<std::size_t>::max();
  for (const Box& place : places) {
    std::size_t overlaps = on_screen(place) ? 0 : 1;
    for (const Box& t : taken) overlaps += place.Overlaps(t) ? 1u : 0u;
    if (overlaps < best_overlaps) {
      best = &place;
      best_overlaps = overlaps;
      if (overlaps == 0) break;
    }
  }
  return *best;
}

double ScanTimeFraction(const Scanpath& s, double ms) {
  const double span = s.end_ms - s.start_ms;
  return span > 0 ? std::clamp((ms - s.start_ms) / span, 0.0, 1.0) : 0;
}

bool DrawScreen(Canvas& c, const Scanpath& s, const PlotLayout& l, const PlotOptions& o,
                std::string& error) {
  c.FillRect(l.screen_left, l.screen_top, l.screen_width, l.screen_height, kScreen);
  if (o.background &&
      !c.Picture(l.screen_left, l.screen_top, l.screen_width, l.screen_height, *o.background)) {
    error = "cannot decode the background image " + o.background_name;
    return false;
  }
  const Raster heat = Heatmap(s, l, o.heat_sigma_px, c.RasterCell(), o.background.has_value());
  if (heat.width > 0)
    c.Image(l.screen_left, l.screen_top, l.screen_width, l.screen_height, heat, 1);

  const std::vector<Fixation>& fx = s.fixations;
  for (std::size_t i = 1; i < fx.size(); ++i) {
    const Point segment[] = {{l.ImageX(fx[i - 1].x), l.ImageY(fx[i - 1].y)},
                             {l.ImageX(fx[i].x), l.ImageY(fx[i].y)}};
    c.Polyline(segment, kHalo, 3.5, 0.5);
    const double when = ScanTimeFraction(s, (fx[i - 1].end_ms + fx[i].start_ms) / 2);
    c.Polyline(segment, Mix(kScanStart, kScanEnd, when), 1.5, 1);
  }
  for (std::size_t i = 0; i < fx.size(); ++i) {
    const Fixation& f = fx[i];
    const double r = FixationRadius(f, l.scale);
    const bool first = i == 0, last = i + 1 == fx.size();
    c.Disc(l.ImageX(f.x), l.ImageY(f.y), r, kFixation, 0.6, kFixationEdge, 0.7, 1.5);
    if (first || last) {
      c.Disc(l.ImageX(f.x), l.ImageY(f.y), r + 2.5, kFixation, 0, last ? kScanEnd : kScanStart, 1,
             3);
    }
  }
  const std::size_t every = (fx.size() + kMostNumbers - 1) / kMostNumbers;
  std::vector<Box> taken;
  for (std::size_t i = 0; i < fx.size(); ++i) {
    const bool first = i == 0, last = i + 1 == fx.size();
    if (!first && !last && (i + 1) % every != 0) continue;
    std::string label = std::to_string(i + 1);
    if (first) label += " start";
    if (last && !first) label += " end";
    const Box box =
        PlaceLabel(l, l.ImageX(fx[i].x), l.ImageY(fx[i].y), FixationRadius(fx[i], l.scale),
                   c.TextWidth(label, kSmallFont), taken);
    taken.push_back(box);
    c.Text(box.left, box.bottom, label, kSmallFont, kText, TextAnchor::Start, &kHalo);
  }

  if (s.on_screen.empty()) {
    const bool windowed = s.start_ms > 0 || std::isfinite(o.analysis.to_ms);
    const std::string words = s.gaze_points > 0 ? "no gaze points on the screen"
                              : windowed        ? "no gaze points in this time window"
                                                : "no gaze points in this recording";
    c.Text(l.screen_left + l.screen_width / 2, l.screen_top + l.screen_height / 2, words,
           2 * kFontSize, kText, TextAnchor::Middle);
  }
  c.StrokeRect(l.screen_left + 0.5, l.screen_top + 0.5, l.screen_width - 1, l.screen_height - 1,
               kScreenEdge, 1);

  // Pixel axes: x below the screen, y to its left, from the top-left corner.
  const double bottom = l.screen_top + l.screen_height;
  const double x_step = NiceStep(s.screen.width, 8);
  for (const double v : Ticks(0, s.screen.width, x_step)) {
    const double x = l.ImageX(v);
    const Point tick[] = {{x, bottom}, {x, bottom + 4}};
    c.Polyline(tick, kTick, 1);
    c.Text(x, bottom + 15, TickLabel(v, x_step), kSmallFont, kDimText, TextAnchor::Middle);
  }
  c.Text(l.screen_left - 16, bottom + 15, "px", kSmallFont, kDimText, TextAnchor::End);
  for (const double v : Ticks(0, s.screen.height, NiceStep(s.screen.height, 6))) {
    const double y = l.ImageY(v);
    const Point tick[] = {{l.screen_left - 4, y}, {l.screen_left, y}};
    c.Polyline(tick, kTick, 1);
    c.Text(l.screen_left - 6, y + 4, TickLabel(v, 1), kSmallFont, kDimText, TextAnchor::End);
  }
  return true;
}

void DrawTimePanels(Canvas& c, const Scanpath& s, const PlotLayout& l, const PlotOptions& o) {
  const TimeAxis axis{l.screen_left, l.screen_width, s.start_ms, s.end_ms};
  const double time_step = NiceStep((s.end_ms - s.start_ms) / 1000, 8);
  const std::vector<double> ticks = Ticks(s.start_ms / 1000, s.end_ms / 1000, time_step);

  // x and y over time; a gap breaks the lines, so nothing is drawn where no
  // gaze came.
  c.FillRect(l.screen_left, l.panel_top, l.screen_width, l.panel_height, kScreen);
  for (const double t : ticks) {
    const Point grid[] = {{axis.At(t * 1000), l.panel_top},
                          {axis.At(t * 1000), l.panel_top + l.panel_height}};
    c.Polyline(grid, kGrid, 1);
  }
  const double most = std::max(s.screen.width, s.screen.height);
  const double value_step = NiceStep(most, 4);
  const auto value_y = [&](double v) {
    return l.panel_top + l.panel_height - l.panel_height * std::clamp(v / most, 0.0, 1.0);
  };
  for (const double v : Ticks(0, most, value_step)) {
    const Point tick[] = {{l.screen_left - 4, value_y(v)}, {l.screen_left, value_y(v)}};
    c.Polyline(tick, kTick, 1);
    c.Text(l.screen_left - 6, value_y(v) + 4, TickLabel(v, 1), kSmallFont, kDimText,
           TextAnchor::End);
  }
  for (const bool is_x : {true, false}) {
    std::vector<Point> line;
    const auto flush = [&] {
      c.Polyline(line, is_x ? kSeriesX : kSeriesY, 1.2);
      line.clear();
    };
    double previous_ms = -std::numeric_limits<double>::infinity();
    for (const GazeSample& p : s.on_screen) {
      if (p.time_ms - previous_ms > o.analysis.gap_ms) flush();
      line.push_back({axis.At(p.time_ms), value_y(is_x ? p.x : p.y)});
      previous_ms = p.time_ms;
    }
    flush();
  }
  c.StrokeRect(l.screen_left + 0.5, l.panel_top + 0.5, l.screen_width - 1, l.panel_height - 1,
               kScreenEdge, 1);

  // At least a pixel wide, so a short gap still shows on a long recording.
  const auto mark = [&](const Interval& i, const Rgb& colour, double top, double height) {
    c.FillRect(axis.At(i.start_ms), top, std::max(1.0, axis.At(i.end_ms) - axis.At(i.start_ms)),
               height, colour);
  };
  c.FillRect(l.screen_left, l.timeline_top, l.screen_width, l.timeline_height, kPresent);
  for (const Interval& a : s.away) mark(a, kAway, l.timeline_top, l.timeline_height);
  for (const Interval& g : s.gaps)
    mark(g, kGap, l.timeline_top + l.timeline_height / 4, l.timeline_height / 2);
  c.FillRect(l.screen_left, l.tracking_top, l.screen_width, l.timeline_height, kTracked);
  for (const Interval& lost : s.tracking_lost) mark(lost, kLost, l.tracking_top, l.timeline_height);
  c.Text(l.screen_left - 6, l.timeline_top + 12, "presence", kSmallFont, kDimText, TextAnchor::End);
  c.Text(l.screen_left - 6, l.tracking_top + 12, "tracking", kSmallFont, kDimText, TextAnchor::End);

  const double bottom = l.tracking_top + l.timeline_height;
  for (const double t : ticks) {
    const double x = axis.At(t * 1000);
    const Point tick[] = {{x, bottom}, {x, bottom + 4}};
    c.Polyline(tick, kTick, 1);
    c.Text(x, bottom + 15, TickLabel(t, time_step), kSmallFont, kDimText, TextAnchor::Middle);
  }
  // The units sit in the left margin, where no tick label reaches.
  c.Text(l.screen_left - 16, bottom + 15, "time, s", kSmallFont, kDimText, TextAnchor::End);
}

void DrawLegend(Canvas& c, const Scanpath& s, const PlotLayout& l, const PlotOptions& o) {
  double y = l.legend_top + kLineHeight;
  const double x = kMargin;
  const std::string title = o.title.empty() ? "recording" : o.title;
  const bool windowed = s.start_ms > 0 || std::isfinite(o.analysis.to_ms);
  c.Text(x, y,
         title + ": " + Seconds(s.end_ms - s.start_ms) +
             (windowed ? " shown, " + Format("%.3f", s.start_ms / 1000) + " s to " +
                             Format("%.3f s", s.end_ms / 1000) + " of the recording"
                       : " recorded") +
             ", screen " + std::to_string(s.screen.width) + "x" + std::to_string(s.screen.height),
         kFontSize, kText);
  y += kLineHeight;
  double gap_ms = 0;
  for (const Interval& g : s.gaps) gap_ms += g.end_ms - g.start_ms;
  std::string counts = Count(s.gaze_points, "gaze point", "gaze points");
  if (s.off_screen > 0) counts += " (" + std::to_string(s.off_screen) + " off screen, left out)";
  counts += ", " + Count(s.fixations.size(), "fixation", "fixations") + ", " +
            Count(s.gaps.size(), "gap", "gaps") + " (" + Seconds(gap_ms) + "), away " +
            Seconds(s.away_ms) + ", tracking lost " + Seconds(s.tracking_lost_ms);
  if (s.bad_rows > 0) counts += ", " + Count(s.bad_rows, "bad row", "bad rows") + " skipped";
  c.Text(x, y, counts, kFontSize, kText);
  y += kLineHeight;
  const FixationParams& f = o.analysis.fixation;
  c.Text(x, y,
         "white discs: fixations (I-DT: dispersion at most " +
             Format("%g px", f.max_dispersion_px) + " for at least " +
             Format("%g ms", f.min_duration_ms) + "), area by duration, numbered in order",
         kFontSize, kText);
  // The key to the discs' sizes, drawn as the fixations are.
  const double key_height = DiscKeyHeight(l.scale);
  const double key_middle = y + key_height / 2 + 2;
  const std::string key = "disc sizes:";
  c.Text(x, key_middle + 4, key, kFontSize, kText);
  double kx = x + c.TextWidth(key, kFontSize) + 10;
  for (const double ms : kKeyDurationsMs) {
    const double r = DiscRadius(ms, l.scale);
    c.Disc(kx + r, key_middle, r, kFixation, 0.6, kFixationEdge, 0.7, 1.5);
    const std::string words = ms < 1000 ? Format("%g ms", ms) : Format("%g s", ms / 1000);
    c.Text(kx + 2 * r + 6, key_middle + 4, words, kFontSize, kText);
    kx += 2 * r + 6 + c.TextWidth(words, kFontSize) + 18;
  }
  y += key_height + kLineHeight;
  const std::string scan = "scanpath by time: start";
  c.Text(x, y, scan, kFontSize, kText);
  const double ramp_left = x + c.TextWidth(scan, kFontSize) + 8;
  HorizontalRamp(c, ramp_left, y, 120, [](double v) { return Mix(kScanStart, kScanEnd, v); });
  c.Text(ramp_left + 128, y, "end (the first and last fixations ringed in these colours)",
         kFontSize, kText);
  y += kLineHeight;
  double sx = Swatch(c, x, y, kPresent, "present");
  sx = Swatch(c, sx, y, kAway, "away (UN to UP)");
  Swatch(c, sx, y, kGap,
         "gap: no gaze point for over " + Format("%g ms", o.analysis.gap_ms) +
             " while present and tracked");
  y += kLineHeight;
  sx = Swatch(c, x, y, kTracked, "tracked");
  sx = Swatch(c, sx, y, kLost, "tracking lost (GN to GT)");
  sx = Swatch(c, sx, y, kSeriesX, "x over time");
  Swatch(c, sx, y, kSeriesY, "y over time (px)");
  y += kLineHeight;
  const std::string low = "gaze density: low";
  c.Text(x, y, low, kFontSize, kText);
  const double heat_left = x + c.TextWidth(low, kFontSize) + 8;
  HorizontalRamp(c, heat_left, y, 160, RampColour);
  c.Text(heat_left + 168, y, "high (Gaussian, sigma " + Format("%g px)", o.heat_sigma_px),
         kFontSize, kText);
  y += kLineHeight;
  std::string axes = "axes: screen pixels from the top left; seconds since the connection";
  if (o.background) axes += "; under the gaze: " + o.background_name;
  c.Text(x, y, axes, kFontSize, kText);
}

bool WriteFile(const std::string& path, const std::string& bytes, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) {
    error = std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}

}  // namespace

PlotLayout LayoutFor(ScreenSize screen, int drawn_width) {
  PlotLayout l;
  const double w = std::max(1, screen.width);
  const double h = std::max(1, screen.height);
  const double most = std::max(1, drawn_width);
  l.scale = std::min(most / w, 0.75 * most / h);
  l.screen_left = kAxisLeft;
  l.screen_top = kMargin;
  l.screen_width = std::max(1.0, std::round(w * l.scale));
  l.screen_height = std::max(1.0, std::round(h * l.scale));
  l.panel_top = l.screen_top + l.screen_height + 30;
  l.panel_height = kPanelHeight;
  l.timeline_top = l.panel_top + l.panel_height + 8;
  l.timeline_height = kStripHeight;
  l.tracking_top = l.timeline_top + l.timeline_height + 4;
  l.legend_top = l.tracking_top + l.timeline_height + 20;
  l.width = static_cast<int>(
      std::max(kMinPictureWidth, std::ceil(l.screen_left + l.screen_width + kRightMargin)));
  l.height = static_cast<int>(l.legend_top + kLineHeight * kLegendLines + DiscKeyHeight(l.scale) +
                              kMargin);
  return l;
}

bool DrawPlot(Canvas& canvas, const Scanpath& scanpath, const PlotOptions& options,
              std::string& error) {
  const PlotLayout layout = LayoutFor(scanpath.screen, options.drawn_width);
  canvas.FillRect(0, 0, layout.width, layout.height, kPage);
  if (!DrawScreen(canvas, scanpath, layout, options, error)) return false;
  DrawTimePanels(canvas, scanpath, layout, options);
  DrawLegend(canvas, scanpath, layout, options);
  return true;
}

bool WritePlot(const Scanpath& scanpath, const PlotOptions& options, ImageFormat format,
               const std::string& path, std::string& error) {
  const PlotLayout layout = LayoutFor(scanpath.screen, options.drawn_width);
  if (format == ImageFormat::Png) {
    return WritePng(
        layout.width, layout.height,
        [&](Canvas& canvas, std::string& why) { return DrawPlot(canvas, scanpath, options, why); },
        path, error);
  }
  SvgCanvas svg(layout.width, layout.height);
  if (!DrawPlot(svg, scanpath, options, error)) return false;
  return WriteFile(path, svg.Document(), error);
}

}  // namespace gazerelay_client
