// What the lsl source makes of a stream, without a stream: the channels
// --channels picks, and each sample's point or state.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "bridges/lsl/lsl_gaze.h"
#include "options.h"
#include "command_line.h"

namespace gazeengine::service::lsl_gaze {
namespace {

// ParseChannels reads the text alone; FindChannel then looks each choice up in the stream's
// channel count and labels, and gives an index or the reason for a refusal. x and y are looked up
// apart, so one may be found where the other is refused: "0,1" on a stream of 1 channel gives x =
// 0 and no y.
TEST(LslChannels, ChoicesAreIndicesOrLabelsAndAStreamWithoutThemIsRefused) {
  const std::vector<std::string> labels = {"time", "gaze_x", "gaze_y"};
  const struct {
    const char* text;
    std::size_t count;
    std::vector<std::string> labels;
    int x, y;         // -1: refused
    const char* why;  // the refusal, for x or else y
  } cases[] = {
      {"0,1", 2, {}, 0, 1, nullptr},
      {"2,0", 3, {}, 2, 0, nullptr},
      {"gaze_x,gaze_y", 3, labels, 1, 2, nullptr},
      {"1,gaze_y", 3, labels, 1, 2, nullptr},
      {"0,1", 1, {}, 0, -1, "has 1 channel, channel 1 asked"},
      {"4,1", 3, labels, -1, 1, "has 3 channels, channel 4 asked"},
      {"gaze_x,gaze_y", 3, {}, -1, -1, "has no channel labelled 'gaze_x'"},
      // A label past the channel count does not name a channel.
      {"gaze_x,gaze_y", 2, labels, 1, -1, "has no channel labelled 'gaze_y'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " of " + std::to_string(c.count));
    ChannelChoice x, y;
    // The text is well formed in every row, even where the channel is refused: whether a channel
    // exists can be told only from the stream's count and labels.
    ASSERT_TRUE(ParseChannels(c.text, x, y));
    std::string why_x, why_y;
    const auto ix = FindChannel(x, c.count, c.labels, why_x);
    const auto iy = FindChannel(y, c.count, c.labels, why_y);
    EXPECT_EQ(ix ? static_cast<int>(*ix) : -1, c.x);
    EXPECT_EQ(iy ? static_cast<int>(*iy) : -1, c.y);
    if (c.why != nullptr) {
      // When both are refused only x's reason is compared, as in the row that asks for two labels
      // of a stream that has none.
      EXPECT_EQ(!ix ? why_x : why_y, c.why);
    }
  }
  // Two choices with one comma between them are required; an empty half, a third choice or a space
  // in either half is refused.
  for (const char* bad : {"", "0", "0,", ",1", "0,1,2", "0, 1", "a b,c"}) {
    SCOPED_TRACE(bad);
    ChannelChoice x, y;
    EXPECT_FALSE(ParseChannels(bad, x, y));
  }
}

// The pair must be ScreenX and ScreenY of the same eye, both before left and left before right,
// whatever the order of the channels. With lx, ry, rx the one full pair is the right eye's, so x
// is 2 and y is 1. Labels alone choose nothing.
TEST(LslChannels, WithoutAChoiceTheDescriptionsScreenTypesNameXAndY) {
  const struct {
    const char* name;
    std::vector<ChannelInfo> channels;
    int x, y;  // -1: none typed, the source falls back to 0,1
  } cases[] = {
      {"no description", {}, -1, -1},
      {"labels only", {{"x", "", ""}, {"y", "", ""}}, -1, -1},
      {"typed, no eye said",
       {{"t", "Timestamp", ""}, {"gx", "ScreenX", ""}, {"gy", "ScreenY", ""}},
       1,
       2},
      {"y before x", {{"b", "ScreenY", "both"}, {"a", "ScreenX", "both"}}, 1, 0},
      {"both eyes before either",
       {{"lx", "ScreenX", "left"},
        {"ly", "ScreenY", "left"},
        {"bx", "ScreenX", "both"},
        {"by", "ScreenY", "both"}},
       2,
       3},
      {"left before right",
       {{"rx", "ScreenX", "right"},
        {"ry", "ScreenY", "right"},
        {"lx", "ScreenX", "left"},
        {"ly", "ScreenY", "left"}},
       2,
       3},
      {"a pair of one eye, not x of one and y of another",
       {{"lx", "ScreenX", "left"}, {"ry", "ScreenY", "right"}, {"rx", "ScreenX", "right"}},
       2,
       1},
      {"x without y", {{"x", "ScreenX", "both"}, {"c", "Confidence", "both"}}, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ChannelPair> found = ScreenChannels(c.channels);
    // The pair is a single optional, so x and y are found together or not at all: a lone ScreenX
    // gives -1 for both.
    EXPECT_EQ(found ? static_cast<int>(found->x) : -1, c.x);
    EXPECT_EQ(found ? static_cast<int>(found->y) : -1, c.y);
  }
}

// A NaN or infinity in either coordinate makes the whole sample NotTracked. Pixels from the bottom
// are flipped about the last row, 1079 - 80 = 999, while fractions use the full height, (1 - 0.1)
// * 500 = 450. A fraction a little off the screen is held to its edge, so 1.3 gives row 1079, but
// 1.6 is Bad; pixels off the screen pass unchanged.
TEST(LslSamples, EachSampleIsAPointNotTrackedOrBad) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  using K = Reading::Kind;
  using bridge::Origin;
  const Mapping pixels{Units::Pixels, Origin::TopLeft, 1920, 1080};
  const Mapping pixels_up{Units::Pixels, Origin::BottomLeft, 1920, 1080};
  const Mapping fractions{Units::Fractions, Origin::TopLeft, 1920, 1080};
  const Mapping fractions_up{Units::Fractions, Origin::BottomLeft, 1000, 500};
  const struct {
    const char* name;
    Mapping mapping;
    double x, y;
    K kind;
    double px, py;
  } cases[] = {
      {"pixels as they are, off the screen too", pixels, 813.5, -20, K::Point, 813.5, -20},
      {"pixels from the bottom", pixels_up, 100, 80, K::Point, 100, 999},
      // The bottom row is the screen's last, 1079; the top row is 0.
      {"pixels from the bottom: the bottom row", pixels_up, 0, 0, K::Point, 0, 1079},
      {"pixels from the bottom: the top row", pixels_up, 1919, 1079, K::Point, 1919, 0},
      {"fractions", fractions, 0.25, 0.75, K::Point, 480, 810},
      {"fractions from the bottom", fractions_up, 0.5, 0.1, K::Point, 500, 450},
      {"fractions just off: the last pixel", fractions, -0.2, 1.3, K::Point, 0, 1079},
      {"fractions far off", fractions, 0.5, 1.6, K::Bad, 0, 0},
      {"NaN x", pixels, nan, 5, K::NotTracked, 0, 0},
      {"NaN y, fractions", fractions, 0.5, nan, K::NotTracked, 0, 0},
      {"infinite", pixels, inf, 5, K::NotTracked, 0, 0},
      {"minus infinite, fractions", fractions, 0.5, -inf, K::NotTracked, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading r = Read(c.x, c.y, c.mapping);
    EXPECT_EQ(r.kind, c.kind);
    // Only a Point carries a position; the zeros in the other rows are not compared.
    if (c.kind == K::Point) {
      EXPECT_DOUBLE_EQ(r.at.x, c.px);
      EXPECT_DOUBLE_EQ(r.at.y, c.py);
    }
  }
}

TEST(LslOptions, ValuesArriveAsGivenAndAwayAfterDefaultsPerSource) {
  // Hands out the options and the error whether or not the parse succeeded, so the same lambda
  // serves the accepted and the refused command lines.
  const auto parse = [](std::vector<std::string> args, Options& options, std::string& error) {
    Parsed parsed = Parse(std::move(args));
    options = parsed.options;
    error = parsed.error;
    return parsed.ok;
  };
  Options o;
  std::string error;
  ASSERT_TRUE(parse({"--source", "lsl", "--stream", "EyeTracker", "--channels", "gaze_x,3",
                     "--units", "fractions", "--origin", "bottom-left", "--screen", "800x600"},
                    o, error))
      << error;
  EXPECT_EQ(o.lsl.stream, "EyeTracker");
  EXPECT_EQ(o.lsl.x.text, "gaze_x");
  EXPECT_EQ(o.lsl.y.text, "3");
  EXPECT_EQ(o.lsl.units, Units::Fractions);
  EXPECT_EQ(o.lsl.origin, bridge::Origin::BottomLeft);
  // The screen size is kept with the bridge options, not with lsl's own.
  EXPECT_EQ(o.bridge.screen_width, 800u);
  EXPECT_EQ(o.away_after, std::chrono::seconds(1)) << "lsl's own default";

  Options mouse;
  ASSERT_TRUE(parse({"--source", "mouse"}, mouse, error)) << error;
  EXPECT_EQ(mouse.away_after, std::chrono::seconds(10)) << "mouse's own default";

  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--source", "lsl", "--units", "mm"}, "--units takes pixels or fractions"},
           {{"--source", "lsl", "--origin", "centre"}, "--origin takes top-left or bottom-left"},
           {{"--source", "lsl", "--channels", "0"}, "--channels takes two channels"},
           {{"--source", "lsl", "--stream", ""}, "--stream needs a value"},
           {{"--source", "lsl", "--type="}, "--type needs a value"},
           {{"--source", "oga", "--stream", "x"}, "--stream goes with --source lsl"},
       }) {
    SCOPED_TRACE(message);
    Options refused;
    EXPECT_FALSE(parse(args, refused, error));
    // A search with rfind from position 0 can match only at the start, so the error must begin
    // with the message but may go on after it.
    EXPECT_EQ(error.rfind(message, 0), 0u) << error;
  }
}

}  // namespace
}  // namespace gazeengine::service::lsl_gaze
