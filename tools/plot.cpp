#include "plot.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numbers>
#include <vector>

namespace gazerelay_client {

namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb kPage{0.13, 0.13, 0.15};
constexpr Rgb kScreen{0.04, 0.04, 0.07};
constexpr Rgb kScreenEdge{0.45, 0.45, 0.5};
constexpr Rgb kText{0.88, 0.88, 0.9};
constexpr Rgb kPresent{0.22, 0.55, 0.28};
constexpr Rgb kAway{0.42, 0.42, 0.45};
constexpr Rgb kGap{0.95, 0.5, 0.1};
constexpr Rgb kScanpathLine{0.8, 0.8, 0.8};
// Pure white belongs to the fixations alone, so they stand out on every part
// of the ramp, and an SVG reader can tell them from the rest.
constexpr Rgb kFixation{1, 1, 1};
constexpr Rgb kFixationEdge{0, 0, 0};

constexpr double kMargin = 16;
constexpr double kTimelineGap = 12;
constexpr double kTimelineHeight = 16;
constexpr double kFontSize = 13;
constexpr double kLineHeight = 20;
constexpr int kLegendLines = 6;
constexpr double kMinPictureWidth = 760;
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

Rgb RampColour(double v) {
  v = std::clamp(v, 0.0, 1.0);
  for (std::size_t i = 1; i < kRamp.size(); ++i) {
    if (v <= kRamp[i].at) {
      const RampStop& a = kRamp[i - 1];
      const RampStop& b = kRamp[i];
      const double f = (v - a.at) / (b.at - a.at);
      return {a.colour.r + f * (b.colour.r - a.colour.r),
              a.colour.g + f * (b.colour.g - a.colour.g),
              a.colour.b + f * (b.colour.b - a.colour.b)};
    }
  }
  return kRamp.back().colour;
}

void SetColour(cairo_t* cr, const Rgb& c, double alpha = 1) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

std::uint32_t Channel(double value) {
  return static_cast<std::uint32_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255));
}

using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using ContextPtr = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// One pass of a Gaussian blur along rows (`stride` 1) or columns.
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

// The heatmap as an image the size of the drawn screen, or null when there is
// nothing to show.
SurfacePtr Heatmap(const Scanpath& s, const PlotLayout& layout, double sigma_px) {
  SurfacePtr none(nullptr, cairo_surface_destroy);
  if (s.on_screen.empty()) return none;
  const int width = std::max(1, static_cast<int>(std::lround(layout.screen_width)));
  const int height = std::max(1, static_cast<int>(std::lround(layout.screen_height)));
  std::vector<double> grid(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0);
  for (const GazeSample& p : s.on_screen) {
    const int x = std::clamp(static_cast<int>(p.x * layout.scale), 0, width - 1);
    const int y = std::clamp(static_cast<int>(p.y * layout.scale), 0, height - 1);
    grid[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
         static_cast<std::size_t>(x)] += 1;
  }
  const double sigma = std::max(0.5, sigma_px * layout.scale);
  Blur(grid, width, height, true, sigma);
  Blur(grid, width, height, false, sigma);
  const double peak = *std::max_element(grid.begin(), grid.end());
  if (!(peak > 0)) return none;

  SurfacePtr image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height),
                   cairo_surface_destroy);
  if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return none;
  cairo_surface_flush(image.get());
  unsigned char* data = cairo_image_surface_get_data(image.get());
  const int stride = cairo_image_surface_get_stride(image.get());
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      const std::size_t cell = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                               static_cast<std::size_t>(x);
      const double v = grid[cell] / peak;
      if (v < kHeatFloor) {
        row[x] = 0;
        continue;
      }
      const Rgb c = RampColour(v);
      const double a = 0.35 + 0.65 * v;
      // ARGB32 is premultiplied by alpha.
      row[x] = Channel(a) << 24 | Channel(c.r * a) << 16 | Channel(c.g * a) << 8 | Channel(c.b * a);
    }
  }
  cairo_surface_mark_dirty(image.get());
  return image;
}

// In screen pixels, so that a smaller picture keeps the same proportions.
double FixationRadius(const Fixation& f, double scale) {
  return scale * std::clamp(16 * std::sqrt(std::max(0.0, f.duration_ms()) / 100), 8.0, 120.0);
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

void Text(cairo_t* cr, double x, double y, const std::string& text) {
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, text.c_str());
}

double TextWidth(cairo_t* cr, const std::string& text) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, text.c_str(), &e);
  return e.x_advance;
}

