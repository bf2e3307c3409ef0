// The LSL outlet's command line, what it says of itself and the markers it
// makes of the states, on every build (with liblsl or without). What a
// recorder receives is the end-to-end suite's.

#include <gtest/gtest.h>

#include <gazeengine/states.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "options.h"
#include "outlets/lsl_outlet.h"

namespace gazeengine::service {
namespace {

TEST(LslOutletOption, TheNameIsOptionalAndNeverTakenFromTheNextOption) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* outlet;  // nullptr: refused
    // True where another option follows the bare --lsl-outlet: that word must still be read as an
    // option and not swallowed as the name.
    bool verbose = false;
  } cases[] = {
      {"absent", {}, ""},
      {"alone", {"--lsl-outlet"}, "gazerelay"},
      {"named", {"--lsl-outlet", "Lab"}, "Lab"},
      {"named with =", {"--lsl-outlet=Lab A"}, "Lab A"},
      {"before an option", {"--lsl-outlet", "--verbose"}, "gazerelay", true},
      {"before a short option", {"--lsl-outlet", "-v"}, "gazerelay", true},
      {"with any source", {"--source", "oga", "--lsl-outlet", "Lab"}, "Lab"},
      {"empty", {"--lsl-outlet="}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = Parse(c.args);
    // Ties a refusal to a null outlet, so past the continue below c.outlet is a real string that
    // can be compared with the name.
    ASSERT_EQ(p.ok, c.outlet != nullptr) << p.error;
    if (!p.ok) {
      EXPECT_NE(p.error.find("--lsl-outlet needs a stream name"), std::string::npos) << p.error;
      continue;
    }
    EXPECT_EQ(p.options.lsl_outlet, c.outlet);
    EXPECT_EQ(p.options.verbose, c.verbose);
  }
}

TEST(LslOutletSettings, RateIsTheSourcesOwnOnlyWhenItPacesAndTheIdSurvivesRestarts) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    // 0 is LSL's irregular rate, expected where the source sets no pace: script, oga and a
    // flooding bench. A paced source gives its --rate, or 60 for synthetic without one.
    double rate;
    unsigned width;
  } cases[] = {
      {"synthetic", {}, 60, 1920},
      {"synthetic at a rate", {"--rate", "250"}, 250, 1920},
      {"mouse", {"--source", "mouse", "--rate", "120"}, 120, 1920},
      {"bench paced", {"--source", "bench", "--file", "t", "--rate", "500"}, 500, 1920},
      {"bench flooding", {"--source", "bench", "--file", "t", "--flood"}, 0, 1920},
      {"script", {"--source", "script", "--file", "-"}, 0, 1920},
      {"oga, its screen", {"--source", "oga", "--screen", "2560x1440"}, 0, 2560},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // Added last so that no word follows it to be taken as the name; each row therefore expects
    // the default, gazerelay.
    args.push_back("--lsl-outlet");
    const Parsed p = Parse(args);
    ASSERT_TRUE(p.ok) << p.error;
    const LslOutletSettings s = LslOutletSettingsFor(p.options, "/run/user/1000/engine.sock");
    EXPECT_EQ(s.name, "gazerelay");
    EXPECT_EQ(s.nominal_rate_hz, c.rate);
    EXPECT_EQ(s.screen_width, c.width);
  }

  Options lab;
  lab.lsl_outlet = "Lab";
  // The id follows from the name and the endpoint together: the same pair gives the same id again,
  // and changing either gives another. A recorder can so find a restarted outlet, while two
  // engines sharing a name stay apart.
  const std::string id = LslOutletSettingsFor(lab, "/tmp/a/engine.sock").source_id;
  EXPECT_EQ(id, LslOutletSettingsFor(lab, "/tmp/a/engine.sock").source_id);
  EXPECT_EQ(id.rfind("gaze-engine:Lab:", 0), 0u) << id;
  EXPECT_EQ(id.find("/tmp"), std::string::npos) << "the endpoint stays off the network: " << id;
  EXPECT_NE(id, LslOutletSettingsFor(lab, "/tmp/b/engine.sock").source_id);
  Options other = lab;
  other.lsl_outlet = "Other";
  EXPECT_NE(id, LslOutletSettingsFor(other, "/tmp/a/engine.sock").source_id);
}

// One StateMarkers takes the steps in order, so each row builds on those before it and moving one
// can change what later rows expect. Presence and gaze are held apart: in the last row gaze is
// tracked although presence is UN.
TEST(StateMarkers, ReadTheStatesAsTheRelaysClientDoes) {
  const struct {
    const char* path;
    std::int32_t value;
    const char* marker;   // nullptr: none
    // Presence comes before gaze whatever the order of arrival: when presence 7 arrives after GN,
    // the list is UN GN.
    const char* current;  // the markers after it, space-separated
    bool tracked;
  } steps[] = {
      {GZ_STATE_USER_PRESENCE, GZ_USER_PRESENCE_PRESENT, "UP", "UP", false},
      {GZ_STATE_GAZE_TRACKING, GZ_GAZE_TRACKING_TRACKED, "GT", "UP GT", true},
      {GZ_STATE_EYE_TRACKING_STATE, 3, nullptr, "UP GT", true},
      {GZ_STATE_GAZE_TRACKING, GZ_GAZE_TRACKING_NOT_TRACKED, "GN", "UP GN", false},
      {GZ_STATE_USER_PRESENCE, GZ_USER_PRESENCE_AWAY, "UN", "UN GN", false},
      {GZ_STATE_USER_PRESENCE, GZ_USER_PRESENCE_UNKNOWN, nullptr, "GN", false},
      {GZ_STATE_USER_PRESENCE, 7, "UN", "UN GN", false},
      {GZ_STATE_GAZE_TRACKING, 0, "GN", "UN GN", false},
      {GZ_STATE_GAZE_TRACKING, GZ_GAZE_TRACKING_TRACKED, "GT", "UN GT", true},
  };
  StateMarkers markers;
  EXPECT_TRUE(markers.Current().empty());
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.path) + " " + std::to_string(s.value));
    // Null does not mean that nothing changed: presence UNKNOWN makes no marker, yet UN leaves the
    // current ones. Nor does a marker mean a change: gaze 0 returns GN while GN already stands.
    const char* marker = markers.Apply(s.path, s.value);
    // Both sides become std::string so that text is compared and not pointers; null is replaced
    // first because a string cannot be built from it.
    EXPECT_EQ(marker == nullptr ? "none" : std::string(marker),
              s.marker == nullptr ? "none" : std::string(s.marker));
    std::string current;
    for (const char* m : markers.Current())
      current += (current.empty() ? "" : " ") + std::string(m);
    EXPECT_EQ(current, s.current);
    EXPECT_EQ(markers.GazeTracked(), s.tracked);
  }
}

}  // namespace
}  // namespace gazeengine::service
