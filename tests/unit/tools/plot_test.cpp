// The picture, read back: PNGs decoded with cairo and checked pixel by pixel
// where the recording says something should (or should not) be, and the SVG
// checked for one fixation shape per fixation.

#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "plot.h"
#include "recording.h"
#include "scanpath.h"
#include "support/temp_directory.h"
#include "svg_canvas.h"

namespace {

using namespace gazerelay_client;

struct Pixel {
  int r = 0, g = 0, b = 0;
};

// A decoded PNG, released with the fixture.
class Png {
 public:
  explicit Png(const std::string& path)
      : surface_(cairo_image_surface_create_from_png(path.c_str())) {}
  ~Png() { cairo_surface_destroy(surface_); }
  Png(const Png&) = delete;
  Png& operator=(const Png&) = delete;

  bool ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(surface_); }
  int height() const { return cairo_image_surface_get_height(surface_); }
  Pixel At(double x, double y) const {
    const int px = std::clamp(static_cast<int>(x), 0, width() - 1);
    const int py = std::clamp(static_cast<int>(y), 0, height() - 1);
    const unsigned char* row =
        cairo_image_surface_get_data(surface_) + py * cairo_image_surface_get_stride(surface_);
    const std::uint32_t v = reinterpret_cast<const std::uint32_t*>(row)[px];
    return {static_cast<int>(v >> 16 & 0xff), static_cast<int>(v >> 8 & 0xff),
            static_cast<int>(v & 0xff)};
  }

 private:
  cairo_surface_t* surface_;
};

::testing::AssertionResult Hot(const Pixel& p) {
  if (p.r >= 0xc0 && p.b < 0x40) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not hot: " << p.r << "," << p.g << "," << p.b;
}
::testing::AssertionResult Bare(const Pixel& p) {
  if (std::max({p.r, p.g, p.b}) < 0x30) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "not the bare screen: " << p.r << "," << p.g << "," << p.b;
}
// The fixations' white: no colour of the heat ramp has every channel this high.
::testing::AssertionResult Whitish(const Pixel& p) {
  if (std::min({p.r, p.g, p.b}) >= 0x90) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "not a fixation's white: " << p.r << "," << p.g << "," << p.b;
}

// Gaze held at each place in turn for `dwell_ms`, a sample every 10 ms, the
// user present throughout, then `tail` rows.
Recording Gaze(const std::vector<std::pair<double, double>>& places, double dwell_ms,
               const std::vector<std::pair<double, std::string>>& tail = {}) {
  Recording r;
  r.lines.push_back({0, ClassifyLine("UP")});
  double t = 10;
  for (const auto& [x, y] : places) {
    for (double end = t + dwell_ms; t <= end; t += 10) {
      r.lines.push_back({t, ClassifyLine("GP " + std::to_string(x) + " " + std::to_string(y))});
    }
  }
  for (const auto& [when, line] : tail) r.lines.push_back({when, ClassifyLine(line)});
  return r;
}

class PlotFiles : public ::testing::Test {
 protected:
  // Every picture of the test is gone by now; the next test starts afresh.
  void TearDown() override { ReleaseDrawingCaches(); }

  std::string Draw(const Recording& recording, const AnalysisParams& params, ImageFormat format,
                   const char* name, PlotOptions options = {}) {
    const std::string path = directory_.path() + "/" + name;
    options.analysis = params;
    options.title = name;
    std::string error;
    EXPECT_TRUE(WritePlot(Analyse(recording, params), options, format, path, error)) << error;
    return path;
  }

  testing_support::TempDirectory directory_{"gazerelay-plot-test"};
};

