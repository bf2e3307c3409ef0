// The pieces of the tracker bridges that decide what reaches the engine: the
// Open Gaze API record reader (outside input), the mapping to pixels, the
// presence watchdog, the back-off, the states a bridge starts from and the
// bridges' command-line options.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridges/bridge.h"
#include "gazeengine/service/hub.h"
#include "gazeengine/service/source.h"
#include "gazeengine/states.h"
#include "bridges/mouse/desktop.h"
#include "bridges/oga/oga_record.h"
#include "command_line.h"
#include "options.h"

namespace gazeengine::service {
namespace {

using oga::Result;

struct Outcome {
  Result result;
  double x = 0;
  double y = 0;
  bool valid = false;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  const char* names[] = {"Record", "Ignored", "Refused", "Screen", "Bad", "NeedMore"};
  out << names[static_cast<int>(o.result)];
  if (o.result == Result::Record)
    out << "(" << o.x << ", " << o.y << (o.valid ? ", valid)" : ", invalid)");
  return out;
}

Outcome Rec(double x, double y, bool valid = true) { return {Result::Record, x, y, valid}; }
const Outcome kBad{Result::Bad};
const Outcome kIgnored{Result::Ignored};

// Feeds each chunk in turn, reading every element it completes.
// The IDs of the NACKs ReadAll saw.
std::vector<std::string> refused;

std::vector<Outcome> ReadAll(const std::vector<std::string>& chunks,
                             OgaPoint point = OgaPoint::Best) {
  oga::RecordReader reader(point);
  std::vector<Outcome> seen;
  for (const std::string& chunk : chunks) {
    reader.Feed(chunk);
    oga::GazeRecord record;
    std::string_view why;
    for (Result r; (r = reader.Next(record, why)) != Result::NeedMore;) {
      if (r == Result::Bad) {
        EXPECT_FALSE(why.empty());
      }
      seen.push_back(r == Result::Record ? Rec(record.x, record.y, record.valid) : Outcome{r});
      if (r == Result::Refused) refused.emplace_back(why);
    }
  }
  return seen;
}

std::string Record(const std::string& x, const std::string& y, const std::string& v) {
  return "<REC BPOGX=\"" + x + "\" BPOGY=\"" + y + "\" BPOGV=\"" + v + "\" />\r\n";
}

// Long text in many reads, as a server or an attacker would send it.
std::vector<std::string> InChunks(const std::string& text, std::size_t size) {
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < text.size(); i += size) chunks.push_back(text.substr(i, size));
  return chunks;
}

TEST(OgaRecordReader, ReadsRecordsAndSkipsWhatIsBad) {
  const std::string good = Record("0.5", "0.25", "1");
  const std::string huge =
      "<REC BPOGX=\"" + std::string(100'000, '7') + "\" BPOGY=\"0\" BPOGV=\"1\" />\r\n";
  const std::string endless = "<REC " + std::string(200'000, 'A');
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Outcome> expected;
  } cases[] = {
      {"a good record", {good}, {Rec(0.5, 0.25)}},
      {"a record with the server's other fields",
       {"<REC CNT=\"72\" TIME=\"1.26\" FPOGX=\"0.1\" BPOGX=\"0.75\" BPOGY=\"1\" BPOGV=\"1\" "
        "USER=\"a b&amp;c\" />\r\n"},
       {Rec(0.75, 1)}},
      {"no space before the end, no line end",
       {"<REC BPOGX=\"0\" BPOGY=\"0\" BPOGV=\"1\"/>"},
       {Rec(0, 0)}},
      // A tracker fills in a placeholder point during a blink or with no
      // eyes: not tracked, never a bad record, whatever the point says.
      {"BPOGV=0: not tracked", {Record("0.5", "0.5", "0")}, {Rec(0, 0, false)}},
      {"BPOGV=0 at -5, -5", {Record("-5.00000", "-5.00000", "0")}, {Rec(0, 0, false)}},
      {"BPOGV=0 with nan", {Record("nan", "nan", "0")}, {Rec(0, 0, false)}},
      {"BPOGV=0 with an empty point", {Record("", "", "0")}, {Rec(0, 0, false)}},
      {"an ACK is passed over",
       {"<ACK ID=\"ENABLE_SEND_DATA\" STATE=\"1\" />\r\n", good},
       {kIgnored, Rec(0.5, 0.25)}},
      {"missing BPOGX", {"<REC BPOGY=\"0.5\" BPOGV=\"1\" />\r\n"}, {kBad}},
      {"missing BPOGV", {"<REC BPOGX=\"0.5\" BPOGY=\"0.5\" />\r\n"}, {kBad}},
      {"NaN", {Record("nan", "0.5", "1")}, {kBad}},
      {"infinity", {Record("0.5", "inf", "1")}, {kBad}},
      {"1e308", {Record("1e308", "0.5", "1")}, {kBad}},
      {"beyond a double", {Record("0.5", "1e999", "1")}, {kBad}},
      {"far negative", {Record("-3", "0.5", "1")}, {kBad}},
      {"just off the screen is kept (clamped when mapped)",
       {Record("-0.1", "1.2", "1")},
       {Rec(-0.1, 1.2)}},
      {"not a number", {Record("0.5x", "0.5", "1")}, {kBad}},
      {"an empty value", {Record("", "0.5", "1")}, {kBad}},
      {"BPOGV neither 0 nor 1", {Record("0.5", "0.5", "2")}, {kBad}},
      {"a field twice",
       {"<REC BPOGX=\"0.1\" BPOGX=\"0.2\" BPOGY=\"0\" BPOGV=\"1\" />\r\n"},
       {kBad}},
      {"single quotes", {"<REC BPOGX='0.5' BPOGY=\"0.5\" BPOGV=\"1\" />\r\n"}, {kBad}},
      {"an unquoted value", {"<REC BPOGX=0.5 BPOGY=\"0.5\" BPOGV=\"1\" />\r\n"}, {kBad}},
      {"attributes run together", {"<REC BPOGX=\"0.5\"BPOGY=\"0.5\" BPOGV=\"1\" />\r\n"}, {kBad}},
      {"not self-closing",
       {"<REC BPOGX=\"0.5\" BPOGY=\"0.5\" BPOGV=\"1\">\r\n</REC>\r\n", good},
       {kBad, kBad, Rec(0.5, 0.25)}},
      {"two records in one read",
       {good + Record("1", "0", "0")},
       {Rec(0.5, 0.25), Rec(0, 0, false)}},
      {"a record cut across reads",
       {"<REC BPOGX=\"0.5\" BPO", "GY=\"0.25\" BPOGV", "=\"1\" />\r\n"},
       {Rec(0.5, 0.25)}},
      {"one byte at a time", InChunks(good + good, 1), {Rec(0.5, 0.25), Rec(0.5, 0.25)}},
      {"a record cut short, then a good one",
       {"<REC BPOGX=\"0.5\" BPOGY=\r\n" + good},
       {kBad, Rec(0.5, 0.25)}},
      {"a record cut by the next", {"<REC BPOGX=\"0.5\" " + good}, {kBad, Rec(0.5, 0.25)}},
      {"garbage, then a good record",
       {"\x01\xff garbage > more\r\n" + good},
       {kBad, Rec(0.5, 0.25)}},
      {"garbage over several reads counts once",
       {"abc", "def\r\n", "ghi" + good},
       {kBad, Rec(0.5, 0.25)}},
      {"an element of 100 kB", InChunks(huge + good, 4096), {kBad, Rec(0.5, 0.25)}},
      {"an element that never ends, then a line",
       InChunks(endless + "\r\n" + good, 4096),
       {kBad, Rec(0.5, 0.25)}},
      {"an element that never ends, then the next",
       InChunks(endless + good, 4096),
       {kBad, Rec(0.5, 0.25)}},
      {"only blank lines", {"\r\n\r\n  \t"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAll(c.chunks), c.expected);
  }
}

TEST(OgaRecordReader, TakesThePointItWasAskedFor) {
  const std::string all =
      "<REC FPOGX=\"0.1\" FPOGY=\"0.2\" FPOGV=\"1\" LPOGX=\"0.3\" LPOGY=\"0.4\" LPOGV=\"1\" "
      "RPOGX=\"0.5\" RPOGY=\"0.6\" RPOGV=\"1\" BPOGX=\"0.7\" BPOGY=\"0.8\" BPOGV=\"1\" />\r\n";
  auto eyes = [](const char* lv, const char* rv) {
    return std::string("<REC LPOGX=\"0.25\" LPOGY=\"0.5\" LPOGV=\"") + lv +
           "\" RPOGX=\"0.75\" RPOGY=\"1\" RPOGV=\"" + rv + "\" />\r\n";
  };
  const struct {
    const char* name;
    OgaPoint point;
    std::string chunk;
    Outcome expected;
  } cases[] = {
      {"best", OgaPoint::Best, all, Rec(0.7, 0.8)},
      {"fixation", OgaPoint::Fixation, all, Rec(0.1, 0.2)},
      {"left", OgaPoint::Left, all, Rec(0.3, 0.4)},
      {"right", OgaPoint::Right, all, Rec(0.5, 0.6)},
      {"average of both eyes", OgaPoint::Average, eyes("1", "1"), Rec(0.5, 0.75)},
      {"average, the left eye alone", OgaPoint::Average, eyes("1", "0"), Rec(0.25, 0.5)},
      {"average, the right eye alone", OgaPoint::Average, eyes("0", "1"), Rec(0.75, 1)},
      {"average, neither eye", OgaPoint::Average, eyes("0", "0"), Rec(0, 0, false)},
      {"average, a blink's placeholder beside a seen eye", OgaPoint::Average,
       "<REC LPOGX=\"-5\" LPOGY=\"nan\" LPOGV=\"0\" RPOGX=\"0.4\" RPOGY=\"0.6\" RPOGV=\"1\" "
       "/>\r\n",
       Rec(0.4, 0.6)},
      {"average without the right eye", OgaPoint::Average, Record("0.5", "0.5", "1"), kBad},
      {"fixation without its fields", OgaPoint::Fixation, Record("0.5", "0.5", "1"), kBad},
      {"left eye far off", OgaPoint::Left, "<REC LPOGX=\"3\" LPOGY=\"0.5\" LPOGV=\"1\" />\r\n",
       kBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAll({c.chunk}, c.point), std::vector<Outcome>{c.expected});
  }
}

TEST(OgaRecordReader, ANackNamesTheRefusedSet) {
  const Outcome kRefused{Result::Refused};
  const struct {
    const char* name;
    std::string chunk;
    std::vector<Outcome> expected;
    std::vector<std::string> ids;
  } cases[] = {
      {"a NACK", "<NACK ID=\"ENABLE_SEND_POG_FIX\" />\r\n", {kRefused}, {"ENABLE_SEND_POG_FIX"}},
      {"an ID that is no name is not repeated",
       "<NACK ID=\"A B\x1b[2J\" />\r\n",
       {kRefused},
       {"?"}},
      {"a NACK without an ID", "<NACK />\r\n", {kRefused}, {"?"}},
      {"an ACK", "<ACK ID=\"ENABLE_SEND_DATA\" STATE=\"1\" />\r\n", {kIgnored}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refused.clear();
    EXPECT_EQ(ReadAll({c.chunk}), c.expected);
    EXPECT_EQ(refused, c.ids);
  }
}

TEST(OgaRecordReader, ReadsTheTrackersScreen) {
  const struct {
    const char* name;
    std::string chunk;
    Result result;
    oga::ScreenSize screen;
  } cases[] = {
      {"a screen",
       R"(<ACK ID="SCREEN_SIZE" X="0" Y="0" WIDTH="1920" HEIGHT="1080" />)",
       Result::Screen,
       {0, 0, 1920, 1080}},
      {"left of and above the main one",
       R"(<ACK ID="SCREEN_SIZE" X="-2560" Y="-360" WIDTH="2560" HEIGHT="1440" />)",
       Result::Screen,
       {-2560, -360, 2560, 1440}},
      {"no height", R"(<ACK ID="SCREEN_SIZE" X="0" Y="0" WIDTH="1920" />)", Result::Bad, {}},
      {"a width of 0",
       R"(<ACK ID="SCREEN_SIZE" X="0" Y="0" WIDTH="0" HEIGHT="1080" />)",
       Result::Bad,
       {}},
      {"a fraction of a pixel",
       R"(<ACK ID="SCREEN_SIZE" X="0.5" Y="0" WIDTH="1920" HEIGHT="1080" />)",
       Result::Bad,
       {}},
      {"beyond any screen",
       R"(<ACK ID="SCREEN_SIZE" X="0" Y="0" WIDTH="100001" HEIGHT="1080" />)",
       Result::Bad,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oga::RecordReader reader;
    reader.Feed(c.chunk);
    oga::GazeRecord record;
    std::string_view why;
    EXPECT_EQ(reader.Next(record, why), c.result);
    if (c.result == Result::Screen) {
      EXPECT_EQ(reader.screen(), c.screen);
    }
  }
}

TEST(OgaRecordReader, EnablesThePointItReads) {
  const std::string data = "<SET ID=\"ENABLE_SEND_DATA\" STATE=\"1\" />\r\n";
  auto set = [](const char* id) {
    return std::string("<SET ID=\"") + id + "\" STATE=\"1\" />\r\n";
  };
  EXPECT_EQ(oga::EnableCommands(OgaPoint::Best), set("ENABLE_SEND_POG_BEST") + data);
  EXPECT_EQ(oga::EnableCommands(OgaPoint::Fixation), set("ENABLE_SEND_POG_FIX") + data);
  EXPECT_EQ(oga::EnableCommands(OgaPoint::Left), set("ENABLE_SEND_POG_LEFT") + data);
  EXPECT_EQ(oga::EnableCommands(OgaPoint::Right), set("ENABLE_SEND_POG_RIGHT") + data);
  EXPECT_EQ(oga::EnableCommands(OgaPoint::Average),
            set("ENABLE_SEND_POG_LEFT") + set("ENABLE_SEND_POG_RIGHT") + data);
}

TEST(OgaRecordReader, WaitsForTheRestOfARecord) {
  oga::RecordReader reader;
  oga::GazeRecord record;
  std::string_view why;
  reader.Feed("<REC BPOGX=\"0.5\" BPOGY=\"0.5\" BP");
  EXPECT_EQ(reader.Next(record, why), Result::NeedMore);
  EXPECT_EQ(reader.Next(record, why), Result::NeedMore);
  reader.Feed("OGV=\"1\" />");
  EXPECT_EQ(reader.Next(record, why), Result::Record);
  EXPECT_EQ(reader.Next(record, why), Result::NeedMore);
}

TEST(ScreenMapping, FractionsBecomePixelsFromTheTopLeft) {
  constexpr auto kTop = bridge::Origin::TopLeft;
  constexpr auto kBottom = bridge::Origin::BottomLeft;
  const struct {
    const char* name;
    double fx, fy;
    unsigned width, height;
    bridge::Origin origin;
    double x, y;
  } cases[] = {
      {"top left", 0, 0, 1920, 1080, kTop, 0, 0},
      // A client places a cursor at the point: the far edge is the last
      // pixel, never the one past it.
      {"bottom right is the last pixel", 1, 1, 1920, 1080, kTop, 1919, 1079},
      {"within the last pixel", 0.9999, 0.9999, 1920, 1080, kTop, 1919, 1079},
      {"the last pixel's left half", 1919.25 / 1920, 1078.5 / 1080, 1920, 1080, kTop, 1919, 1078.5},
      {"the middle", 0.5, 0.5, 1920, 1080, kTop, 960, 540},
      {"a quarter in", 0.25, 0.75, 1920, 1080, kTop, 480, 810},
      // The relay rounds when it prints: the engine passes the exact halves.
      {"just under half a pixel", 0.49999 / 1024, 0.5 / 1024, 1024, 1024, kTop, 0.49999, 0.5},
      {"one and a half pixels", 1.5 / 1024, 2.5 / 1024, 1024, 1024, kTop, 1.5, 2.5},
      {"off the left and bottom is the edge", -0.1, 1.2, 1920, 1080, kTop, 0, 1079},
      {"a screen one pixel wide", 1, 0.5, 1, 1080, kTop, 0, 540},
      {"another screen", 0.5, 0.5, 2560, 1440, kTop, 1280, 720},
      {"a bottom-left origin is flipped", 0.25, 0.25, 1920, 1080, kBottom, 480, 810},
      {"its top is the first line", 0, 1, 1920, 1080, kBottom, 0, 0},
      {"its bottom is the last line", 1, 0, 1920, 1080, kBottom, 1919, 1079},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = bridge::ToPixels(c.fx, c.fy, c.width, c.height, c.origin);
    ASSERT_TRUE(p.has_value());
    EXPECT_DOUBLE_EQ(p->x, c.x);
    EXPECT_DOUBLE_EQ(p->y, c.y);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(bridge::ToPixels(nan, 0.5, 1920, 1080).has_value());
  EXPECT_FALSE(
      bridge::ToPixels(0.5, std::numeric_limits<double>::infinity(), 1920, 1080).has_value());
}

// The order --monitor counts in, whatever order the platform lists them.
TEST(Desktop, MonitorsAreCountedLeftToRightThenTopToBottom) {
  const struct {
    std::vector<Area> listed;
    std::vector<Area> counted;
  } cases[] = {
      // The primary monitor on the right, listed first.
      {{{1920, 0, 1280, 1024}, {0, 0, 1920, 1080}}, {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}},
      // Stacked: the upper one first.
      {{{0, 1080, 1920, 1080}, {0, 0, 1920, 1080}}, {{0, 0, 1920, 1080}, {0, 1080, 1920, 1080}}},
      // A taller monitor whose top is lower still counts by its left edge.
      {{{1920, 0, 1920, 1080}, {0, 200, 1920, 1080}},
       {{0, 200, 1920, 1080}, {1920, 0, 1920, 1080}}},
  };
  for (auto c : cases) {
    OrderMonitors(c.listed);
    EXPECT_EQ(c.listed, c.counted);
  }
}

TEST(Desktop, AnAreaHoldsItsPixelsAndNotItsNeighboursEdge) {
  const Area second{1920, 0, 1280, 1024};
  const struct {
    double x;
    double y;
    bool held;
  } cases[] = {{1920, 0, true},     {3199, 1023, true}, {3199.5, 1023.5, true}, {1919, 0, false},
               {1919.5, 10, false}, {3200, 10, false},  {2000, 1024, false},    {2000, -1, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(second.Holds(c.x, c.y), c.held) << c.x << "," << c.y;
  }
}

TEST(PresenceWatchdog, AwayOnceNothingShowsTheUserForTheWholeSpell) {
  using std::chrono::milliseconds;
  const Clock::time_point t0{std::chrono::seconds(100)};
  bridge::PresenceWatchdog watchdog(std::chrono::seconds(1));
  EXPECT_FALSE(watchdog.Present(t0)) << "nobody is present before anything shows them";
  watchdog.Seen(t0);
  EXPECT_TRUE(watchdog.Present(t0 + milliseconds(999)));
  EXPECT_FALSE(watchdog.Present(t0 + milliseconds(1000)));
  watchdog.Seen(t0 + milliseconds(1500));
  EXPECT_TRUE(watchdog.Present(t0 + milliseconds(2000)));
  watchdog.Forget();
  EXPECT_FALSE(watchdog.Present(t0 + milliseconds(2000)));
}

TEST(TrackingFilter, TrackedAtTheFirstGoodDatumAndLostOnlyAfterABadRun) {
  const struct {
    const char* name;
    const char* datums;   // g: good, b: bad, f: forgotten (silence)
    const char* tracked;  // after each: T or N
  } cases[] = {
      {"nothing tracked before a good datum", "bbb", "NNN"},
      {"the first good datum", "bg", "NT"},
      {"one eye good, the other poor, interleaved", "gbgbgbgb", "TTTTTTTT"},
      {"two bad between good ones", "gbbgbbg", "TTTTTTT"},
      {"three bad in a row", "gbbbb", "TTTNN"},
      {"regained at once", "gbbbg", "TTTNT"},
      {"a good datum starts the count again", "gbbgbbb", "TTTTTTN"},
      {"silence forgets", "gfbg", "TNNT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge::TrackingFilter filter(3);
    std::string tracked;
    for (const char* d = c.datums; *d != '\0'; ++d) {
      bool now = false;
      if (*d == 'f') {
        filter.Forget();
      } else {
        now = filter.Take(*d == 'g');
      }
      tracked += *d == 'f' ? 'N' : (now ? 'T' : 'N');
    }
    EXPECT_EQ(tracked, c.tracked);
  }
}

TEST(PeerClock, APeersTimesKeepTheirSpacingOnTheFastestDatumsOffset) {
  struct Step {
    double peer_s, arrival_ms, expected_ms;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      // 5, 1 and 3 ms on the way: each later datum takes the 1 ms one's offset.
      {"delays vary", {{0.0, 105, 105}, {0.010, 111, 111}, {0.020, 123, 121}}},
      {"a datum late by less than the jump limit keeps the offset",
       {{0.0, 100, 100}, {0.010, 610, 110}}},
      {"the peer's clock goes back: the mapping starts again",
       {{10.0, 100, 100}, {0.0, 120, 120}, {0.010, 130, 130}}},
      {"the peer's clock jumps ahead: an earlier offset than any seen",
       {{0.0, 100, 100}, {100.0, 110, 110}, {100.010, 125, 120}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge::PeerClock clock;
    for (const Step& s : c.steps) {
      const double mapped = clock.ToSteadyMs(s.peer_s, s.arrival_ms);
      EXPECT_NEAR(mapped, s.expected_ms, 1e-9) << "peer " << s.peer_s;
      EXPECT_LE(mapped, s.arrival_ms);
    }
  }
}

TEST(PeerClock, AClockThatDriftsIsFollowedWithinTwoWindows) {
  // The peer's clock loses 0.1 ms a second against ours; every datum takes
  // 2 ms. After a minute an offset fixed at the first datum would be 6 ms
  // off; the windowed one is at most two windows' drift behind.
  bridge::PeerClock clock;
  double error_ms = 0;
  for (int second = 0; second <= 60; ++second) {
    const double arrival_ms = second * 1000.0 + 2;
    const double peer_s = second - second * 0.0001;
    const double taken_ms = second * 1000.0;
    error_ms = taken_ms - clock.ToSteadyMs(peer_s, arrival_ms);
  }
  EXPECT_GE(error_ms, -2.0 - 1e-9);
  EXPECT_LE(error_ms, 2 * bridge::PeerClock::kWindowMs / 1000 * 0.1);
}

TEST(Backoff, DoublesFromATenthOfASecondToTwoSeconds) {
  using std::chrono::milliseconds;
  bridge::Backoff backoff;
  std::vector<milliseconds> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(backoff.Next());
  EXPECT_EQ(waits, (std::vector<milliseconds>{
                       milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(800),
                       milliseconds(1600), milliseconds(2000), milliseconds(2000)}));
  backoff.Reset();
  EXPECT_EQ(backoff.Next(), milliseconds(100));
}

// A bridge whose attempts end as scripted, counting the waits between them
// instead of sleeping.
class ScriptedBridge final : public bridge::Bridge {
 public:
  explicit ScriptedBridge(std::vector<Outcome> script)
      : Bridge("scripted"), script_(std::move(script)) {}
  using Bridge::Outcome;
  std::vector<std::chrono::milliseconds> waits;

 protected:
  Outcome Attempt(Hub&, bridge::States&, std::string& why) override {
    why = "scripted";
    if (next_ == script_.size()) return Outcome::Stopping;
    return script_[next_++];
  }
  bool Pause(Hub&, std::chrono::milliseconds wait) override {
    waits.push_back(wait);
    return true;
  }

 private:
  std::vector<Outcome> script_;
  std::size_t next_ = 0;
};

TEST(BridgeRetries, BackOffGrowsUntilAPeerServesThenStartsAgain) {
  using std::chrono::milliseconds;
  using O = ScriptedBridge::Outcome;
  constexpr O U = O::Unreachable;  // refused, or answered and never sent a record
  constexpr O S = O::Served;
  const struct {
    const char* name;
    std::vector<O> attempts;
    std::vector<int> waits_ms;
  } cases[] = {
      {"never reached", {U, U, U, U, U, U, U}, {100, 200, 400, 800, 1600, 2000, 2000}},
      {"a peer that served starts it again", {U, U, U, S, U, U}, {100, 200, 400, 100, 200, 400}},
      {"served at once", {S, S, S}, {100, 100, 100}},
      {"served after the limit",
       {U, U, U, U, U, U, S, U},
       {100, 200, 400, 800, 1600, 2000, 100, 200}},
      {"the engine stopping ends it without a wait", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub;
    std::string error;
    ASSERT_TRUE(hub.Open(&error)) << error;
    ScriptedBridge bridge(c.attempts);
    bridge.Run(hub);
    std::vector<milliseconds> expected;
    for (int ms : c.waits_ms) expected.push_back(milliseconds(ms));
    EXPECT_EQ(bridge.waits, expected);
  }
}

// The engine starts out reporting a user in front of a working tracker; a
// bridge must have said otherwise before the first client can ask, or that
// client is told "present" by a tracker nobody has reached yet.
TEST(BridgeStart, EveryBridgeSaysNobodyIsTrackedOrPresentBeforeItRuns) {
  struct Case {
    const char* name;
    std::unique_ptr<Source> source;
  };
  Case cases[] = {{"oga", MakeOgaSource({})},
                  {"pupil", MakePupilSource({})},
                  {"mouse", MakeMouseSource(60, kMouseAwayAfter)}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub;
    std::string error;
    ASSERT_TRUE(hub.Open(&error)) << error;
    c.source->Prepare(hub);
    std::map<std::string, std::int32_t> states;
    for (const Event& e : hub.Take()) {
      if (e.kind == Event::Kind::State) states[e.path] = e.value;
    }
    EXPECT_EQ(states, (std::map<std::string, std::int32_t>{
                          {GZ_STATE_USER_PRESENCE, GZ_USER_PRESENCE_AWAY},
                          {GZ_STATE_GAZE_TRACKING, GZ_GAZE_TRACKING_NOT_TRACKED}}));
  }
}

TEST(BridgeOptions, EachSourceTakesItsOwnOptionsStrictly) {
  const struct {
    std::vector<std::string> args;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{"--source", "oga"}, nullptr},
      {{"--source", "oga", "--remote", "192.168.1.20:4242", "--screen", "2560x1440"}, nullptr},
      {{"--source=oga", "--remote=[::1]:4242"}, nullptr},
      {{"--source", "pupil", "--surface", "desk", "--min-confidence", "0.8"}, nullptr},
      {{"--source", "mouse", "--rate", "120", "--away-after", "0.5"}, nullptr},
      {{"--source", "oga", "--remote", "4242"}, "--remote takes HOST:PORT"},
      {{"--source", "oga", "--remote", ":4242"}, "--remote takes HOST:PORT"},
      {{"--source", "oga", "--remote", "host:0"}, "--remote takes HOST:PORT"},
      {{"--source", "oga", "--remote", "host:65536"}, "--remote takes HOST:PORT"},
      {{"--source", "oga", "--remote", "host:+42"}, "--remote takes HOST:PORT"},
      {{"--source", "oga", "--remote", "::1:4242"}, "--remote takes HOST:PORT"},
      {{"--source", "oga", "--remote"}, "--remote needs a value"},
      {{"--source", "oga", "--screen", "1920"}, "--screen takes WIDTHxHEIGHT"},
      {{"--source", "oga", "--screen", "0x1080"}, "--screen takes WIDTHxHEIGHT"},
      {{"--source", "oga", "--screen", "1920x-5"}, "--screen takes WIDTHxHEIGHT"},
      {{"--source", "oga", "--screen", "1920x1080x2"}, "--screen takes WIDTHxHEIGHT"},
      {{"--source", "oga", "--screen", "100001x10"}, "--screen takes WIDTHxHEIGHT"},
      {{"--source", "pupil", "--min-confidence", "1.5"},
       "--min-confidence takes a number from 0 to 1"},
      {{"--source", "pupil", "--min-confidence", "nan"},
       "--min-confidence takes a number from 0 to 1"},
      {{"--source", "pupil", "--surface", ""}, "--surface needs the name of a surface"},
      {{"--source", "mouse", "--away-after", "0"}, "--away-after takes a number of seconds"},
      {{"--source", "mouse", "--away-after", "ten"}, "--away-after takes a number of seconds"},
      {{"--source", "mouse", "--monitor", "0"}, nullptr},
      {{"--source", "mouse", "--monitor", "255"}, nullptr},
      {{"--source", "mouse", "--monitor", "-1"}, "--monitor takes a monitor's number"},
      {{"--source", "mouse", "--monitor", "256"}, "--monitor takes a monitor's number"},
      {{"--source", "mouse", "--monitor", "left"}, "--monitor takes a monitor's number"},
      {{"--source", "mouse", "--monitor", ""}, "--monitor takes a monitor's number"},
      {{"--source", "lsl", "--monitor", "1"}, "--monitor goes with --source mouse"},
      {{"--remote", "h:1"}, "--remote goes with --source oga or pupil"},
      {{"--source", "mouse", "--screen", "800x600"}, "--screen goes with --source oga or pupil"},
      {{"--source", "oga", "--surface", "desk"}, "--surface goes with --source pupil"},
      {{"--source", "oga", "--min-confidence", "0.5"}, "--min-confidence goes with --source pupil"},
      {{"--source", "oga", "--away-after", "3"}, "--away-after goes with --source mouse"},
      {{"--source", "oga", "--rate", "60"}, "--rate goes with"},
      {{"--source", "mouse", "--file", "x.csv"}, "--file goes with"},
      {{"--source", "pupil", "--seed", "2"}, "--seed goes with"},
      {{"--source", "oga", "--point", "average"}, nullptr},
      {{"--source", "oga", "--point", "gaze"}, "--point takes best, fixation"},
      {{"--source", "oga", "--point", "Best"}, "--point takes best, fixation"},
      {{"--source", "pupil", "--point", "best"}, "--point goes with --source oga"},
      {{"--source", "webcam", "--port", "0"}, nullptr},
      {{"--source", "webcam", "--port", "65535"}, nullptr},
      {{"--source", "webcam", "--port", "65536"}, "--port takes a port from 0 to 65535"},
      {{"--source", "webcam", "--port", "-1"}, "--port takes a port from 0 to 65535"},
      {{"--source", "webcam", "--port", "+80"}, "--port takes a port from 0 to 65535"},
      {{"--source", "webcam", "--page", ""}, "--page needs a directory"},
      {{"--source", "webcam", "--screen", "800x600", "--smooth", "--open"}, nullptr},
      {{"--source", "oga", "--smooth"}, "--smooth goes with --source webcam"},
      {{"--source", "mouse", "--port", "3493"}, "--port goes with --source webcam"},
      {{"--source", "nosuch"}, "unknown source"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const Parsed parsed = Parse(c.args);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed.ok) << parsed.error;
    } else {
      EXPECT_FALSE(parsed.ok);
      EXPECT_EQ(parsed.error.rfind(c.error, 0), 0u) << parsed.error;
    }
  }
}

TEST(BridgeOptions, ValuesArriveAsGiven) {
  const Parsed oga = Parse({"--source", "oga", "--remote", "[::1]:5555", "--screen", "2560X1440"});
  ASSERT_TRUE(oga.ok) << oga.error;
  EXPECT_EQ(oga.options.bridge.host, "::1");
  EXPECT_EQ(oga.options.bridge.port, 5555);
  EXPECT_EQ(oga.options.bridge.screen_width, 2560u);
  EXPECT_EQ(oga.options.bridge.screen_height, 1440u);

  EXPECT_EQ(Parse({"--source", "oga", "--point", "fixation"}).options.bridge.point,
            OgaPoint::Fixation);
  EXPECT_EQ(Parse({"--source", "oga", "--point", "left"}).options.bridge.point, OgaPoint::Left);
  EXPECT_EQ(Parse({"--source", "oga", "--point", "right"}).options.bridge.point, OgaPoint::Right);

  const Parsed defaults = Parse({"--source", "oga"});
  ASSERT_TRUE(defaults.ok) << defaults.error;
  EXPECT_EQ(defaults.options.bridge.host, "");
  EXPECT_EQ(defaults.options.bridge.port, 0) << "0: the bridge's own default";
  EXPECT_EQ(defaults.options.bridge.screen_width, 1920u);
  EXPECT_EQ(defaults.options.bridge.screen_height, 1080u);
  EXPECT_EQ(defaults.options.bridge.point, OgaPoint::Best);
  EXPECT_FALSE(defaults.options.bridge.screen_given) << "oga then asks the tracker";
  EXPECT_TRUE(oga.options.bridge.screen_given);

  const Parsed mouse = Parse({"--source", "mouse", "--away-after", "1.5"});
  ASSERT_TRUE(mouse.ok) << mouse.error;
  EXPECT_EQ(mouse.options.away_after, std::chrono::milliseconds(1500));
  EXPECT_EQ(Parse({"--source", "mouse"}).options.away_after, std::chrono::seconds(10));
  EXPECT_EQ(Parse({"--source", "mouse", "--monitor", "0"}).options.monitor, 0u)
      << "monitor 0 is a monitor, not the whole desktop";
  EXPECT_EQ(Parse({"--source", "mouse"}).options.monitor, std::nullopt);

  const Parsed pupil =
      Parse({"--source", "pupil", "--surface", "monitor", "--min-confidence", "0.25"});
  ASSERT_TRUE(pupil.ok) << pupil.error;
  EXPECT_EQ(pupil.options.bridge.surface, "monitor");
  EXPECT_DOUBLE_EQ(pupil.options.bridge.min_confidence, 0.25);
}

}  // namespace
}  // namespace gazeengine::service