// A coloured square and its words; returns where the next one goes.
double Swatch(cairo_t* cr, double x, double baseline, const Rgb& colour, const std::string& words) {
  SetColour(cr, colour);
  cairo_rectangle(cr, x, baseline - 10, 12, 10);
  cairo_fill(cr);
  SetColour(cr, kText);
  Text(cr, x + 17, baseline, words);
  return x + 17 + TextWidth(cr, words) + 18;
}

void DrawScreen(cairo_t* cr, const Scanpath& s, const PlotLayout& l, const PlotOptions& o) {
  SetColour(cr, kScreen);
  cairo_rectangle(cr, l.screen_left, l.screen_top, l.screen_width, l.screen_height);
  cairo_fill(cr);

  if (const SurfacePtr heat = Heatmap(s, l, o.heat_sigma_px)) {
    cairo_set_source_surface(cr, heat.get(), l.screen_left, l.screen_top);
    cairo_paint(cr);
  }

  if (s.fixations.size() > 1) {
    SetColour(cr, kScanpathLine, 0.9);
    cairo_set_line_width(cr, 1.5);
    cairo_move_to(cr, l.ImageX(s.fixations.front().x), l.ImageY(s.fixations.front().y));
    for (const Fixation& f : s.fixations) cairo_line_to(cr, l.ImageX(f.x), l.ImageY(f.y));
    cairo_stroke(cr);
  }
  for (const Fixation& f : s.fixations) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, l.ImageX(f.x), l.ImageY(f.y), FixationRadius(f, l.scale), 0,
              2 * std::numbers::pi);
    SetColour(cr, kFixation, 0.6);
    cairo_fill_preserve(cr);
    SetColour(cr, kFixationEdge, 0.7);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
  }

  if (s.on_screen.empty()) {
    const std::string words =
        s.gaze_points == 0 ? "no gaze points in this recording" : "no gaze points on the screen";
    cairo_set_font_size(cr, 2 * kFontSize);
    SetColour(cr, kText);
    Text(cr, l.screen_left + (l.screen_width - TextWidth(cr, words)) / 2,
         l.screen_top + l.screen_height / 2, words);
    cairo_set_font_size(cr, kFontSize);
  }
  SetColour(cr, kScreenEdge);
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, l.screen_left + 0.5, l.screen_top + 0.5, l.screen_width - 1,
                  l.screen_height - 1);
  cairo_stroke(cr);
}

void DrawTimeline(cairo_t* cr, const Scanpath& s, const PlotLayout& l) {
  const double left = l.screen_left;
  const double width = l.screen_width;
  const auto at = [&](double ms) {
    return s.end_ms > 0 ? left + width * std::clamp(ms / s.end_ms, 0.0, 1.0) : left;
  };
  SetColour(cr, kPresent);
  cairo_rectangle(cr, left, l.timeline_top, width, l.timeline_height);
  cairo_fill(cr);
  // At least a pixel wide, so a short gap still shows on a long recording.
  const auto mark = [&](const Interval& i, const Rgb& colour, double top, double height) {
    SetColour(cr, colour);
    cairo_rectangle(cr, at(i.start_ms), top, std::max(1.0, at(i.end_ms) - at(i.start_ms)), height);
    cairo_fill(cr);
  };
  for (const Interval& a : s.away) mark(a, kAway, l.timeline_top, l.timeline_height);
  for (const Interval& g : s.gaps)
    mark(g, kGap, l.timeline_top + l.timeline_height / 4, l.timeline_height / 2);
  SetColour(cr, kText);
  const double baseline = l.timeline_top + l.timeline_height + 14;
  Text(cr, left, baseline, "0 s");
  const std::string end = Seconds(s.end_ms);
  Text(cr, left + width - TextWidth(cr, end), baseline, end);
}