TEST_F(PlotFiles, HeatmapIsHotWhereTheGazeWasAndBareFarFromIt) {
  AnalysisParams no_fixations;
  no_fixations.fixation.min_duration_ms = 1e9;  // the heatmap alone
  const Png png(Draw(Gaze({{480, 270}}, 1000), no_fixations, ImageFormat::Png, "heat.png"));
  ASSERT_TRUE(png.ok());
  const PlotLayout l = LayoutFor(no_fixations.screen);
  EXPECT_EQ(png.width(), l.width);
  EXPECT_EQ(png.height(), l.height);
  EXPECT_TRUE(Hot(png.At(l.ImageX(480), l.ImageY(270))));
  // Cooler, but still heat, a smoothing's width away; bare far away.
  const Pixel near = png.At(l.ImageX(480 + 60), l.ImageY(270));
  EXPECT_LT(near.r, png.At(l.ImageX(480), l.ImageY(270)).r);
  EXPECT_FALSE(Bare(near));
  for (const auto& [x, y] :
       std::vector<std::pair<double, double>>{{1700, 900}, {100, 1000}, {1900, 20}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    EXPECT_TRUE(Bare(png.At(l.ImageX(x), l.ImageY(y))));
  }
}

TEST_F(PlotFiles, FixationsAreWhiteDiscsOnTheHeat) {
  const AnalysisParams params;
  const Recording r = Gaze({{400, 300}, {1400, 800}}, 400);
  ASSERT_EQ(Analyse(r, params).fixations.size(), 2u);
  const Png png(Draw(r, params, ImageFormat::Png, "fixations.png"));
  ASSERT_TRUE(png.ok());
  const PlotLayout l = LayoutFor(params.screen);
  EXPECT_TRUE(Whitish(png.At(l.ImageX(400), l.ImageY(300))));
  EXPECT_TRUE(Whitish(png.At(l.ImageX(1400), l.ImageY(800))));
  // Just beyond a disc's edge, off the line that joins them: heat, not white.
  const Pixel beside = png.At(l.ImageX(400), l.ImageY(300 + 60));
  EXPECT_FALSE(Whitish(beside));
  EXPECT_FALSE(Bare(beside));
  EXPECT_TRUE(Bare(png.At(l.ImageX(1700), l.ImageY(200))));
}

TEST_F(PlotFiles, TimelineShowsPresentAwayAndGapsApart) {
  // Present with gaze 0-1 s, silent 1-2 s (a gap), gaze 2-3 s, away 3-4 s.
  Recording r = Gaze({{960, 540}}, 990);
  for (double t = 2000; t <= 3000; t += 10) r.lines.push_back({t, ClassifyLine("GP 960 540")});
  r.lines.push_back({3000, ClassifyLine("UN")});
  r.lines.push_back({4000, ClassifyLine("UP")});
  const AnalysisParams params;
  const Png png(Draw(r, params, ImageFormat::Png, "timeline.png"));
  ASSERT_TRUE(png.ok());
  const PlotLayout l = LayoutFor(params.screen);
  const double y = l.timeline_top + l.timeline_height / 2;
  const auto at = [&](double ms) { return png.At(l.screen_left + l.screen_width * ms / 4000, y); };
  const Pixel present = at(500), gap = at(1500), away = at(3500);
  EXPECT_GT(present.g, present.r + 0x30) << "present is green";
  EXPECT_GT(gap.r, 0xc0) << "a gap is orange";
  EXPECT_LT(gap.b, 0x40);
  EXPECT_LT(std::max({away.r, away.g, away.b}) - std::min({away.r, away.g, away.b}), 0x10)
      << "away is grey";
  EXPECT_GT(away.r, 0x50);
}

TEST_F(PlotFiles, ARecordingWithoutGazeStillGivesAPictureThatSaysSo) {
  const AnalysisParams params;
  const PlotLayout l = LayoutFor(params.screen);
  const struct {
    const char* name;
    Recording recording;
  } cases[] = {
      {"empty.png", Recording{}},
      {"presence-only.png", Gaze({}, 0, {{500, "UN"}})},
      {"off-screen-only.png", Gaze({{-50, 20}, {3e300, 5}}, 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Png png(Draw(c.recording, params, ImageFormat::Png, c.name));
    ASSERT_TRUE(png.ok());
    // The words across the screen's middle are the only light pixels there.
    int light = 0;
    for (double x = l.screen_left + 1; x < l.screen_left + l.screen_width - 1; ++x) {
      for (double dy = -14; dy <= 2; ++dy) light += Whitish(png.At(x, l.ImageY(540) + dy)) ? 1 : 0;
    }
    EXPECT_GT(light, 100);
    EXPECT_TRUE(Bare(png.At(l.ImageX(200), l.ImageY(200))));
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

TEST_F(PlotFiles, SvgHoldsOneWhiteShapePerFixationAndTheKeysDiscs) {
  const AnalysisParams params;
  const struct {
    const char* name;
    Recording recording;
    std::size_t fixations;
  } cases[] = {
      {"none.svg", Recording{}, 0},
      {"three.svg", Gaze({{200, 200}, {1000, 300}, {1700, 900}}, 300), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Analyse(c.recording, params).fixations.size(), c.fixations);
    std::string svg = ReadAll(Draw(c.recording, params, ImageFormat::Svg, c.name));
    ASSERT_TRUE(svg.rfind("<?xml", 0) == 0 || svg.rfind("<svg", 0) == 0) << svg.substr(0, 80);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    // cairo versions differ in spacing and in style attributes or properties,
    // never in the colour's words once spaces are gone.
    svg.erase(std::remove(svg.begin(), svg.end(), ' '), svg.end());
    // And the legend's three discs, the key to their sizes.
    EXPECT_EQ(Occurrences(svg, "rgb(100%,100%,100%)"), c.fixations + 3);
    EXPECT_EQ(Occurrences(svg, "<image"), c.fixations > 0 ? 1u : 0u) << "the heatmap";
  }
}

// Where the SVG writes `label`: its baseline's left end.
std::pair<double, double> LabelAt(const std::string& svg, const std::string& label) {
  const std::size_t end = svg.find(">" + label + "</text>");
  if (end == std::string::npos) return {-1, -1};
  const std::size_t start = svg.rfind("<text ", end);
  const std::string element = svg.substr(start, end - start);
  const auto number = [&](const char* name) {
    const std::size_t at = element.find(std::string(" ") + name + "=\"") + std::strlen(name) + 3;
    return std::stod(element.substr(at));
  };
  return {number("x"), number("y")};
}

TEST_F(PlotFiles, NumbersOfCloseFixationsKeepApart) {
  const AnalysisParams params;
  const struct {
    const char* name;
    std::vector<std::pair<double, double>> places;  // 300 ms at each, in screen pixels
  } cases[] = {
      {"side by side", {{500, 500}, {560, 500}}},
      {"one above the other", {{500, 500}, {500, 560}}},
      {"in the screen's top right corner", {{1880, 20}, {1820, 20}}},
      {"three in a row", {{500, 500}, {560, 500}, {620, 500}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Recording r = Gaze(c.places, 300);
    ASSERT_EQ(Analyse(r, params).fixations.size(), c.places.size());
    const std::string svg = ReadAll(Draw(r, params, ImageFormat::Svg, "close.svg"));
    SvgCanvas measure(10, 10);
    struct Label {
      double left, baseline, width;
    };
    std::vector<Label> labels;
    for (std::size_t i = 1; i <= c.places.size(); ++i) {
      std::string text = std::to_string(i);
      if (i == 1) text += " start";
      if (i == c.places.size()) text += " end";
      const auto [x, y] = LabelAt(svg, text);
      ASSERT_GE(x, 0) << text;
      labels.push_back({x, y, measure.TextWidth(text, 11)});
    }
    const PlotLayout l = LayoutFor(params.screen);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      EXPECT_GE(labels[i].left, l.screen_left) << i;
      EXPECT_LE(labels[i].left + labels[i].width, l.screen_left + l.screen_width) << i;
      EXPECT_GE(labels[i].baseline - 11, l.screen_top) << i;
      for (std::size_t j = 0; j < i; ++j) {
        const bool apart = labels[i].left >= labels[j].left + labels[j].width ||
                           labels[j].left >= labels[i].left + labels[i].width ||
                           std::abs(labels[i].baseline - labels[j].baseline) >= 11;
        EXPECT_TRUE(apart) << "numbers " << j + 1 << " and " << i + 1 << " overlap";
      }
    }
  }
}

TEST_F(PlotFiles, AFileThatCannotBeWrittenIsAnErrorNotACrash) {
  const Scanpath s = Analyse(Gaze({{500, 500}}, 300), AnalysisParams{});
  for (const ImageFormat format : {ImageFormat::Png, ImageFormat::Svg}) {
    std::string error;
    EXPECT_FALSE(WritePlot(s, PlotOptions{}, format, directory_.path() + "/no/such/dir/x", error));
    EXPECT_FALSE(error.empty());
  }
}

// A stimulus of two flat halves, magenta-grey on the left and teal on the
// right: colours the heat ramp never takes.
PngFile TwoHalves(int width, int height) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.6, 0.1, 0.6);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.1, 0.6, 0.6);
  cairo_rectangle(cr, width / 2.0, 0, width / 2.0, height);
  cairo_fill(cr);
  cairo_destroy(cr);
  PngFile png;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png.bytes);
  cairo_surface_destroy(surface);
  EXPECT_TRUE(ReadPngSize(png.bytes, png.width, png.height));
  return png;
}

bool Near(const Pixel& p, int r, int g, int b) {
  return std::abs(p.r - r) < 0x18 && std::abs(p.g - g) < 0x18 && std::abs(p.b - b) < 0x18;
}

TEST_F(PlotFiles, TheBackgroundShowsUnderTheGazeStretchedOverTheScreen) {
  AnalysisParams no_fixations;
  no_fixations.fixation.min_duration_ms = 1e9;
  PlotOptions options;
  options.background = TwoHalves(480, 270);  // a quarter of the screen: stretched
  options.background_name = "halves.png";
  const Png png(
      Draw(Gaze({{480, 270}}, 1000), no_fixations, ImageFormat::Png, "background.png", options));
  ASSERT_TRUE(png.ok());
  const PlotLayout l = LayoutFor(no_fixations.screen);
  EXPECT_TRUE(Hot(png.At(l.ImageX(480), l.ImageY(270))));
  for (const auto& [x, y, left] : std::vector<std::tuple<double, double, bool>>{
           {100, 1000, true}, {900, 900, true}, {1000, 100, false}, {1900, 1060, false}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    const Pixel p = png.At(l.ImageX(x), l.ImageY(y));
    EXPECT_TRUE(left ? Near(p, 0x99, 0x1a, 0x99) : Near(p, 0x1a, 0x99, 0x99))
        << p.r << "," << p.g << "," << p.b;
  }
}

TEST_F(PlotFiles, ABackgroundThatCannotBeDecodedIsAnError) {
  PlotOptions options;
  options.background = TwoHalves(64, 36);
  options.background->bytes.resize(options.background->bytes.size() /
                                   2);  // a header, half a picture
  options.background_name = "cut.png";
  std::string error;
  EXPECT_FALSE(WritePlot(Analyse(Gaze({{500, 500}}, 300), AnalysisParams{}), options,
                         ImageFormat::Png, directory_.path() + "/cut-background.png", error));
  EXPECT_NE(error.find("background"), std::string::npos) << error;
}

TEST_F(PlotFiles, TrackingLossIsRedOnItsOwnStrip) {
  // Gaze throughout; GN at 1 s, GT at 2 s, GN at 3 s to the end at 4 s.
  Recording r = Gaze({{960, 540}}, 3990);
  r.lines.insert(r.lines.begin() + 100, {1000, ClassifyLine("GN")});
  r.lines.insert(r.lines.begin() + 201, {2000, ClassifyLine("GT")});
  r.lines.insert(r.lines.begin() + 302, {3000, ClassifyLine("GN")});
  const AnalysisParams params;
  ASSERT_EQ(Analyse(r, params).tracking_lost.size(), 2u);
  const Png png(Draw(r, params, ImageFormat::Png, "tracking.png"));
  ASSERT_TRUE(png.ok());
  const PlotLayout l = LayoutFor(params.screen);
  const auto at = [&](double top, double ms) {
    return png.At(l.screen_left + l.screen_width * ms / r.lines.back().time_ms,
                  top + l.timeline_height / 2);
  };
  for (const double ms : {500.0, 1500.0, 2500.0, 3500.0}) {
    SCOPED_TRACE(ms);
    const bool lost = ms == 1500 || ms == 3500;
    const Pixel tracking = at(l.tracking_top, ms);
    EXPECT_EQ(tracking.r > 0xc0 && tracking.g < 0x40, lost)
        << tracking.r << "," << tracking.g << "," << tracking.b;
    const Pixel presence = at(l.timeline_top, ms);
    EXPECT_GT(presence.g, presence.r + 0x30) << "present all along";
  }
}

TEST_F(PlotFiles, TheScanpathShowsItsStartAndEnd) {
  const AnalysisParams params;
  const Recording r = Gaze({{400, 300}, {1000, 700}, {1400, 300}}, 400);
  const Scanpath s = Analyse(r, params);
  ASSERT_EQ(s.fixations.size(), 3u);
  const Png png(Draw(r, params, ImageFormat::Png, "order.png"));
  ASSERT_TRUE(png.ok());
  const PlotLayout l = LayoutFor(params.screen);
  // Left of a disc, just past its edge: the ring, on no line or label.
  const auto ring = [&](const Fixation& f) {
    const double radius = l.scale * 16 * std::sqrt(f.duration_ms() / 100);
    return png.At(l.ImageX(f.x) - radius - 2.5, l.ImageY(f.y));
  };
  const Pixel start = ring(s.fixations.front()), middle = ring(s.fixations[1]),
              end = ring(s.fixations.back());
  EXPECT_TRUE(start.g > 0xc0 && start.b > 0xc0 && start.r < 0x90)
      << "cyan: " << start.r << "," << start.g << "," << start.b;
  EXPECT_TRUE(end.r > 0xc0 && end.b > 0xa0 && end.g < 0x80)
      << "magenta: " << end.r << "," << end.g << "," << end.b;
  EXPECT_FALSE(Near(middle, start.r, start.g, start.b) || Near(middle, end.r, end.g, end.b))
      << "only the first and last are ringed";
}

TEST_F(PlotFiles, ThePanelPlotsXAndYOverTime) {
  AnalysisParams params;
  const Recording r = Gaze({{1500, 300}, {200, 900}}, 990);
  const Png png(Draw(r, params, ImageFormat::Png, "panel.png"));
  ASSERT_TRUE(png.ok());
  const PlotLayout l = LayoutFor(params.screen);
  const double end_ms = r.lines.back().time_ms;
  // Whether a series' colour is within a pixel of where `value` is at `ms`.
  const auto drawn = [&](double ms, double value, bool x_series) {
    const double px = l.screen_left + l.screen_width * ms / end_ms;
    const double py = l.panel_top + l.panel_height * (1 - value / 1920);
    for (double dy = -1.5; dy <= 1.5; dy += 1) {
      const Pixel p = png.At(px, py + dy);
      // The lines are thin and smoothed: their colour's balance, not its full strength.
      if (x_series ? p.b > 0x90 && p.b > p.r + 0x40 : p.r > 0x90 && p.g > 0x80 && p.r > p.b + 0x40)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(drawn(500, 1500, true));
  EXPECT_TRUE(drawn(500, 300, false));
  EXPECT_TRUE(drawn(1500, 200, true));
  EXPECT_TRUE(drawn(1500, 900, false));
  EXPECT_FALSE(drawn(500, 900, false));
  EXPECT_FALSE(drawn(1500, 1500, true));
}

TEST_F(PlotFiles, ATitleThatIsNotUtf8StillDraws) {
  // A file name on Linux is bytes: Latin-1 ones and control characters too.
  PlotOptions options;
  options.title = "caf\xe9\x01.csv";
  const Scanpath s = Analyse(Gaze({{500, 500}}, 300), AnalysisParams{});
  for (const char* name : {"latin.png", "latin.svg"}) {
    SCOPED_TRACE(name);
    std::string error;
    const std::string path = directory_.path() + "/" + name;
    EXPECT_TRUE(WritePlot(s, options,
                          std::string(name).ends_with(".svg") ? ImageFormat::Svg : ImageFormat::Png,
                          path, error))
        << error;
  }
  EXPECT_NE(ReadAll(directory_.path() + "/latin.svg").find(">caf??.csv: "), std::string::npos);
}

TEST(PngEncoder, WritesWhatCairoReadsBack) {
  // Over 65535 bytes of rows, so the stored blocks are more than one.
  Raster raster{300, 250, {}};
  for (int y = 0; y < raster.height; ++y) {
    for (int x = 0; x < raster.width; ++x) {
      raster.rgba.insert(raster.rgba.end(),
                         {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                          static_cast<std::uint8_t>(x ^ y), 255});
    }
  }
  testing_support::TempDirectory directory{"gazerelay-png-test"};
  const std::string path = directory.path() + "/encoded.png";
  const std::string bytes = EncodePng(raster);
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  int wrong = 0;
  {
    const Png png(path);
    ASSERT_TRUE(png.ok());
    ASSERT_EQ(png.width(), 300);
    ASSERT_EQ(png.height(), 250);
    for (int y = 0; y < raster.height; ++y) {
      for (int x = 0; x < raster.width; ++x) {
        const Pixel p = png.At(x, y);
        wrong += p.r != (x & 0xff) || p.g != (y & 0xff) || p.b != ((x ^ y) & 0xff);
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  ReleaseDrawingCaches();
}

}  // namespace
