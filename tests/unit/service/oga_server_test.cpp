// The Open Gaze API server's pieces without sockets: its option, the request
// reader, a session's answers, the records and the fixation detector. What a
// client receives over TCP is the end-to-end suite's.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "build_contents.h"
#include "command_line.h"
#include "outlets/oga_server/fixations.h"
#include "outlets/oga_server/protocol.h"

namespace gazeengine::service::oga_server {
namespace {

// The word after --oga-server is its port unless it starts another option, in which case the port
// is 4242. A word that is there but is no port from 1 to 65535 is refused rather than replaced by
// the default. Sharing the number 4242 with an oga bridge is fine as long as the bridge reads from
// another host.
TEST(OgaServerOption, ThePortIsOptionalAndNeverTakenFromTheNextOption) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<unsigned> port;  // nullopt with refused: refused
    bool refused = false;
  } cases[] = {
      {"absent", {}, std::nullopt},
      {"alone", {"--oga-server"}, 4242},
      {"with a port", {"--oga-server", "4343"}, 4343},
      {"with =", {"--oga-server=4343"}, 4343},
      {"before an option", {"--oga-server", "--verbose"}, 4242},
      {"with any source", {"--source", "mouse", "--oga-server"}, 4242},
      {"port 0", {"--oga-server", "0"}, std::nullopt, true},
      {"too high", {"--oga-server", "65536"}, std::nullopt, true},
      {"a word", {"--oga-server", "lab"}, std::nullopt, true},
      {"empty", {"--oga-server="}, std::nullopt, true},
      {"beside an oga bridge elsewhere", {"--source", "oga", "--oga-server", "4243"}, 4243},
      {"beside an oga bridge on another host",
       {"--source", "oga", "--remote", "10.0.0.2:4242", "--oga-server"},
       4242},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = Parse(c.args);
    // Fatal on a mismatch, since the checks below read either the error or the options, and each
    // has a meaning only for its own outcome.
    ASSERT_EQ(p.ok, !c.refused) << p.error;
    if (c.refused) {
      EXPECT_NE(p.error.find("--oga-server takes a port"), std::string::npos) << p.error;
      continue;
    }
    // Both must agree on having a port before either is dereferenced; the row without the option
    // expects none at all.
    ASSERT_EQ(p.options.oga_server_port.has_value(), c.port.has_value());
    if (c.port) {
      EXPECT_EQ(*p.options.oga_server_port, *c.port);
    }
  }
  // A bridge that read this engine's own server would serve its records again.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--source", "oga", "--oga-server"},
        std::vector<std::string>{"--source", "oga", "--remote", "localhost:4343", "--oga-server",
                                 "4343"}}) {
    // The first command line clashes through the defaults, 4242 on both sides; the second names
    // 4343 on both sides, with localhost counting as this machine.
    const Parsed p = Parse(args);
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.error.find("is the port --source oga reads from"), std::string::npos) << p.error;
  }
  EXPECT_NE(HelpText(ThisBuild()).find("--oga-server [PORT]"), std::string::npos);
  EXPECT_NE(std::string(UsageText()).find("[--oga-server [PORT]]"), std::string::npos);
}

// Each request fed in every cut, so a line split over reads reads the same.
std::vector<std::string> ReadAll(const std::string& bytes, std::size_t piece,
                                 std::vector<std::string>* bad = nullptr) {
  // One reader lives through all the pieces, since it is the reader that must hold the unfinished
  // part of a line until the rest arrives.
  RequestReader reader;
  std::vector<std::string> lines;
  // The piece must be at least 1, or the loop would never advance. The last piece may be shorter,
  // as substr stops at the end of the bytes.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    reader.Feed(std::string_view(bytes).substr(at, piece));
    Request r;
    const char* why = nullptr;
    // Drained until NeedMore after every feed, because one piece can complete several lines;
    // stopping after the first result would leave the others unread at the end of the input.
    for (RequestReader::Result res;
         (res = reader.Next(r, why)) != RequestReader::Result::NeedMore;) {
      if (res == RequestReader::Result::Request) {
        lines.push_back(r.line);
      } else if (bad != nullptr) {
        // Relies on Next setting the reason whenever it returns Bad: a string cannot be built from
        // a null pointer.
        bad->push_back(why);
      }
    }
  }
  return lines;
}

