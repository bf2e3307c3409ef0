// The PNG back end: a Canvas over a cairo image surface.

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>

#include "png_picture.h"

namespace gazerelay_client {

namespace {

using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using ContextPtr = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

std::uint32_t Channel(double value) {
  return static_cast<std::uint32_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255));
}

class CairoCanvas final : public Canvas {
 public:
  explicit CairoCanvas(cairo_t* cr) : cr_(cr) {
    cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  }

  void FillRect(double x, double y, double w, double h, const Rgb& colour, double alpha) override {
    Colour(colour, alpha);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_fill(cr_);
  }

  void StrokeRect(double x, double y, double w, double h, const Rgb& colour,
                  double line_width) override {
    Colour(colour, 1);
    cairo_set_line_width(cr_, line_width);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_stroke(cr_);
  }

  void Polyline(std::span<const Point> points, const Rgb& colour, double line_width,
                double alpha) override {
    if (points.size() < 2) return;
    Colour(colour, alpha);
    cairo_set_line_width(cr_, line_width);
    cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr_, points[0].x, points[0].y);
    for (const Point& p : points.subspan(1)) cairo_line_to(cr_, p.x, p.y);
    cairo_stroke(cr_);
  }

  void Disc(double cx, double cy, double radius, const Rgb& fill, double fill_alpha,
            const Rgb& edge, double edge_alpha, double edge_width) override {
    cairo_new_sub_path(cr_);
    cairo_arc(cr_, cx, cy, radius, 0, 2 * std::numbers::pi);
    if (fill_alpha > 0) {
      Colour(fill, fill_alpha);
      cairo_fill_preserve(cr_);
    }
    Colour(edge, edge_alpha);
    cairo_set_line_width(cr_, edge_width);
    cairo_stroke(cr_);
  }

  void Text(double x, double y, std::string_view utf8, double size, const Rgb& colour,
            TextAnchor anchor, const Rgb* halo) override {
    const std::string text = PrintableUtf8(utf8);
    cairo_set_font_size(cr_, size);
    if (anchor != TextAnchor::Start) {
      const double w = TextWidth(text, size);
      x -= anchor == TextAnchor::Middle ? w / 2 : w;
    }
    cairo_move_to(cr_, x, y);
    if (halo != nullptr) {
      cairo_text_path(cr_, text.c_str());
      Colour(*halo, 1);
      cairo_set_line_width(cr_, 3);
      cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
      cairo_stroke_preserve(cr_);
      Colour(colour, 1);
      cairo_fill(cr_);
      return;
    }
    Colour(colour, 1);
    cairo_show_text(cr_, text.c_str());
  }

  double TextWidth(std::string_view utf8, double size) override {
    const std::string text = PrintableUtf8(utf8);
    cairo_set_font_size(cr_, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr_, text.c_str(), &e);
    return e.x_advance;
  }

  void Image(double x, double y, double w, double h, const Raster& raster, double alpha) override {
    if (raster.width <= 0 || raster.height <= 0) return;
    SurfacePtr image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, raster.width, raster.height),
                     cairo_surface_destroy);
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return;
    cairo_surface_flush(image.get());
    unsigned char* data = cairo_image_surface_get_data(image.get());
    const int stride = cairo_image_surface_get_stride(image.get());
    for (int row = 0; row < raster.height; ++row) {
      auto* out =
          reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
      const std::uint8_t* in = raster.rgba.data() + static_cast<std::size_t>(row) *
                                                        static_cast<std::size_t>(raster.width) * 4;
      for (int col = 0; col < raster.width; ++col, in += 4) {
        const double a = in[3] / 255.0;
        // ARGB32 is premultiplied by alpha.
        out[col] = Channel(a) << 24 | Channel(in[0] / 255.0 * a) << 16 |
                   Channel(in[1] / 255.0 * a) << 8 | Channel(in[2] / 255.0 * a);
      }
    }
    cairo_surface_mark_dirty(image.get());
    Paint(image.get(), x, y, w, h, alpha);
  }

  bool Picture(double x, double y, double w, double h, const PngFile& png) override {
    struct Reader {
      std::string_view rest;
    } reader{png.bytes};
    const auto read = [](void* closure, unsigned char* out, unsigned int length) {
      auto* r = static_cast<Reader*>(closure);
      if (r->rest.size() < length) return CAIRO_STATUS_READ_ERROR;
      std::memcpy(out, r->rest.data(), length);
      r->rest.remove_prefix(length);
      return CAIRO_STATUS_SUCCESS;
    };
    SurfacePtr image(cairo_image_surface_create_from_png_stream(read, &reader),
                     cairo_surface_destroy);
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return false;
    Paint(image.get(), x, y, w, h, 1);
    return true;
  }

  int RasterCell() const override { return 1; }

 private:
  void Colour(const Rgb& c, double alpha) { cairo_set_source_rgba(cr_, c.r, c.g, c.b, alpha); }

  void Paint(cairo_surface_t* image, double x, double y, double w, double h, double alpha) {
    const int iw = cairo_image_surface_get_width(image);
    const int ih = cairo_image_surface_get_height(image);
    cairo_save(cr_);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_clip(cr_);
    cairo_translate(cr_, x, y);
    cairo_scale(cr_, w / iw, h / ih);
    cairo_set_source_surface(cr_, image, 0, 0);
    // Padding keeps a scaled image's edges from fading into the page.
    cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
    cairo_paint_with_alpha(cr_, alpha);
    cairo_restore(cr_);
  }

  cairo_t* cr_;
};

}  // namespace

bool CanWritePng() { return true; }

bool WritePng(int width, int height, const std::function<bool(Canvas&, std::string&)>& draw,
              const std::string& path, std::string& error) {
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height),
                     cairo_surface_destroy);
  if (const cairo_status_t status = cairo_surface_status(surface.get());
      status != CAIRO_STATUS_SUCCESS) {
    error = cairo_status_to_string(status);
    return false;
  }
  {
    const ContextPtr cr(cairo_create(surface.get()), cairo_destroy);
    CairoCanvas canvas(cr.get());
    if (!draw(canvas, error)) return false;
    if (const cairo_status_t status = cairo_status(cr.get()); status != CAIRO_STATUS_SUCCESS) {
      error = cairo_status_to_string(status);
      return false;
    }
  }
  if (const cairo_status_t status = cairo_surface_write_to_png(surface.get(), path.c_str());
      status != CAIRO_STATUS_SUCCESS) {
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
