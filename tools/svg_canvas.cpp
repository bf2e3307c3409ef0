#include "svg_canvas.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace gazerelay_client {

namespace {

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  std::string s = text;
  // Trailing zeros only make the file bigger.
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

std::string Percent(double v) {
  return Number(std::round(std::clamp(v, 0.0, 1.0) * 1000) / 10) + "%";
}

// The same spelling cairo's SVG surface uses.
std::string Colour(const Rgb& c) {
  return "rgb(" + Percent(c.r) + "," + Percent(c.g) + "," + Percent(c.b) + ")";
}

std::string Opacity(const char* attribute, double alpha) {
  if (alpha >= 1) return "";
  return std::string(" ") + attribute + "=\"" + Number(std::clamp(alpha, 0.0, 1.0)) + "\"";
}

std::uint32_t Crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (const char b : bytes) c = table[(c ^ static_cast<std::uint8_t>(b)) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

void PutBigEndian(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xff));
}

void PutChunk(std::string& out, const char* type, std::string_view data) {
  PutBigEndian(out, static_cast<std::uint32_t>(data.size()));
  std::string typed = type;
  typed.append(data);
  out.append(typed);
  PutBigEndian(out, Crc32(typed));
}

}  // namespace

std::string XmlText(std::string_view text) {
  std::string out;
  for (const char c : PrintableUtf8(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k)
      v = v << 8 | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k)
      out.push_back(k <= n ? kDigits[v >> (18 - 6 * k) & 0x3f] : '=');
  }
  return out;
}

std::string EncodePng(const Raster& raster) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  PutBigEndian(header, static_cast<std::uint32_t>(raster.width));
  PutBigEndian(header, static_cast<std::uint32_t>(raster.height));
  header +=
      std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  PutChunk(png, "IHDR", header);

  std::string scanlines;
  const std::size_t row_bytes = static_cast<std::size_t>(raster.width) * 4;
  for (int y = 0; y < raster.height; ++y) {
    scanlines.push_back('\0');  // the row's filter: none
    scanlines.append(
        reinterpret_cast<const char*>(raster.rgba.data()) + static_cast<std::size_t>(y) * row_bytes,
        row_bytes);
  }
  // A zlib stream of stored blocks: no compressor needed, and the viewer's
  // inflater reads it like any other.
  std::string zlib = "\x78\x01";
  constexpr std::size_t kBlock = 65535;
  for (std::size_t at = 0; at < scanlines.size() || at == 0; at += kBlock) {
    const std::size_t n = std::min(kBlock, scanlines.size() - at);
    const bool last = at + n >= scanlines.size();
    zlib.push_back(last ? '\x01' : '\x00');
    zlib.push_back(static_cast<char>(n & 0xff));
    zlib.push_back(static_cast<char>(n >> 8));
    zlib.push_back(static_cast<char>(~n & 0xff));
    zlib.push_back(static_cast<char>(~n >> 8 & 0xff));
    zlib.append(scanlines, at, n);
    if (last) break;
  }
  std::uint32_t a = 1, b = 0;
  for (const char c : scanlines) {
    a = (a + static_cast<std::uint8_t>(c)) % 65521;
    b = (b + a) % 65521;
  }
  PutBigEndian(zlib, b << 16 | a);
  PutChunk(png, "IDAT", zlib);
  PutChunk(png, "IEND", "");
  return png;
}

SvgCanvas::SvgCanvas(int width, int height) : width_(width), height_(height) {}

void SvgCanvas::FillRect(double x, double y, double w, double h, const Rgb& colour, double alpha) {
  body_ += "<rect x=\"" + Number(x) + "\" y=\"" + Number(y) + "\" width=\"" + Number(w) +
           "\" height=\"" + Number(h) + "\" fill=\"" + Colour(colour) + "\"" +
           Opacity("fill-opacity", alpha) + "/>\n";
}