// A good line comes back without its line end but with its spacing untouched, which the session
// needs to echo it. Blank lines are passed over and count neither as requests nor as bad, and a
// bad line does not harm the one after it.
TEST(OgaRequestReader, TakesWellFormedLinesAndSkipsTheRest) {
  const struct {
    const char* name;
    // A std::string rather than a C string because one row holds a zero byte. That row gives its
    // length, 17, as the string would otherwise end at the zero.
    std::string bytes;
    std::vector<std::string> lines;
    // Counts refused lines, not faults or bytes: the line past the limit adds 1 however long it is
    // and however it was cut.
    std::size_t bad;
  } cases[] = {
      {"CR LF",
       "<SET ID=\"ENABLE_SEND_DATA\" STATE=\"1\" />\r\n",
       {"<SET ID=\"ENABLE_SEND_DATA\" STATE=\"1\" />"},
       0},
      {"bare LF, no space before />",
       "<GET ID=\"SCREEN_SIZE\"/>\n",
       {"<GET ID=\"SCREEN_SIZE\"/>"},
       0},
      {"the client's spacing kept",
       "  <SET  ID=\"A\"   STATE=\"1\"  />  \r\n",
       {"  <SET  ID=\"A\"   STATE=\"1\"  />  "},
       0},
      {"blank lines between", "\r\n\r\n<GET ID=\"A\" />\r\n", {"<GET ID=\"A\" />"}, 0},
      {"no line end yet", "<GET ID=\"A\" />", {}, 0},
      {"not an element", "hello\r\n<GET ID=\"A\" />\r\n", {"<GET ID=\"A\" />"}, 1},
      {"another verb", "<ACK ID=\"A\" />\r\n", {}, 1},
      {"no ID", "<GET VALUE=\"1\" />\r\n", {}, 1},
      {"an ID with a space", "<GET ID=\"A B\" />\r\n", {}, 1},
      {"an empty ID", "<GET ID=\"\" />\r\n", {}, 1},
      {"unclosed", "<GET ID=\"A\"\r\n", {}, 1},
      {"unterminated value", "<GET ID=\"A />\r\n", {}, 1},
      {"attributes run together", "<SET ID=\"A\"STATE=\"1\" />\r\n", {}, 1},
      {"a repeated attribute", "<SET ID=\"A\" ID=\"B\" />\r\n", {}, 1},
      {"text after the element", "<GET ID=\"A\" /> x\r\n", {}, 1},
      {"two elements on a line", "<GET ID=\"A\" /><GET ID=\"B\" />\r\n", {}, 1},
      {"a control character", std::string("<GET ID=\"A\" \0/>\r\n", 17), {}, 1},
      {"a line past the limit, then a good one",
       "<SET ID=\"USER_DATA\" VALUE=\"" + std::string(kMaxRequestBytes, 'x') + "\" />\r\n" +
           "<GET ID=\"A\" />\r\n",
       {"<GET ID=\"A\" />"},
       1},
  };
  for (const auto& c : cases) {
    // Pieces of 1 cut everywhere, even between CR and LF; pieces of 7 cut at odd places within a
    // request; the last size hands over everything in one feed.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.bytes.size() + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      std::vector<std::string> bad;
      EXPECT_EQ(ReadAll(c.bytes, piece, &bad), c.lines);
      EXPECT_EQ(bad.size(), c.bad);
    }
  }
}

// 64 chunks of 64 KiB make 4 MiB without a line end. The reader must report nothing while they
// arrive, then refuse the whole flood as a single line once its end comes, and read the next
// request as usual.
TEST(OgaRequestReader, KeepsAtMostOneLineWhateverAFloodSends) {
  RequestReader reader;
  const std::string chunk(64 * 1024, 'x');
  Request r;
  const char* why = nullptr;
  for (int i = 0; i < 64; ++i) {
    reader.Feed(chunk);
    EXPECT_EQ(reader.Next(r, why), RequestReader::Result::NeedMore);
  }
  reader.Feed("\r\n<GET ID=\"A\" />\r\n");
  // The refusal has to be taken first: results come in the order of the lines, and each call to
  // Next gives one.
  EXPECT_EQ(reader.Next(r, why), RequestReader::Result::Bad);
  ASSERT_EQ(reader.Next(r, why), RequestReader::Result::Request);
  EXPECT_EQ(r.id(), "A");
}

