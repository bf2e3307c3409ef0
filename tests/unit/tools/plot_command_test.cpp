// The plot command's parts that build everywhere: its options, the time
// window, the fixations' CSV and the SVG writer, whose words must stay text.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "plot.h"
#include "plot_command.h"
#include "recording.h"
#include "scanpath.h"
#include "support/temp_directory.h"
#include "svg_canvas.h"

namespace {

using namespace gazerelay_client;

constexpr double kForever = std::numeric_limits<double>::infinity();

TEST(PlotArguments, AreReadStrictly) {
  const std::string picture = CanWritePng() ? "rec.png" : "rec.svg";
  const struct {
    const char* name;
    std::vector<std::string> args;
    PlotParse parse;
    const char* error;  // a part of it, when bad
    std::string output;
    double from_ms = 0;
    double to_ms = kForever;
  } cases[] = {
      {"defaults", {"rec.csv"}, PlotParse::Run, "", picture},
      {"a window in seconds",
       {"rec.csv", "--from", "2.5", "--to", "7"},
       PlotParse::Run,
       "",
       picture,
       2500,
       7000},
      {"from alone", {"rec.csv", "--from", "3"}, PlotParse::Run, "", picture, 3000},
      {"to alone", {"rec.csv", "--to", "0.25"}, PlotParse::Run, "", picture, 0, 250},
      {"an SVG by name, any case", {"rec.csv", "-o", "x.SVG"}, PlotParse::Run, "", "x.SVG"},
      {"an empty window",
       {"rec.csv", "--from", "5", "--to", "5"},
       PlotParse::Bad,
       "--to must be after --from",
       ""},
      {"a window backwards",
       {"rec.csv", "--to", "1", "--from", "2"},
       PlotParse::Bad,
       "--to must be after --from",
       ""},
      {"to zero", {"rec.csv", "--to", "0"}, PlotParse::Bad, "--to must be after 0", ""},
      {"a negative time", {"rec.csv", "--from", "-1"}, PlotParse::Bad, "--from takes a number", ""},
      {"an infinite time", {"rec.csv", "--to", "1e999"}, PlotParse::Bad, "--to takes a number", ""},
      {"a time with a unit", {"rec.csv", "--from", "2s"}, PlotParse::Bad, "--from takes", ""},
      {"no value", {"rec.csv", "--fixations"}, PlotParse::Bad, "--fixations needs a value", ""},
      {"fixations over the recording",
       {"rec.csv", "--fixations", "rec.csv"},
       PlotParse::Bad,
       "is the recording itself",
       ""},
      {"fixations over the picture",
       {"rec.csv", "-o", "a.svg", "--fixations", "a.svg"},
       PlotParse::Bad,
       "name the same file",
       ""},
      {"another format",
       {"rec.csv", "-o", "rec.jpg"},
       PlotParse::Bad,
       "ending in .png or .svg",
       ""},
      {"an unknown option before help",
       {"rec.csv", "--bogus", "1", "--help"},
       PlotParse::Bad,
       "unknown option",
       ""},
      {"an unknown option before the recording's name",
       {"--bogus", "rec.csv"},
       PlotParse::Bad,
       "unknown option '--bogus'",
       ""},
      {"an unknown option last, with nothing after it",
       {"rec.csv", "--bogus"},
       PlotParse::Bad,
       "unknown option '--bogus'",
       ""},
      {"an unknown option with a value joined",
       {"rec.csv", "--bogus=1"},
       PlotParse::Bad,
       "unknown option '--bogus=1'",
       ""},
      {"values joined with =",
       {"rec.csv", "--from=2.5", "--to=7", "-o", "x.svg"},
       PlotParse::Run,
       "",
       "x.svg",
       2500,
       7000},
      {"an empty joined value", {"rec.csv", "--from="}, PlotParse::Bad, "--from takes", ""},
      {"help", {"--help"}, PlotParse::Help, "", ""},
      {"two recordings", {"a.csv", "b.csv"}, PlotParse::Bad, "one recording at a time", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlotRequest request;
    std::string error;
    ASSERT_EQ(ParsePlotArguments(c.args, request, error), c.parse) << error;
    if (c.parse == PlotParse::Bad) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    if (c.parse != PlotParse::Run) continue;
    EXPECT_EQ(request.output, c.output);
    EXPECT_EQ(request.options.analysis.from_ms, c.from_ms);
    EXPECT_EQ(request.options.analysis.to_ms, c.to_ms);
  }
}

TEST(PlotArguments, PngOnlyWhereTheBuildDrawsIt) {
  PlotRequest request;
  std::string error;
  const std::vector<std::string> args = {"rec.csv", "-o",          "rec.png", "--background",
                                         "s.png",   "--fixations", "fix.csv"};
  const PlotParse parse = ParsePlotArguments(args, request, error);
  if (!CanWritePng()) {
    EXPECT_EQ(parse, PlotParse::Bad);
    EXPECT_NE(error.find("writes SVG only"), std::string::npos) << error;
    return;
  }
  ASSERT_EQ(parse, PlotParse::Run) << error;
  EXPECT_EQ(request.format, ImageFormat::Png);
  EXPECT_EQ(request.background, "s.png");
  EXPECT_EQ(request.fixations_csv, "fix.csv");
}

// Present from 0; gaze at (300, 300) every 10 ms from 10 to 1000 ms; UN at
// 1500, UP at 2500; gaze at (1500, 800) from 2500 to 4500 ms; GN at 3000,
// GT at 3500.
Recording Session() {
  Recording r;
  const auto row = [&](double t, const std::string& line) {
    r.lines.push_back({t, ClassifyLine(line)});
  };
  row(0, "UP");
  row(0, "GT");
  for (double t = 10; t <= 1000; t += 10) row(t, "GP 300 300");
  row(1500, "UN");
  row(2500, "UP");
  for (double t = 2500; t <= 4500; t += 10) {
    if (t == 3000) row(t, "GN");
    if (t == 3500) row(t, "GT");
    row(t, "GP 1500 800");
  }
  return r;
}

TEST(TimeWindow, KeepsTheStatesItStartsWithAndCutsAtItsEdges) {
  const struct {
    const char* name;
    double from_ms, to_ms;
    double start_ms, end_ms;
    std::vector<Interval> away, lost;
    unsigned long long gaze_points;
    std::size_t fixations;
  } cases[] = {
      // GN at 3000 ends the second dwell's first fixation.
      {"all of it", 0, kForever, 0, 4500, {{1500, 2500}}, {{3000, 3500}}, 100 + 201, 3},
      {"starting while away and ending while lost",
       2000,
       3200,
       2000,
       3200,
       {{2000, 2500}},
       {{3000, 3200}},
       71,
       2},
      {"starting while lost", 3200, kForever, 3200, 4500, {}, {{3200, 3500}}, 131, 1},
      {"ending past the recording", 4000, 9000, 4000, 4500, {}, {}, 51, 1},
      {"starting past the recording", 10000, kForever, 10000, 10000, {}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnalysisParams params;
    params.from_ms = c.from_ms;
    params.to_ms = c.to_ms;
    const Scanpath s = Analyse(Session(), params);
    EXPECT_EQ(s.start_ms, c.start_ms);
    EXPECT_EQ(s.end_ms, c.end_ms);
    const auto same = [](const std::vector<Interval>& got, const std::vector<Interval>& want) {
      if (got.size() != want.size()) return false;
      for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i].start_ms != want[i].start_ms || got[i].end_ms != want[i].end_ms) return false;
      return true;
    };
    EXPECT_TRUE(same(s.away, c.away)) << s.away.size() << " away intervals";
    EXPECT_TRUE(same(s.tracking_lost, c.lost)) << s.tracking_lost.size() << " lost intervals";
    EXPECT_EQ(s.gaze_points, c.gaze_points);
    ASSERT_EQ(s.fixations.size(), c.fixations);
    for (const Fixation& f : s.fixations) {
      EXPECT_GE(f.start_ms, c.start_ms);
      EXPECT_LE(f.end_ms, c.end_ms);
    }
    for (const GazeSample& p : s.on_screen) {
      EXPECT_GE(p.time_ms, c.start_ms);
      EXPECT_LE(p.time_ms, c.end_ms);
    }
  }
}

TEST(FixationsCsv, GivesEachFixationsTimesDurationAndPlace) {
  const std::vector<Fixation> fixations = {
      {812.44, 403.06, 10.0874, 576.8036, 35},
      {1500, 800, 2500, 4500.0004, 201},
  };
  EXPECT_EQ(FixationsCsv(fixations),
            "fixation,start_ms,end_ms,duration_ms,x,y,samples\n"
            "1,10.087,576.804,566.716,812.4,403.1,35\n"
            "2,2500.000,4500.000,2000.000,1500.0,800.0,201\n");
  EXPECT_EQ(FixationsCsv({}), std::string(kFixationsHeader) + "\n");
  // What Analyse finds is what the CSV lists, in time order.
  const Scanpath s = Analyse(Session(), AnalysisParams{});
  const std::string csv = FixationsCsv(s.fixations);
  EXPECT_NE(csv.find("\n1,10.000,1000.000,990.000,300.0,300.0,100\n"), std::string::npos) << csv;
  // GN at 3000 splits the second dwell: a fixation never spans a tracking loss.
  EXPECT_NE(csv.find("\n2,2500.000,2990.000,490.000,1500.0,800.0,50\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n3,3000.000,4500.000,1500.000,1500.0,800.0,151\n"), std::string::npos)
      << csv;
}

TEST(SvgWriter, KeepsWordsAsTextAndFileNamesFromBreakingIt) {
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain", "rec.csv", "rec.csv"},
      {"markup", "<a href=\"x\">&'", "&lt;a href=&quot;x&quot;&gt;&amp;&apos;"},
      {"UTF-8 kept", "sess\xc3\xa3o \xe2\x82\xac \xf0\x9f\x91\x81",
       "sess\xc3\xa3o \xe2\x82\xac \xf0\x9f\x91\x81"},
      {"control bytes", "a\x01\tb\x7f", "a??b?"},
      {"a cut sequence", "ab\xc3", "ab?"},
      {"a lone continuation byte", "\x80x", "?x"},
      {"an overlong slash", "\xc0\xaf", "??"},
      {"a surrogate", "\xed\xa0\x80", "???"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "????"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(XmlText(c.in), c.out);
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(SvgPicture, IsSizedInPixelsWithTextElementsAndTheBackgroundEmbedded) {
  testing_support::TempDirectory directory{"gazerelay-svg-test"};
  PlotOptions options;
  options.title = "trial <7>.csv";
  Raster stimulus{4, 3, std::vector<std::uint8_t>(4 * 3 * 4, 0x80)};
  options.background = PngFile{EncodePng(stimulus), 4, 3};
  options.background_name = "stimulus.png";
  const std::string path = directory.path() + "/p.svg";
  std::string error;
  ASSERT_TRUE(
      WritePlot(Analyse(Session(), options.analysis), options, ImageFormat::Svg, path, error))
      << error;
  const std::string svg = ReadAll(path);
  const PlotLayout l = LayoutFor(options.analysis.screen);
  EXPECT_NE(svg.find("width=\"" + std::to_string(l.width) + "px\" height=\"" +
                     std::to_string(l.height) + "px\""),
            std::string::npos);
  for (const std::string words : {">trial &lt;7&gt;.csv: 4.5 s recorded, screen 1920x1080</text>",
                                  ">1000</text>", ">1 start</text>", ">3 end</text>",
                                  ">presence</text>", ">tracking</text>", "stimulus.png</text>"}) {
    EXPECT_NE(svg.find(words), std::string::npos) << words;
  }
  EXPECT_EQ(svg.find("<7>"), std::string::npos);
  EXPECT_NE(svg.find("data:image/png;base64," + Base64(options.background->bytes) + "\""),
            std::string::npos);
}

TEST(PngHeader, GivesTheSizeOrRefuses) {
  const std::string png = EncodePng(Raster{300, 7, std::vector<std::uint8_t>(300 * 7 * 4, 0)});
  const struct {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"ours", png, true},
      {"cut short", png.substr(0, 23), false},
      {"another signature", "GIF89a" + png.substr(6), false},
      {"no IHDR first", png.substr(0, 12) + "IDAT" + png.substr(16), false},
      {"a zero width", png.substr(0, 16) + std::string(4, '\0') + png.substr(20), false},
      {"text", "receive_time_ms,kind,x,y,line\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int w = 0, h = 0;
    EXPECT_EQ(ReadPngSize(c.bytes, w, h), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::make_pair(w, h), std::make_pair(300, 7));
    }
  }
}

TEST(PlotCommand, WritesTheFixationsAndRefusesABackgroundThatIsNoPng) {
  testing_support::TempDirectory directory{"gazerelay-plot-command-test"};
  const std::string dir = directory.path();
  std::ofstream(dir + "/rec.csv", std::ios::binary)
      << "receive_time_ms,kind,x,y,line\n0,presence,,,UP\n"
      << [] {
           std::string rows;
           for (int t = 10; t <= 500; t += 10)
             rows += std::to_string(t) + ",gaze_point,700,400,GP 700 400\n";
           return rows;
         }();
  std::ofstream(dir + "/not.png", std::ios::binary) << "not a picture";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* fixations;  // what the fixations file must hold, or null for none
  } cases[] = {
      {"picture and fixations",
       {"plot", dir + "/rec.csv", "-o", dir + "/a.svg", "--fixations", dir + "/a.csv"},
       0,
       "fixation,start_ms,end_ms,duration_ms,x,y,samples\n1,10.000,500.000,490.000,700.0,400.0,"
       "50\n"},
      {"a window with none in it",
       {"plot", dir + "/rec.csv", "-o", dir + "/b.svg", "--from", "0.6", "--fixations",
        dir + "/b.csv"},
       0,
       "fixation,start_ms,end_ms,duration_ms,x,y,samples\n"},
      {"a background that is no PNG",
       {"plot", dir + "/rec.csv", "-o", dir + "/c.svg", "--background", dir + "/not.png",
        "--fixations", dir + "/c.csv"},
       1,
       nullptr},
      {"a missing background",
       {"plot", dir + "/rec.csv", "-o", dir + "/d.svg", "--background", dir + "/none.png",
        "--fixations", dir + "/d.csv"},
       1,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char*> argv;
    std::vector<std::string> args = c.args;
    for (std::string& a : args) argv.push_back(a.data());
    EXPECT_EQ(RunPlotCommand(static_cast<int>(argv.size()), argv.data()), c.status);
    const std::string fixations = ReadAll(args.back());
    EXPECT_EQ(fixations, c.fixations == nullptr ? "" : c.fixations);
  }
}

}  // namespace
