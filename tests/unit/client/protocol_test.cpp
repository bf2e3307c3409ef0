#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "client/protocol.h"

namespace {

using namespace std::string_literals;

struct ClassifyCase {
  const char* name;
  std::string line;
  CommandOutcome expected;
};

TEST(ClassifyCommand, FollowsTheCommandTable) {
  using K = CommandKind;
  const ClassifyCase cases[] = {
      {"empty", "", {K::Empty, false}},
      {"E+ on", "E+", {K::GazeTrackingSwitch, true}},
      {"E- off", "E-", {K::GazeTrackingSwitch, false}},
      {"E0 off", "E0", {K::GazeTrackingSwitch, false}},
      {"G+ on", "G+", {K::GazePointSwitch, true}},
      {"G- off", "G-", {K::GazePointSwitch, false}},
      {"H+ minimizes", "H+", {K::ConsoleWindow, true}},
      {"H- restores", "H-", {K::ConsoleWindow, false}},
      {"P+ on", "P+", {K::PresenceSwitch, true}},
      {"P- off", "P-", {K::PresenceSwitch, false}},
      {"X alone ends", "X", {K::EndService, false}},
      {"X- ends", "X-", {K::EndService, false}},
      {"X+ ends", "X+", {K::EndService, false}},
      {"Xyz ends", "Xyz", {K::EndService, false}},
      {"E alone incomplete", "E", {K::Incomplete, false}},
      {"G alone incomplete", "G", {K::Incomplete, false}},
      {"H alone incomplete", "H", {K::Incomplete, false}},
      {"P alone incomplete", "P", {K::Incomplete, false}},
      {"E+- ignored", "E+-", {K::Ignored, false}},
      {"E++ ignored", "E++", {K::Ignored, false}},
      {"E+x ignored", "E+x", {K::Ignored, false}},
      {"G++ ignored", "G++", {K::Ignored, false}},
      {"lower case invalid", "e+", {K::Invalid, false}},
      {"lower x invalid", "x", {K::Invalid, false}},
      {"Z alone invalid, not incomplete", "Z", {K::Invalid, false}},
      {"Z1 invalid", "Z1", {K::Invalid, false}},
      {"digit invalid", "1+", {K::Invalid, false}},
      {"byte 0x80 invalid", "\x80+", {K::Invalid, false}},
      {"byte 0xC9 invalid", "\xC9", {K::Invalid, false}},
      {"byte 0xFF invalid", "\xFF+", {K::Invalid, false}},
      {"space first invalid", " E+", {K::Invalid, false}},
      {"NUL first invalid", "\0G+"s, {K::Invalid, false}},
      {"E NUL is E off", "E\0"s, {K::GazeTrackingSwitch, false}},
      {"G NUL + ignored", "G\0+"s, {K::Ignored, false}},
  };
  for (const ClassifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyCommand(c.line), c.expected);
  }
}

// A line longer than what is kept is judged by its true length, so its stored
// prefix can never act as a shorter command.
TEST(ClassifyCommand, JudgesAnOverlongLineByItsTrueLength) {
  using K = CommandKind;
  const ClassifyCase cases[] = {
      {"E+ prefix of a long line", "E+", {K::Ignored, false}},
      {"G prefix of a long line", "G", {K::Ignored, false}},
      {"X prefix of a long line", "Xa", {K::EndService, false}},
      {"Z prefix of a long line", "Z1", {K::Invalid, false}},
  };
  for (const ClassifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyCommand(c.line, 5001), c.expected);
    EXPECT_EQ(ClassifyCommand(c.line, std::numeric_limits<std::uint64_t>::max()), c.expected);
  }
}

TEST(FormatTokenLine, EndsTheTokenWithCrLf) {
  for (const std::string_view token :
       {kTokenUserPresent, kTokenUserNotPresent, kTokenGazeTracked, kTokenGazeNotTracked}) {
    SCOPED_TRACE(std::string(token));
    ReportLineBuffer buffer;
    const std::optional<std::string_view> line = FormatTokenLine(buffer, token);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, std::string(token) + "\r\n");
  }
  ReportLineBuffer buffer;
  EXPECT_FALSE(FormatTokenLine(buffer, std::string(kReportLineBufferSize, 'U')).has_value());
}