void SvgCanvas::StrokeRect(double x, double y, double w, double h, const Rgb& colour,
                           double line_width) {
  body_ += "<rect x=\"" + Number(x) + "\" y=\"" + Number(y) + "\" width=\"" + Number(w) +
           "\" height=\"" + Number(h) + "\" fill=\"none\" stroke=\"" + Colour(colour) +
           "\" stroke-width=\"" + Number(line_width) + "\"/>\n";
}

void SvgCanvas::Polyline(std::span<const Point> points, const Rgb& colour, double line_width,
                         double alpha) {
  if (points.size() < 2) return;
  body_ += "<polyline fill=\"none\" stroke=\"" + Colour(colour) + "\" stroke-width=\"" +
           Number(line_width) + "\" stroke-linejoin=\"round\"" + Opacity("stroke-opacity", alpha) +
           " points=\"";
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0) body_ += ' ';
    body_ += Number(points[i].x) + "," + Number(points[i].y);
  }
  body_ += "\"/>\n";
}

void SvgCanvas::Disc(double cx, double cy, double radius, const Rgb& fill, double fill_alpha,
                     const Rgb& edge, double edge_alpha, double edge_width) {
  body_ += "<circle cx=\"" + Number(cx) + "\" cy=\"" + Number(cy) + "\" r=\"" + Number(radius) +
           "\" fill=\"" +
           (fill_alpha > 0 ? Colour(fill) + "\"" + Opacity("fill-opacity", fill_alpha) : "none\"") +
           " stroke=\"" + Colour(edge) + "\"" + Opacity("stroke-opacity", edge_alpha) +
           " stroke-width=\"" + Number(edge_width) + "\"/>\n";
}

void SvgCanvas::Text(double x, double y, std::string_view utf8, double size, const Rgb& colour,
                     TextAnchor anchor, const Rgb* halo) {
  body_ += "<text x=\"" + Number(x) + "\" y=\"" + Number(y) + "\" font-size=\"" + Number(size) +
           "\" fill=\"" + Colour(colour) + "\"";
  if (anchor == TextAnchor::Middle) body_ += " text-anchor=\"middle\"";
  if (anchor == TextAnchor::End) body_ += " text-anchor=\"end\"";
  if (halo != nullptr) {
    body_ += " stroke=\"" + Colour(*halo) +
             "\" stroke-width=\"3\" stroke-linejoin=\"round\" paint-order=\"stroke\"";
  }
  body_ += ">" + XmlText(utf8) + "</text>\n";
}

double SvgCanvas::TextWidth(std::string_view utf8, double size) {
  std::size_t characters = 0;
  for (const char c : utf8) characters += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return 0.53 * size * static_cast<double>(characters);
}

void SvgCanvas::Image(double x, double y, double w, double h, const Raster& raster, double alpha) {
  body_ += "<image x=\"" + Number(x) + "\" y=\"" + Number(y) + "\" width=\"" + Number(w) +
           "\" height=\"" + Number(h) + "\" preserveAspectRatio=\"none\"" +
           Opacity("opacity", alpha) + " xlink:href=\"data:image/png;base64," +
           Base64(EncodePng(raster)) + "\"/>\n";
}

bool SvgCanvas::Picture(double x, double y, double w, double h, const PngFile& png) {
  body_ += "<image x=\"" + Number(x) + "\" y=\"" + Number(y) + "\" width=\"" + Number(w) +
           "\" height=\"" + Number(h) + "\" preserveAspectRatio=\"none\" xlink:href=\"" +
           "data:image/png;base64," + Base64(png.bytes) + "\"/>\n";
  return true;
}

std::string SvgCanvas::Document() const {
  const std::string w = std::to_string(width_), h = std::to_string(height_);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" "
         "xmlns:xlink=\"http://www.w3.org/1999/xlink\" version=\"1.1\" width=\"" +
         w + "px\" height=\"" + h + "px\" viewBox=\"0 0 " + w + " " + h +
         "\" font-family=\"DejaVu Sans, Verdana, sans-serif\">\n" + body_ + "</svg>\n";
}

}  // namespace gazerelay_client
