#pragma once
// The picture of a recording, drawn with cairo into a PNG or an SVG file:
// the screen's rectangle with the gaze as a heatmap, the fixations over it
// as white discs (area growing with duration) joined in time order by grey
// lines, a timeline strip below (present green, away grey, gaps orange) and
// a legend with the recording's counts and the methods' parameters.
//
// The heatmap is the density of the on-screen gaze points smoothed with a
// Gaussian; its colour runs from dark blue where there is little through
// green and yellow to red at the densest point, and the screen's dark
// background shows where there is none.

#include <string>

#include "scanpath.h"

namespace gazerelay_client {

enum class ImageFormat { Png, Svg };

inline constexpr int kDrawnWidth = 960;

struct PlotOptions {
  AnalysisParams analysis;        // what the scanpath was made with, for the legend
  double heat_sigma_px = 40;      // the smoothing's standard deviation, in screen pixels
  int drawn_width = kDrawnWidth;  // see LayoutFor
  std::string title;              // the legend's first words, usually the CSV's name
};

// Where things are in the picture, in its pixels.
struct PlotLayout {
  double scale = 1;  // picture pixels per screen pixel
  double screen_left = 0;
  double screen_top = 0;
  double screen_width = 0;
  double screen_height = 0;
  double timeline_top = 0;
  double timeline_height = 0;
  int width = 0;
  int height = 0;

  double ImageX(double screen_x) const { return screen_left + screen_x * scale; }
  double ImageY(double screen_y) const { return screen_top + screen_y * scale; }
};

// The screen is drawn at most `drawn_width` picture pixels wide and three
// quarters of that high, keeping its shape; the picture is at least 760
// pixels wide, for the legend.
PlotLayout LayoutFor(ScreenSize screen, int drawn_width = kDrawnWidth);

// Draws `scanpath` into the file at `path`. A scanpath without gaze points
// gives the same picture with "no gaze points" written across the screen.
// False, with `error` saying why, when cairo cannot make or write the file.
bool WritePlot(const Scanpath& scanpath, const PlotOptions& options, ImageFormat format,
               const std::string& path, std::string& error);

// Frees the caches cairo and fontconfig keep for the whole process (fonts,
// patterns), so that a leak checker sees a clean exit. Call it only when no
// cairo object is alive, for example just before exiting; drawing afterwards
// builds them again.
void ReleaseDrawingCaches();

}  // namespace gazerelay_client