struct GazeCase {
  const char* name;
  double x;
  double y;
  std::optional<std::string> expected;  // nothing: no line at all
};

TEST(FormatGazePointLine, PrintsWholeCoordinatesOrNoLine) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string ten_to_22 = "1" + std::string(22, '0');  // exact in a double
  const GazeCase cases[] = {
      {"rounds to nearest", 812.6, 403.2, "GP 813 403\r\n"},
      {"negatives keep their sign", -15.0, 1090.0, "GP -15 1090\r\n"},
      {"just below zero is -0", -0.4, 0.0, "GP -0 0\r\n"},
      {"negative Y", 3.0, -2.7, "GP 3 -3\r\n"},
      {"large values that fit", 1e22, -1e22, "GP " + ten_to_22 + " -" + ten_to_22 + "\r\n"},
      {"X too large to fit", 1e200, 0.0, std::nullopt},
      {"Y too large to fit", 0.0, -1e200, std::nullopt},
      {"together too large", 1e86, 1e86, std::nullopt},
      {"largest double", std::numeric_limits<double>::max(), 1.0, std::nullopt},
      {"NaN X", nan, 1.0, std::nullopt},
      {"NaN Y", 1.0, nan, std::nullopt},
      {"+inf", inf, 1.0, std::nullopt},
      {"-inf", 1.0, -inf, std::nullopt},
  };
  for (const GazeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReportLineBuffer buffer;
    const std::optional<std::string_view> line = FormatGazePointLine(buffer, c.x, c.y);
    if (c.expected) {
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(*line, *c.expected);
    } else {
      EXPECT_FALSE(line.has_value());
    }
  }
}

// 1e86 prints as 87 digits and 1e85 as 86: "GP", two spaces and CR LF
// make 179 bytes, the most that fits with the NUL, and one more sign is too many.
TEST(FormatGazePointLine, FillsTheBufferButNeverCutsALine) {
  ReportLineBuffer buffer;
  const std::optional<std::string_view> longest = FormatGazePointLine(buffer, 1e86, 1e85);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), kReportLineBufferSize - 1);
  EXPECT_EQ(longest->substr(0, 4), "GP 1");
  EXPECT_EQ(longest->substr(longest->size() - 2), "\r\n");
  EXPECT_FALSE(FormatGazePointLine(buffer, 1e86, -1e85).has_value());
}

// The line is built without printf; it must still be printf's, byte for
// byte: halves round to even, signs of values that round to zero stay, and
// every magnitude up to what no longer fits.
TEST(FormatGazePointLine, MatchesPrintfForAnyCoordinate) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> screen(-4000.0, 4000.0);
  std::uniform_int_distribution<int> exponent(-30, 90);
  std::uniform_int_distribution<std::uint64_t> bits;
  std::vector<double> values = {0.0,
                                -0.0,
                                0.5,
                                1.5,
                                2.5,
                                -0.5,
                                -2.5,
                                1e-310,
                                -1e-310,
                                4503599627370495.5,
                                9007199254740993.0,
                                1e85,
                                1e86,
                                1e87};
  for (int i = 0; i < 20000; ++i) values.push_back(screen(random));
  for (int i = 0; i < 20000; ++i) values.push_back(std::ldexp(screen(random), exponent(random)));
  for (int i = 0; i < 20000; ++i) {
    double any = 0;
    const std::uint64_t pattern = bits(random);
    std::memcpy(&any, &pattern, sizeof any);
    values.push_back(any);
  }
  ReportLineBuffer buffer;
  char expected[kReportLineBufferSize];
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    const double x = values[i];
    const double y = values[values.size() - 1 - i];
    const int n = std::snprintf(expected, sizeof expected, "GP %.0f %.0f\r\n", x, y);
    const bool fits = std::isfinite(x) && std::isfinite(y) && n > 0 &&
                      static_cast<std::size_t>(n) < sizeof expected;
    const std::optional<std::string_view> line = FormatGazePointLine(buffer, x, y);
    ASSERT_EQ(line.has_value(), fits) << x << " " << y;
    if (fits) {
      ASSERT_EQ(*line, std::string_view(expected, static_cast<std::size_t>(n))) << x << " " << y;
    }
  }
}

}  // namespace
