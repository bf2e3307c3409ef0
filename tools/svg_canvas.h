#pragma once
// A Canvas that writes SVG 1.1 text: shapes as elements, words as <text>
// (selectable and searchable in a viewer), images embedded as PNG data, the
// document sized in pixels. No library: it builds on every system.

#include <string>

#include "canvas.h"

namespace gazerelay_client {

class SvgCanvas final : public Canvas {
 public:
  SvgCanvas(int width, int height);

  void FillRect(double x, double y, double w, double h, const Rgb& colour, double alpha) override;
  void StrokeRect(double x, double y, double w, double h, const Rgb& colour,
                  double line_width) override;
  void Polyline(std::span<const Point> points, const Rgb& colour, double line_width,
                double alpha) override;
  void Disc(double cx, double cy, double radius, const Rgb& fill, double fill_alpha,
            const Rgb& edge, double edge_alpha, double edge_width) override;
  void Text(double x, double y, std::string_view utf8, double size, const Rgb& colour,
            TextAnchor anchor, const Rgb* halo) override;
  // An estimate from the font's average advance: the viewer lays the text out.
  double TextWidth(std::string_view utf8, double size) override;
  void Image(double x, double y, double w, double h, const Raster& raster, double alpha) override;
  bool Picture(double x, double y, double w, double h, const PngFile& png) override;
  int RasterCell() const override { return 4; }

  // The whole document, closed.
  std::string Document() const;

 private:
  std::string body_;
  int width_;
  int height_;
};

// `text` made safe as XML character data or an attribute's value: made
// PrintableUtf8 and its markup characters escaped, so that a file name cannot
// break the document.
std::string XmlText(std::string_view text);

// A PNG of `raster` (8-bit RGBA, stored without compression).
std::string EncodePng(const Raster& raster);

std::string Base64(std::string_view bytes);

}  // namespace gazerelay_client
