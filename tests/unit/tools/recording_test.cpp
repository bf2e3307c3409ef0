// The recording's pieces without a socket: what the CSV writer and the strict
// reader agree on, the summary's gap buckets, the fixation detector and the
// scanpath's gaps and away times.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "recording.h"
#include "scanpath.h"

namespace {

using gazerelay_client::AnalysisParams;
using gazerelay_client::ClassifyLine;
using gazerelay_client::CsvRow;
using gazerelay_client::DetectFixations;
using gazerelay_client::FixationParams;
using gazerelay_client::GazeSample;
using gazerelay_client::LineKind;
using gazerelay_client::LineKindName;
using gazerelay_client::LineStats;
using gazerelay_client::ReadRecording;
using gazerelay_client::Recording;
using gazerelay_client::ShownOnTerminal;
using gazerelay_client::SplitCsvRecord;
using namespace std::string_literals;

const std::string kHeader = "receive_time_ms,kind,x,y,line\n";

// A recording's rows in one line, "time kind [on|off|x y]" joined by " | ",
// so a table row states all it expects at a glance.
std::string Describe(const Recording& r) {
  std::string text;
  for (const auto& row : r.lines) {
    char part[160];
    const auto& l = row.line;
    if (l.kind == LineKind::GazePoint) {
      std::snprintf(part, sizeof part, "%g gaze_point %g %g", row.time_ms, l.x, l.y);
    } else if (l.kind == LineKind::Other) {
      std::snprintf(part, sizeof part, "%g other", row.time_ms);
    } else {
      std::snprintf(part, sizeof part, "%g %s %s", row.time_ms, LineKindName(l.kind),
                    l.on ? "on" : "off");
    }
    text += (text.empty() ? "" : " | ") + std::string(part);
  }
  return text;
}

TEST(RecordingReader, TakesGoodRowsAndCountsAndSkipsBadOnes) {
  const struct {
    const char* name;
    std::string text;
    bool ok;
    const char* rows;
    unsigned long long bad;
    const char* first_note;
  } cases[] = {
      {"good rows",
       kHeader + "0.5,presence,,,UP\n1,gaze_tracking,,,GN\n2.25,gaze_point,813,403,GP 813 "
                 "403\n3,other,,,\"odd, \"\"quoted\"\"\"\n",
       true, "0.5 presence on | 1 gaze_tracking off | 2.25 gaze_point 813 403 | 3 other", 0, ""},
      {"CR LF and blank rows",
       "receive_time_ms,kind,x,y,line\r\n0,presence,,,UN\r\n\r\n4,gaze_point,-5,2000,GP -5 "
       "2000\r\n",
       true, "0 presence off | 4 gaze_point -5 2000", 0, ""},
      {"no LF after the last row", kHeader + "7,gaze_tracking,,,GT", true, "7 gaze_tracking on", 0,
       ""},
      {"empty file", "", true, "", 0, ""},
      {"header only", kHeader, true, "", 0, ""},
      {"the older two columns", "receive_time_ms,line\n1.5,GP 1 2\n2,UN\n3,\"a,b\"\n", true,
       "1.5 gaze_point 1 2 | 2 presence off | 3 other", 0, ""},
      {"a header of someone else's", "time_ms,x,y\n0,960,540\n", false, "", 0, ""},
      {"a blank first line", "\n" + kHeader, false, "", 0, ""},
      {"too few fields", kHeader + "1,presence,UP\n2,presence,,,UP\n", true, "2 presence on", 1,
       "line 2: not 5 fields"},
      {"a time that is no number", kHeader + "soon,presence,,,UP\n", true, "", 1,
       "line 2: the time is not a number"},
      {"a negative time", kHeader + "-1,presence,,,UP\n", true, "", 1,
       "line 2: the time is not a number"},
      {"a time that goes back", kHeader + "5,presence,,,UP\n4,presence,,,UN\n6,presence,,,UN\n",
       true, "5 presence on | 6 presence off", 1, "line 3: the time goes back"},
      {"an unknown kind", kHeader + "1,blink,,,UP\n", true, "", 1, "line 2: unknown kind"},
      {"a kind its line belies", kHeader + "1,presence,,,GP 1 2\n2,gaze_tracking,,,UP\n", true, "",
       2, "line 2: presence is not UP or UN"},
      {"a coordinate with letters", kHeader + "1,gaze_point,12a,5,GP 12a 5\n", true, "", 1,
       "line 2: x is not a number"},
      {"an empty y", kHeader + "1,gaze_point,12,,GP 12\n", true, "", 1,
       "line 2: y is not a number"},
      {"an unclosed quote", kHeader + "1,other,,,\"open\n2,presence,,,UP\n", true, "2 presence on",
       1, "line 2: not well-formed CSV"},
      {"a quote inside a bare field", kHeader + "1,other,,,a\"b\n", true, "", 1,
       "line 2: not well-formed CSV"},
      {"huge but finite coordinates", kHeader + "1,gaze_point,1e308,-1e308,GP 1e308 -1e308\n", true,
       "1 gaze_point 1e+308 -1e+308", 0, ""},
      {"coordinates beyond a double",
       kHeader + "1,gaze_point,1e999,0,x\n2,gaze_point," + std::string(400, '9') + ",0,x\n", true,
       "", 2, "line 2: x is not a number"},
      {"infinities and NaN",
       kHeader + "1,gaze_point,inf,0,x\n2,gaze_point,0,nan,x\ninf,other,,,x\n", true, "", 3,
       "line 2: x is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recording r;
    std::string error;
    ASSERT_EQ(ReadRecording(c.text, r, error), c.ok) << error;
    if (!c.ok) {
      EXPECT_NE(error.find("not a gazerelay-client recording"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(Describe(r), c.rows);
    EXPECT_EQ(r.bad_rows, c.bad);
    if (c.bad > 0) {
      ASSERT_FALSE(r.bad_row_notes.empty());
      EXPECT_EQ(r.bad_row_notes.front().rfind(c.first_note, 0), 0u) << r.bad_row_notes.front();
    }
  }
}

TEST(RecordingReader, KeepsOnlyTheFirstFewNotesButCountsEveryBadRow) {
  std::string text = kHeader;
  for (int i = 0; i < 50; ++i) text += "x,presence,,,UP\n";
  Recording r;
  std::string error;
  ASSERT_TRUE(ReadRecording(text, r, error));
  EXPECT_EQ(r.bad_rows, 50u);
  EXPECT_EQ(r.bad_row_notes.size(), gazerelay_client::kBadRowNotes);
}

// Whatever the relay sends, the row the tool writes reads back as the same
// kind and numbers: the writer and the reader share one idea of a line.
TEST(RecordingRow, ReadsBackAsWritten) {
  const char* lines[] = {
      "UP",         "UN",        "GT",     "GN",       "GP 813 403",      "GP -5 2000",
      "GP 0.5 1e3", "GP 1",      "GP a b", "GP 1 2 3", "odd, \"quoted\"", "",
      "UPX",        "cr\rinside"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const std::string row = CsvRow(12.5, line);
    ASSERT_EQ(row.back(), '\n');
    Recording r;
    std::string error;
    ASSERT_TRUE(ReadRecording(kHeader + row, r, error)) << error;
    ASSERT_EQ(r.lines.size(), 1u) << row
                                  << (r.bad_row_notes.empty() ? "" : r.bad_row_notes.front());
    const auto expected = ClassifyLine(line);
    EXPECT_EQ(r.lines[0].time_ms, 12.5);
    EXPECT_EQ(r.lines[0].line.kind, expected.kind) << row;
    EXPECT_EQ(r.lines[0].line.on, expected.on);
    EXPECT_EQ(r.lines[0].line.x, expected.x);
    EXPECT_EQ(r.lines[0].line.y, expected.y);
  }
}

// A peer may send any bytes but LF (which ends its line): each field reads
// back as it went in, and one with a control byte in it is quoted so it
// stands out.
TEST(RecordingRow, FieldsKeepAnyBytes) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) {
    if (b != '\n') every_byte += static_cast<char>(b);
  }
  const struct {
    std::string text;
    std::string field;
  } cases[] = {
      {"GP 813 403", "GP 813 403"},
      {"", ""},
      {"odd, \"quoted\"", "\"odd, \"\"quoted\"\"\""},
      {"GP 1\0 2"s, "\"GP 1\0 2\""s},
      {"\x1b]0;title\x07", "\"\x1b]0;title\x07\""},
      {"cr\rinside", "\"cr\rinside\""},
      {"\xc2\x9b", "\xc2\x9b"},
      {every_byte, "\"" + every_byte.substr(0, every_byte.find('"')) + "\"\"" +
                       every_byte.substr(every_byte.find('"') + 1) + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ShownOnTerminal(c.text));
    EXPECT_EQ(gazerelay_client::CsvField(c.text), c.field);
    std::vector<std::string> fields;
    ASSERT_TRUE(SplitCsvRecord("1," + c.field + ",2", fields));
    EXPECT_EQ(fields, (std::vector<std::string>{"1", c.text, "2"}));
  }
}

// On a terminal nothing of a line may act as a control sequence, and the
// escapes themselves cannot be forged by a line that spells one out.
TEST(RecordingRow, ShownOnATerminalWithEveryControlByteEscaped) {
  const struct {
    std::string line;
    std::string shown;
  } cases[] = {
      {"GP 813 403", "GP 813 403"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1B]0;title\\x07\\x1B[2J"},
      {"GP 1\0 2"s, "GP 1\\x00 2"},
      {"\t\r\x7f", "\\x09\\x0D\\x7F"},
      {"\xc2\x9b[2J", "\\xC2\\x9B[2J"},
      {"spelled \\x1B", "spelled \\\\x1B"},
      {" ~", " ~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShownOnTerminal(c.line), c.shown);
  }
}

TEST(LineStats, PutsEachGapInItsBucketFromTheLowerBoundOn) {
  const struct {
    const char* name;
    std::vector<double> times_ms;
    std::vector<unsigned long long> buckets;
    double largest;
  } cases[] = {
      {"one line has no gap", {3}, {0, 0, 0, 0, 0, 0}, 0},
      {"lines read together", {3, 3, 3}, {2, 0, 0, 0, 0, 0}, 0},
      {"each bound opens its bucket", {0, 1, 6, 26, 126, 1126}, {0, 1, 1, 1, 1, 1}, 1000},
      {"just under each bound",
       {0, 0.999, 5.998, 25.997, 125.996, 1125.995},
       {1, 1, 1, 1, 1, 0},
       999.999},
      {"a long silence", {0, 16.7, 60016.7}, {0, 0, 1, 0, 0, 1}, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineStats stats;
    for (const double t : c.times_ms) stats.Add(LineKind::GazePoint, t);
    EXPECT_EQ(
        std::vector<unsigned long long>(stats.gap_histogram().begin(), stats.gap_histogram().end()),
        c.buckets);
    EXPECT_NEAR(stats.largest_gap_ms(), c.largest, 1e-6);
  }
}

TEST(LineStats, SummaryNamesEveryKindAndBucket) {
  LineStats stats;
  stats.Add(ClassifyLine("UP").kind, 0);
  stats.Add(ClassifyLine("GT").kind, 0.5);
  stats.Add(ClassifyLine("GP 1 2").kind, 3);
  stats.Add(ClassifyLine("GP 1 2").kind, 2003);
  stats.Add(ClassifyLine("hello").kind, 2010);
  EXPECT_EQ(
      gazerelay_client::SummaryLines(stats),
      "gazerelay-client: by kind: presence 1, gaze_tracking 1, gaze_point 2, other 1\n"
      "gazerelay-client: gaps: <1 ms 1, 1-5 ms 1, 5-20 ms 1, 20-100 ms 0, 100 ms-1 s 0, >=1 s 1\n");
}

// Samples every 10 ms from `from_ms` up to and including `to_ms` around
// (x, y), each off by +-`jitter` in turn, so their dispersion is 4 * jitter.
std::vector<GazeSample> Dwell(double x, double y, double from_ms, double to_ms, double jitter = 2) {
  std::vector<GazeSample> s;
  int i = 0;
  for (double t = from_ms; t <= to_ms + 1e-9; t += 10, ++i) {
    const double d = i % 2 == 0 ? jitter : -jitter;
    s.push_back({t, x + d, y - d});
  }
  return s;
}

std::vector<GazeSample> Join(std::vector<std::vector<GazeSample>> parts) {
  std::vector<GazeSample> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(FixationDetector, FindsDispersionThresholdFixations) {
  struct Expected {
    double x, y, start_ms, end_ms;
  };
  const struct {
    const char* name;
    std::vector<GazeSample> samples;
    std::vector<Expected> fixations;
  } cases[] = {
      {"one fixation", Dwell(500, 400, 0, 300), {{500, 400, 0, 300}}},
      {"a saccade splits two",
       Join({Dwell(100, 100, 0, 200), {{210, 450, 350}}, Dwell(800, 600, 220, 400)}),
       {{100, 100, 0, 200}, {800, 600, 220, 400}}},
      {"too short", Dwell(500, 400, 0, 90), {}},
      {"exactly the minimum duration", Dwell(500, 400, 0, 100), {{500, 400, 0, 100}}},
      {"dispersion at the threshold", Dwell(500, 400, 0, 200, 12.5), {{500, 400, 0, 200}}},
      {"dispersion just over the threshold", Dwell(500, 400, 0, 200, 12.51), {}},
      {"a drift ends the fixation where it leaves the threshold",
       Join({Dwell(300, 300, 0, 150), {{160, 330, 300}, {170, 360, 300}}}),
       {{301.76, 300, 0, 160}}},
      {"no samples", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = DetectFixations(c.samples, FixationParams{50, 100});
    ASSERT_EQ(found.size(), c.fixations.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_NEAR(found[i].x, c.fixations[i].x, 1.5);
      EXPECT_NEAR(found[i].y, c.fixations[i].y, 1.5);
      EXPECT_DOUBLE_EQ(found[i].start_ms, c.fixations[i].start_ms);
      EXPECT_DOUBLE_EQ(found[i].end_ms, c.fixations[i].end_ms);
    }
  }
}

// A recording from (time, line) pairs.
Recording Rows(std::vector<std::pair<double, std::string>> rows) {
  Recording r;
  for (const auto& [t, line] : rows) r.lines.push_back({t, ClassifyLine(line)});
  return r;
}

std::vector<std::pair<double, std::string>> Points(double x, double y, double from_ms,
                                                   double to_ms) {
  std::vector<std::pair<double, std::string>> rows;
  for (const GazeSample& s : Dwell(x, y, from_ms, to_ms)) {
    rows.emplace_back(s.time_ms, "GP " + std::to_string(s.x) + " " + std::to_string(s.y));
  }
  return rows;
}

std::vector<std::pair<double, std::string>> Cat(
    std::vector<std::vector<std::pair<double, std::string>>> parts) {
  std::vector<std::pair<double, std::string>> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::string Intervals(const std::vector<gazerelay_client::Interval>& list) {
  std::string text;
  for (const auto& i : list)
    text += (text.empty() ? "" : " ") + std::to_string(static_cast<int>(i.start_ms)) + "-" +
            std::to_string(static_cast<int>(i.end_ms));
  return text;
}

TEST(Scanpath, MarksGapsWhilePresentAndAwayTimes) {
  const struct {
    const char* name;
    Recording recording;
    const char* gaps;
    const char* away;
    std::size_t fixations;
    unsigned long long off_screen;
  } cases[] = {
      {"a steady stream", Rows(Cat({{{0, "UP"}}, Points(500, 500, 10, 400)})), "", "", 1, 0},
      {"a silence while present is a gap and splits the fixation",
       Rows(Cat({{{0, "UP"}}, Points(500, 500, 10, 200), Points(500, 500, 600, 800)})), "200-600",
       "", 2, 0},
      {"a silence while away is no gap",
       Rows(Cat({{{0, "UP"}},
                 Points(500, 500, 10, 200),
                 {{210, "UN"}, {900, "UP"}},
                 Points(500, 500, 910, 1100)})),
       "", "210-900", 2, 0},
      {"away to the end", Rows(Cat({Points(500, 500, 0, 200), {{300, "UN"}, {2000, "GT"}}})), "",
       "300-2000", 1, 0},
      {"no gaze after presence begins is a gap up to UN", Rows({{0, "UP"}, {1000, "UN"}}), "0-1000",
       "1000-1000", 0, 0},
      {"a gap at the end", Rows(Cat({Points(500, 500, 0, 200), {{900, "GN"}}})), "200-900", "", 1,
       0},
      {"a tracking loss is no gap, and a fixation does not span it",
       Rows(Cat({{{0, "UP"}},
                 Points(500, 500, 10, 200),
                 {{210, "GN"}, {700, "GT"}},
                 Points(500, 500, 700, 900)})),
       "", "", 2, 0},
      {"lost to the end is no gap", Rows(Cat({Points(500, 500, 0, 200), {{210, "GN"}}})), "", "", 1,
       0},
      {"lost before the window's rows begin, the silence until GT is no gap",
       Rows(Cat({{{0, "GN"}, {800, "GT"}}, Points(500, 500, 800, 1000)})), "", "", 1, 0},
      {"after GT the silence counts from GT",
       Rows(Cat({{{0, "GN"}, {500, "GT"}}, Points(500, 500, 900, 1100)})), "500-900", "", 1, 0},
      {"away and lost at once: neither end makes a gap",
       Rows(Cat({Points(500, 500, 0, 200),
                 {{210, "GN"}, {300, "UN"}, {900, "UP"}, {1500, "GT"}},
                 Points(500, 500, 1500, 1700)})),
       "", "300-900", 2, 0},
      {"an off-screen point breaks the fixation and is left out",
       Rows(Cat({Points(500, 500, 0, 150),
                 {{160, "GP -1 500"}},
                 Points(500, 500, 170, 300),
                 {{310, "GP 1e300 5"}}})),
       "", "", 2, 2},
      {"the screen's far edge is off it",
       Rows({{0, "GP 1920 0"}, {10, "GP 0 1080"}, {20, "GP 1919 1079"}}), "", "", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = gazerelay_client::Analyse(c.recording, AnalysisParams{});
    EXPECT_EQ(Intervals(s.gaps), c.gaps);
    EXPECT_EQ(Intervals(s.away), c.away);
    EXPECT_EQ(s.fixations.size(), c.fixations);
    EXPECT_EQ(s.off_screen, c.off_screen);
    EXPECT_EQ(s.on_screen.size() + s.off_screen, s.gaze_points);
  }
}

}  // namespace
