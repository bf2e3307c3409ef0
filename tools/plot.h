#pragma once
// The picture of a recording, one drawing for two back ends (canvas.h):
// the screen's rectangle with pixel axes, optionally the stimulus under it,
// the gaze as a heatmap, the fixations over it as white discs (area growing
// with duration) numbered in time order and joined by a line coloured from
// the start's colour to the end's; below it a panel of x and y over time,
// the presence strip (present green, away grey, gaps orange) and the
// tracking strip (tracking lost red) on one axis of seconds, and a legend
// with the counts and the methods' parameters.
//
// The heatmap is the density of the on-screen gaze points smoothed with a
// Gaussian; its colour runs from dark blue where there is little through
// green and yellow to red at the densest point, and the screen's dark
// background (or the stimulus) shows where there is none.

#include <optional>
#include <string>

#include "canvas.h"
#include "png_picture.h"
#include "scanpath.h"

namespace gazerelay_client {

enum class ImageFormat { Png, Svg };

inline constexpr int kDrawnWidth = 960;

struct PlotOptions {
  AnalysisParams analysis;        // what the scanpath was made with, for the legend
  double heat_sigma_px = 40;      // the smoothing's standard deviation, in screen pixels
  int drawn_width = kDrawnWidth;  // see LayoutFor
  std::string title;              // the legend's first words, usually the CSV's name
  // Drawn stretched over the screen's rectangle: a screenshot of that screen.
  std::optional<PngFile> background;
  std::string background_name;  // for the legend
};

// Where things are in the picture, in its pixels.
struct PlotLayout {
  double scale = 1;  // picture pixels per screen pixel
  double screen_left = 0;
  double screen_top = 0;
  double screen_width = 0;
  double screen_height = 0;
  double panel_top = 0;  // x and y over time
  double panel_height = 0;
  double timeline_top = 0;  // presence
  double timeline_height = 0;
  double tracking_top = 0;
  double legend_top = 0;
  int width = 0;
  int height = 0;

  double ImageX(double screen_x) const { return screen_left + screen_x * scale; }
  double ImageY(double screen_y) const { return screen_top + screen_y * scale; }
};

// The screen is drawn at most `drawn_width` picture pixels wide and three
// quarters of that high, keeping its shape; the picture is at least 800
// pixels wide, for the legend. PNG and SVG have the same size.
PlotLayout LayoutFor(ScreenSize screen, int drawn_width = kDrawnWidth);

// Draws the picture onto `canvas`, laid out by LayoutFor. False, with
// `error` saying why, when the background cannot be decoded.
bool DrawPlot(Canvas& canvas, const Scanpath& scanpath, const PlotOptions& options,
              std::string& error);

// Draws `scanpath` into the file at `path`. A scanpath without gaze points
// gives the same picture with "no gaze points" written across the screen.
// False, with `error` saying why, when the file cannot be made or written,
// the background cannot be decoded, or the build has no PNG.
bool WritePlot(const Scanpath& scanpath, const PlotOptions& options, ImageFormat format,
               const std::string& path, std::string& error);

}  // namespace gazerelay_client