// Puts one request through a reader of its own and returns the session's answer, so what carries
// over from one call to the next is in the session alone. The line is given without its line end,
// which is added here.
std::string Ask(Session& session, const std::string& line,
                std::optional<UserData>* user_data = nullptr) {
  RequestReader reader;
  reader.Feed(line + "\r\n");
  Request r;
  const char* why = nullptr;
  // EXPECT and not ASSERT, since GoogleTest's fatal assertions return without a value and so
  // cannot stand in a function that returns a string.
  EXPECT_EQ(reader.Next(r, why), RequestReader::Result::Request) << line;
  std::optional<UserData> data;
  const std::string answer = session.Answer(r, ServerFacts{}, data);
  // Overwrites the caller's value even when the request carried no user data, so data from an
  // earlier call does not linger.
  if (user_data != nullptr) *user_data = data;
  return answer;
}

// Answers are compared byte for byte, line ends included. An accepted SET comes back with its own
// spacing and attribute order, while a NACK carries the ID alone. Starting a calibration answers
// everything in one string: the ACK, a start and a result for the point, then the overall result.
TEST(OgaSession, AnswersEachRequestAsClientsWaitForIt) {
  const struct {
    const char* name;
    // These put the session into a state that the request then reads back. For example, clearing
    // the points and adding one makes PTS 1 instead of the default 5.
    std::vector<std::string> before;  // asked first, answers not checked
    std::string request;
    std::string answer;
  } cases[] = {
      {"a SET is its own line, ACK for SET",
       {},
       R"(<SET ID="ENABLE_SEND_POG_BEST"   STATE="1"/>)",
       "<ACK ID=\"ENABLE_SEND_POG_BEST\"   STATE=\"1\"/>\r\n"},
      {"attributes in the client's order",
       {},
       R"(<SET STATE="1" ID="ENABLE_SEND_DATA" />)",
       "<ACK STATE=\"1\" ID=\"ENABLE_SEND_DATA\" />\r\n"},
      {"a group with no data is acknowledged",
       {},
       R"(<SET ID="ENABLE_SEND_EYE_LEFT" STATE="1" />)",
       "<ACK ID=\"ENABLE_SEND_EYE_LEFT\" STATE=\"1\" />\r\n"},
      {"and remembered",
       {R"(<SET ID="ENABLE_SEND_EYE_LEFT" STATE="1" />)"},
       R"(<GET ID="ENABLE_SEND_EYE_LEFT" />)",
       "<ACK ID=\"ENABLE_SEND_EYE_LEFT\" STATE=\"1\" />\r\n"},
      {"a state that is not 0 or 1",
       {},
       R"(<SET ID="ENABLE_SEND_DATA" STATE="yes" />)",
       "<NACK ID=\"ENABLE_SEND_DATA\" />\r\n"},
      {"GET of a group",
       {R"(<SET ID="ENABLE_SEND_COUNTER" STATE="1" />)"},
       R"(<GET ID="ENABLE_SEND_COUNTER" />)",
       "<ACK ID=\"ENABLE_SEND_COUNTER\" STATE=\"1\" />\r\n"},
      {"GET of data off",
       {},
       R"(<GET ID="ENABLE_SEND_DATA" />)",
       "<ACK ID=\"ENABLE_SEND_DATA\" STATE=\"0\" />\r\n"},
      {"the tick's frequency",
       {},
       R"(<GET ID="TIME_TICK_FREQUENCY" />)",
       "<ACK ID=\"TIME_TICK_FREQUENCY\" FREQ=\"10000000\" />\r\n"},
      {"the screen",
       {},
       R"(<GET ID="SCREEN_SIZE" />)",
       "<ACK ID=\"SCREEN_SIZE\" X=\"0\" Y=\"0\" WIDTH=\"1920\" HEIGHT=\"1080\" />\r\n"},
      {"the product",
       {},
       R"(<GET ID="PRODUCT_ID" />)",
       "<ACK ID=\"PRODUCT_ID\" VALUE=\"gaze-engine\" />\r\n"},
      {"no camera", {}, R"(<GET ID="CAMERA_SIZE" />)", "<NACK ID=\"CAMERA_SIZE\" />\r\n"},
      {"an unknown GET", {}, R"(<GET ID="NO_SUCH_THING" />)", "<NACK ID=\"NO_SUCH_THING\" />\r\n"},
      {"an unknown SET",
       {},
       R"(<SET ID="NO_SUCH_THING" STATE="1" />)",
       "<NACK ID=\"NO_SUCH_THING\" />\r\n"},
      {"USER_DATA echoed as sent",
       {},
       R"(<SET ID="USER_DATA" VALUE="trial 1" DUR="1" />)",
       "<ACK ID=\"USER_DATA\" VALUE=\"trial 1\" DUR=\"1\" />\r\n"},
      {"USER_DATA without a value",
       {},
       R"(<SET ID="USER_DATA" />)",
       "<NACK ID=\"USER_DATA\" />\r\n"},
      {"a bad DUR",
       {},
       R"(<SET ID="USER_DATA" VALUE="a" DUR="-1" />)",
       "<NACK ID=\"USER_DATA\" />\r\n"},
      {"the default points",
       {},
       R"(<GET ID="CALIBRATE_ADDPOINT" />)",
       "<ACK ID=\"CALIBRATE_ADDPOINT\" PTS=\"5\" X1=\"0.50000\" Y1=\"0.50000\" X2=\"0.15000\" "
       "Y2=\"0.15000\" X3=\"0.85000\" Y3=\"0.15000\" X4=\"0.15000\" Y4=\"0.85000\" X5=\"0.85000\" "
       "Y5=\"0.85000\" />\r\n"},
      {"points cleared and added",
       {R"(<SET ID="CALIBRATE_CLEAR" />)", R"(<SET ID="CALIBRATE_ADDPOINT" X="0.2" Y="0.3" />)"},
       R"(<GET ID="CALIBRATE_ADDPOINT" />)",
       "<ACK ID=\"CALIBRATE_ADDPOINT\" PTS=\"1\" X1=\"0.20000\" Y1=\"0.30000\" />\r\n"},
      {"a point off the screen",
       {},
       R"(<SET ID="CALIBRATE_ADDPOINT" X="1.5" Y="0.3" />)",
       "<NACK ID=\"CALIBRATE_ADDPOINT\" />\r\n"},
      {"points reset",
       {R"(<SET ID="CALIBRATE_CLEAR" />)", R"(<SET ID="CALIBRATE_RESET" />)"},
       R"(<GET ID="CALIBRATE_RESULT_SUMMARY" />)",
       "<ACK ID=\"CALIBRATE_RESULT_SUMMARY\" AVE_ERROR=\"0.00\" VALID_POINTS=\"5\" />\r\n"},
      {"a timeout kept",
       {R"(<SET ID="CALIBRATE_TIMEOUT" VALUE="1.5" />)"},
       R"(<GET ID="CALIBRATE_TIMEOUT" />)",
       "<ACK ID=\"CALIBRATE_TIMEOUT\" VALUE=\"1.50\" />\r\n"},
      {"a delay that is no number",
       {},
       R"(<SET ID="CALIBRATE_DELAY" VALUE="soon" />)",
       "<NACK ID=\"CALIBRATE_DELAY\" />\r\n"},
      {"a calibration done at once",
       {R"(<SET ID="CALIBRATE_CLEAR" />)", R"(<SET ID="CALIBRATE_ADDPOINT" X="0.2" Y="0.3" />)"},
       R"(<SET ID="CALIBRATE_START" STATE="1" />)",
       "<ACK ID=\"CALIBRATE_START\" STATE=\"1\" />\r\n"
       "<CAL ID=\"CALIB_START_PT\" PT=\"1\" CALX=\"0.20000\" CALY=\"0.30000\" />\r\n"
       "<CAL ID=\"CALIB_RESULT_PT\" PT=\"1\" CALX=\"0.20000\" CALY=\"0.30000\" />\r\n"
       "<CAL ID=\"CALIB_RESULT\" CALX1=\"0.20000\" CALY1=\"0.30000\" LX1=\"0.20000\" "
       "LY1=\"0.30000\" LV1=\"1\" RX1=\"0.20000\" RY1=\"0.30000\" RV1=\"1\" />\r\n"},
      {"a calibration stopped",
       {},
       R"(<SET ID="CALIBRATE_START" STATE="0" />)",
       "<ACK ID=\"CALIBRATE_START\" STATE=\"0\" />\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each row, so switches and calibration points left by one row cannot change
    // the answer of another.
    Session session;
    for (const std::string& line : c.before) Ask(session, line);
    EXPECT_EQ(Ask(session, c.request), c.answer);
  }
}

// Choosing groups and sending are separate switches: a group can be on while sending() is still
// false, until ENABLE_SEND_DATA turns it on. ENABLE_SEND_EYE_LEFT is acknowledged but has no data,
// so it must not appear among the groups.
TEST(OgaSession, SwitchesOnlyWhatWasAskedAndPassesUserDataOn) {
  Session session;
  Ask(session, R"(<SET ID="ENABLE_SEND_POG_FIX" STATE="1" />)");
  Ask(session, R"(<SET ID="ENABLE_SEND_EYE_LEFT" STATE="1" />)");
  EXPECT_FALSE(session.sending());
  Ask(session, R"(<SET ID="ENABLE_SEND_DATA" STATE="1" />)");
  EXPECT_TRUE(session.sending());
  // The braces set every group to false; comparing the whole array then also shows any group
  // switched on by mistake.
  Groups expected{};
  expected[static_cast<std::size_t>(Group::PogFix)] = true;
  EXPECT_EQ(session.groups(), expected);

  std::optional<UserData> data;
  Ask(session, R"(<SET ID="USER_DATA" VALUE="go" DUR="3" />)", &data);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->value, "go");
  // DUR is the number of records that are to carry the value.
  EXPECT_EQ(data->records, 3u);
  Ask(session, R"(<GET ID="SCREEN_SIZE" />)", &data);
  // Holds because Ask resets the caller's optional on every call; otherwise the marker "go" would
  // still be in it.
  EXPECT_FALSE(data);
}