void DrawLegend(cairo_t* cr, const Scanpath& s, const PlotLayout& l, const PlotOptions& o) {
  double y = l.timeline_top + l.timeline_height + 14 + kLineHeight + 4;
  const double x = kMargin;
  SetColour(cr, kText);
  std::string title = o.title.empty() ? "recording" : o.title;
  Text(cr, x, y,
       title + ": " + Seconds(s.end_ms) + " recorded, screen " + std::to_string(s.screen.width) +
           "x" + std::to_string(s.screen.height));
  y += kLineHeight;
  double gap_ms = 0;
  for (const Interval& g : s.gaps) gap_ms += g.end_ms - g.start_ms;
  std::string counts = Count(s.gaze_points, "gaze point", "gaze points");
  if (s.off_screen > 0) counts += " (" + std::to_string(s.off_screen) + " off screen, left out)";
  counts += ", " + Count(s.fixations.size(), "fixation", "fixations") + ", " +
            Count(s.gaps.size(), "gap", "gaps") + " (" + Seconds(gap_ms) + "), away " +
            Seconds(s.away_ms);
  if (s.bad_rows > 0) counts += ", " + Count(s.bad_rows, "bad row", "bad rows") + " skipped";
  Text(cr, x, y, counts);
  y += kLineHeight;
  const FixationParams& f = o.analysis.fixation;
  Text(cr, x, y,
       "white discs: fixations (I-DT: dispersion at most " + Format("%g px", f.max_dispersion_px) +
           " for at least " + Format("%g ms", f.min_duration_ms) + "), area by duration");
  y += kLineHeight;
  Text(cr, x, y, "grey lines: the scanpath, joining the fixations in time order");
  y += kLineHeight;
  double sx = Swatch(cr, x, y, kPresent, "present");
  sx = Swatch(cr, sx, y, kAway, "away (UN to UP)");
  Swatch(cr, sx, y, kGap,
         "gap: no gaze point for over " + Format("%g ms", o.analysis.gap_ms) + " while present");
  y += kLineHeight;
  const std::string low = "gaze density: low";
  Text(cr, x, y, low);
  const double ramp_left = x + TextWidth(cr, low) + 8;
  constexpr double kRampWidth = 160;
  cairo_pattern_t* ramp = cairo_pattern_create_linear(ramp_left, 0, ramp_left + kRampWidth, 0);
  for (const RampStop& stop : kRamp)
    cairo_pattern_add_color_stop_rgb(ramp, stop.at, stop.colour.r, stop.colour.g, stop.colour.b);
  cairo_set_source(cr, ramp);
  cairo_rectangle(cr, ramp_left, y - 10, kRampWidth, 10);
  cairo_fill(cr);
  cairo_pattern_destroy(ramp);
  SetColour(cr, kText);
  Text(cr, ramp_left + kRampWidth + 8, y,
       "high (Gaussian, sigma " + Format("%g px)", o.heat_sigma_px));
}

void Draw(cairo_t* cr, const Scanpath& s, const PlotLayout& l, const PlotOptions& o) {
  SetColour(cr, kPage);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kFontSize);
  DrawScreen(cr, s, l, o);
  DrawTimeline(cr, s, l);
  DrawLegend(cr, s, l, o);
}

}  // namespace

PlotLayout LayoutFor(ScreenSize screen, int drawn_width) {
  PlotLayout l;
  const double w = std::max(1, screen.width);
  const double h = std::max(1, screen.height);
  const double most = std::max(1, drawn_width);
  l.scale = std::min(most / w, 0.75 * most / h);
  l.screen_left = kMargin;
  l.screen_top = kMargin;
  l.screen_width = std::max(1.0, std::round(w * l.scale));
  l.screen_height = std::max(1.0, std::round(h * l.scale));
  l.timeline_top = l.screen_top + l.screen_height + kTimelineGap;
  l.timeline_height = kTimelineHeight;
  const double legend_bottom =
      l.timeline_top + l.timeline_height + 14 + kLineHeight * kLegendLines + 4;
  l.width = static_cast<int>(std::max(kMinPictureWidth, l.screen_width + 2 * kMargin));
  l.height = static_cast<int>(legend_bottom + kMargin);
  return l;
}

bool WritePlot(const Scanpath& scanpath, const PlotOptions& options, ImageFormat format,
               const std::string& path, std::string& error) {
  const PlotLayout layout = LayoutFor(scanpath.screen, options.drawn_width);
  SurfacePtr surface(
      format == ImageFormat::Svg
          ? cairo_svg_surface_create(path.c_str(), layout.width, layout.height)
          : cairo_image_surface_create(CAIRO_FORMAT_RGB24, layout.width, layout.height),
      cairo_surface_destroy);
  if (const cairo_status_t status = cairo_surface_status(surface.get());
      status != CAIRO_STATUS_SUCCESS) {
    error = cairo_status_to_string(status);
    return false;
  }
  {
    const ContextPtr cr(cairo_create(surface.get()), cairo_destroy);
    Draw(cr.get(), scanpath, layout, options);
    if (const cairo_status_t status = cairo_status(cr.get()); status != CAIRO_STATUS_SUCCESS) {
      error = cairo_status_to_string(status);
      return false;
    }
  }
  cairo_status_t status = CAIRO_STATUS_SUCCESS;
  if (format == ImageFormat::Png) {
    status = cairo_surface_write_to_png(surface.get(), path.c_str());
  } else {
    // The SVG surface writes its file as it finishes.
    cairo_surface_finish(surface.get());
    status = cairo_surface_status(surface.get());
  }
  if (status != CAIRO_STATUS_SUCCESS) {
    error = cairo_status_to_string(status);
    return false;
  }
  return true;
}

void ReleaseDrawingCaches() {
  cairo_debug_reset_static_data();
  FcFini();
}

}  // namespace gazerelay_client
