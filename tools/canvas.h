#pragma once
// The few drawing operations the recording's picture is made of, so that one
// drawing serves two back ends: cairo for PNG (where the build has cairo) and
// our own SVG writer (everywhere, with text as text). Coordinates are the
// picture's pixels, y down; colours are straight (not premultiplied).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gazerelay_client {

struct Rgb {
  double r, g, b;
};

struct Point {
  double x, y;
};

// Pixels, row by row from the top, four bytes each: red, green, blue, alpha.
struct Raster {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// A PNG file's bytes, with the size its header gives.
struct PngFile {
  std::string bytes;
  int width = 0;
  int height = 0;
};

// Reads the width and height from a PNG's header; false when `bytes` do not
// start like a PNG (signature, then an IHDR chunk with a size above 0).
bool ReadPngSize(std::string_view bytes, int& width, int& height);

// `text` with each control character and each byte that is not part of a
// well-formed UTF-8 character XML allows replaced by '?': what both back ends
// can show (cairo refuses a whole string that is not UTF-8, and a file name
// need not be).
std::string PrintableUtf8(std::string_view text);

enum class TextAnchor { Start, Middle, End };

class Canvas {
 public:
  virtual ~Canvas() = default;

  virtual void FillRect(double x, double y, double w, double h, const Rgb& colour,
                        double alpha = 1) = 0;
  virtual void StrokeRect(double x, double y, double w, double h, const Rgb& colour,
                          double line_width) = 0;
  virtual void Polyline(std::span<const Point> points, const Rgb& colour, double line_width,
                        double alpha = 1) = 0;
  virtual void Disc(double cx, double cy, double radius, const Rgb& fill, double fill_alpha,
                    const Rgb& edge, double edge_alpha, double edge_width) = 0;
  // `y` is the baseline. A halo is a wider stroke of its colour under the
  // letters, so that a label stays readable on any part of the heatmap.
  virtual void Text(double x, double y, std::string_view utf8, double size, const Rgb& colour,
                    TextAnchor anchor = TextAnchor::Start, const Rgb* halo = nullptr) = 0;
  virtual double TextWidth(std::string_view utf8, double size) = 0;
  // Scaled to fill the rectangle; smoothed where the viewer scales it up.
  virtual void Image(double x, double y, double w, double h, const Raster& raster,
                     double alpha) = 0;
  // False when the back end cannot decode it.
  virtual bool Picture(double x, double y, double w, double h, const PngFile& png) = 0;
  // How many picture pixels one cell of a computed raster may cover: a vector
  // file keeps its size down with coarser smooth images.
  virtual int RasterCell() const = 0;
};

}  // namespace gazerelay_client