Groups All() {
  Groups g{};
  g.fill(true);
  return g;
}

// The sample's one point, 0.25 and 0.75, fills the left, right and best fields alike, while the
// eye fields are written as zeros with validity 0. A group that is on always writes its fields,
// whether or not there is data for them, and a group that is off writes none.
TEST(OgaRecord, FieldsComeInTheProtocolsOrderAndReadAsNumbers) {
  Sample s;
  s.counter = 7;
  s.time_s = 1.5;
  s.tick = 123456789;
  s.x = 0.25;
  s.y = 0.75;
  s.valid = true;
  // In the order the record shows them: x, y, start, duration, id and valid, so 1.25 becomes FPOGS
  // and 0.25 becomes FPOGD.
  s.fixation = {0.5, 0.125, 1.25, 0.25, 3, true};
  s.cursor = std::pair{0.25, 0.75};
  s.user = "trial_1";
  const struct {
    const char* name;
    Groups groups;
    Sample sample;
    std::string record;
  } cases[] = {
      {"everything", All(), s,
       "<REC CNT=\"7\" TIME=\"1.50000\" TIME_TICK=\"123456789\" FPOGX=\"0.50000\" "
       "FPOGY=\"0.12500\" FPOGS=\"1.25000\" FPOGD=\"0.25000\" FPOGID=\"3\" FPOGV=\"1\" "
       "LPOGX=\"0.25000\" LPOGY=\"0.75000\" LPOGV=\"1\" RPOGX=\"0.25000\" RPOGY=\"0.75000\" "
       "RPOGV=\"1\" BPOGX=\"0.25000\" BPOGY=\"0.75000\" BPOGV=\"1\" LPCX=\"0.00000\" "
       "LPCY=\"0.00000\" LPD=\"0.00000\" LPS=\"0.00000\" LPV=\"0\" RPCX=\"0.00000\" "
       "RPCY=\"0.00000\" RPD=\"0.00000\" RPS=\"0.00000\" RPV=\"0\" CX=\"0.25000\" CY=\"0.75000\" "
       "CS=\"0\" USER=\"trial_1\" />\r\n"},
      {"nothing", Groups{}, s, "<REC />\r\n"},
      {"not tracked: zeros, never valid",
       [] {
         // A lambda called on the spot lets a table row start from all groups off and switch on
         // one by its name.
         Groups g{};
         g[static_cast<std::size_t>(Group::PogBest)] = true;
         return g;
       }(),
       [&] {
         // The copy keeps x = 0.25 and y = 0.75, so the zeros in the expected record show that the
         // valid flag decides and not the coordinates.
         Sample lost = s;
         lost.valid = false;
         return lost;
       }(),
       "<REC BPOGX=\"0.00000\" BPOGY=\"0.00000\" BPOGV=\"0\" />\r\n"},
      {"no pointer, an empty marker",
       [] {
         Groups g{};
         g[static_cast<std::size_t>(Group::Cursor)] = true;
         g[static_cast<std::size_t>(Group::UserData)] = true;
         return g;
       }(),
       [&] {
         Sample plain = s;
         plain.cursor.reset();
         // An empty marker still writes USER="" while its group is on.
         plain.user = "";
         return plain;
       }(),
       "<REC CX=\"0.00000\" CY=\"0.00000\" CS=\"0\" USER=\"\" />\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRecord(c.groups, c.sample), c.record);
  }
}

// Space, tab, equals sign, double quote and angle brackets each become one underscore, so say "hi"
// ends up with two in a row, for the space and the quote. The slash stays, and so do the two bytes
// of a UTF-8 letter.
TEST(OgaRecord, AMarkerCannotBreakTheRecordItRidesIn) {
  const struct {
    const char* value;
    const char* field;
  } cases[] = {
      {"trial 1", "trial_1"},     {"a=b", "a_b"},
      {"say \"hi\"", "say__hi_"}, {"<REC/>", "_REC/_"},
      {"tab\there", "tab_here"},  {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(UserField(c.value), c.field);
  }
}

// Samples every 10 ms from `from` ms; each row moves the gaze to a point and
// holds it for `count` samples.
struct Hold {
  double x, y;
  int count;
};

// A duration runs from a fixation's first sample to its last, so 11 samples 10 ms apart make 100
// ms and 10 make only 90, too short. The position is the mean of the samples: 20 at 100 and 20 at
// 120 give 110. A shift of 20 on both axes stays in the same fixation, one of 26 begins another.
TEST(OgaFixations, CountsFixationsAsThePictureDoes) {
  const struct {
    const char* name;
    std::vector<Hold> holds;
    bool lose_after_first = false;
    std::uint64_t id;  // after the last sample
    bool valid;        // after the last sample
    // Kept after the fixation has ended: when 5 samples elsewhere are too few for a second one,
    // the state is no longer valid but still reports 100, 100 and 190 ms of the first.
    double x, y;       // of the last fixation
    double duration_ms;
  } cases[] = {
      {"too short to be one", {{100, 100, 10}}, false, 0, false, 0, 0, 0},
      {"just long enough: 100 ms", {{100, 100, 11}}, false, 1, true, 100, 100, 100},
      {"grows while it stays", {{100, 100, 30}}, false, 1, true, 100, 100, 290},
      {"a jump ends it, the next is counted",
       {{100, 100, 20}, {900, 500, 20}},
       false,
       2,
       true,
       900,
       500,
       190},
      {"a jump too short for a second",
       {{100, 100, 20}, {900, 500, 5}},
       false,
       1,
       false,
       100,
       100,
       190},
      {"within the dispersion is the same one",
       {{100, 100, 20}, {120, 120, 20}},
       false,
       1,
       true,
       110,
       110,
       390},
      {"just past the dispersion is not",
       {{100, 100, 20}, {126, 126, 20}},
       false,
       2,
       true,
       126,
       126,
       190},
      {"losing gaze ends it", {{100, 100, 20}, {100, 100, 20}}, true, 2, true, 100, 100, 190},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixationDetector detector;
    // Runs on across the holds without a reset, so the second hold follows 10 ms after the first.
    // Starting at 1000 keeps a duration from being equal to its timestamp.
    double t = 1000;
    FixationState state;
    for (std::size_t h = 0; h < c.holds.size(); ++h) {
      // Comes between the last sample of the first hold and the first of the second. Both holds of
      // that row are at the same point, so only this call can make the id 2.
      if (h == 1 && c.lose_after_first) detector.Lose();
      for (int i = 0; i < c.holds[h].count; ++i, t += 10) {
        state = detector.Add(c.holds[h].x, c.holds[h].y, t);
      }
    }
    EXPECT_EQ(state.id, c.id);
    EXPECT_EQ(state.valid, c.valid);
    // With id 0 there has been no fixation, hence no position or duration to compare.
    if (c.id == 0) continue;
    EXPECT_DOUBLE_EQ(state.x, c.x);
    EXPECT_DOUBLE_EQ(state.y, c.y);
    EXPECT_DOUBLE_EQ(state.duration_ms, c.duration_ms);
  }
}

// The gaze moves 10 by 5 every 2 ms, which is 500 by 250 within the 100 ms a fixation needs, far
// beyond the dispersion. The id is checked after each sample, so even a fixation that ended at
// once would be noticed.
TEST(OgaFixations, ASaccadeOverManySamplesStartsNoFixation) {
  FixationDetector detector;
  for (int i = 0; i < 500; ++i) {
    const FixationState& s = detector.Add(i * 10.0, i * 5.0, i * 2.0);
    EXPECT_EQ(s.id, 0u);
  }
}

}  // namespace
}  // namespace gazeengine::service::oga_server
