// Every row of the source table, checked against what reads it: the command
// line and --help. A new row is covered without a new test.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bridges/bridge.h"
#include "build_contents.h"
#include "command_line.h"
#include "options.h"
#include "source_table.h"

namespace gazeengine::service {
namespace {

// A value `option` accepts, whichever source takes it.
std::vector<std::string> Given(const SourceOption& option) {
  if (option.value == nullptr) return {option.name};
  static const std::map<std::string, std::string> kWithoutDefault = {
      {"--file", "f.csv"}, {"--surface", "desk"}, {"--stream", "Tracker"},
      {"--monitor", "1"},  {"--page", "webcam"},  {"--channels", "0,1"}};
  for (const SourceRow& row : SourceRows()) {
    if (const OptionUse* use = row.Find(option); use && use->default_text) {
      return {option.name, use->default_text};
    }
  }
  return {option.name, kWithoutDefault.at(option.name)};
}

// `--source NAME` with whatever the source cannot do without.
std::vector<std::string> Minimal(const SourceRow& row) {
  std::vector<std::string> args = {"--source", row.name};
  for (const OptionUse& use : row.options) {
    if (use.required) {
      const std::vector<std::string> given = Given(*use.option);
      args.insert(args.end(), given.begin(), given.end());
    }
  }
  return args;
}

std::vector<std::string> Plus(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Help text with every run of spaces and newlines made one space, so a
// phrase is found however the lines were wrapped.
std::string Flat(std::string_view text) {
  std::string flat;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (!space || (!flat.empty() && flat.back() != ' ')) flat += space ? ' ' : c;
  }
  return flat;
}

TEST(SourceTable, EachRowTakesItsOptionsAndTheirDefaultsAreTheDefaults) {
  for (const SourceRow& row : SourceRows()) {
    SCOPED_TRACE(row.name);
    const Parsed minimal = Parse(Minimal(row));
    ASSERT_TRUE(minimal.ok) << minimal.error;
    EXPECT_EQ(minimal.options.source, row.name);
    for (const OptionUse& use : row.options) {
      SCOPED_TRACE(use.option->name);
      if (use.required) {
        EXPECT_EQ(Parse({"--source", row.name}).error,
                  std::string("--source ") + row.name + " needs " + use.option->name);
      }
      const Parsed given = Parse(
          Plus(Minimal(row), use.default_text != nullptr
                                 ? std::vector<std::string>{use.option->name, use.default_text}
                                 : Given(*use.option)));
      EXPECT_TRUE(given.ok) << given.error;
      if (use.default_text != nullptr && !use.option->source_picks_default) {
        EXPECT_EQ(given.options, minimal.options)
            << "the help says the default is " << use.default_text;
      }
    }
  }
}

// The bridges pick their peer themselves when --remote is not given; the help
// must say the peer they pick.
TEST(SourceTable, BridgesDefaultPeersAreTheOnesInTheHelp) {
  const struct {
    const char* source;
    const char* host;
    std::uint16_t port;
  } cases[] = {{"oga", kOgaDefaultHost, kOgaDefaultPort},
               {"pupil", kPupilDefaultHost, kPupilDefaultPort}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const OptionUse* remote = FindSource(c.source)->Find(*FindSourceOption("--remote"));
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->default_text, bridge::FormatRemote(c.host, c.port));
  }
}

TEST(SourceTable, AnotherSourcesOptionIsRefusedNamingItsSources) {
  for (const SourceRow& row : SourceRows()) {
    for (const SourceOption* option : SourceOptions()) {
      if (row.Find(*option) != nullptr) continue;
      SCOPED_TRACE(std::string(row.name) + " " + option->name);
      const Parsed parsed = Parse(Plus(Minimal(row), Given(*option)));
      ASSERT_FALSE(parsed.ok);
      const std::string name = option->refused_as ? option->refused_as : option->name;
      EXPECT_EQ(parsed.error.rfind(name + " go", 0), 0u) << parsed.error;
      for (const SourceRow& taker : SourceRows()) {
        if (taker.Find(*option) == nullptr) continue;
        EXPECT_NE(parsed.error.find(taker.name), std::string::npos) << parsed.error;
      }
      EXPECT_TRUE(parsed.error.ends_with(std::string(", not with --source ") + row.name))
          << parsed.error;
    }
  }
  // Without --source the default source is the one that refuses.
  EXPECT_EQ(Parse({"--surface", "desk"}).error,
            "--surface goes with --source pupil, not with --source synthetic (the default)");
}

TEST(SourceTable, HelpNamesEverySourceOptionAndDefault) {
  const std::string help = HelpText(BuildContents{"1.16"});
  const std::string flat = Flat(help);
  for (const SourceOption* option : SourceOptions()) {
    SCOPED_TRACE(option->name);
    std::string entry = std::string("\n  ") + option->name;
    if (option->value != nullptr) entry += std::string(" ") + option->value;
    EXPECT_NE(help.find(entry), std::string::npos);
    EXPECT_NE(flat.find(Flat(option->help)), std::string::npos);
    EXPECT_NE(std::string(UsageText()).find(std::string("[") + option->name), std::string::npos);
  }
  for (const SourceRow& row : SourceRows()) {
    SCOPED_TRACE(row.name);
    const std::string paragraph = Flat(std::string(row.name) + " " + row.description);
    const std::size_t at = flat.find(" " + paragraph);
    ASSERT_NE(at, std::string::npos);
    const bool says_not_on_windows =
        flat.compare(at + 1 + paragraph.size(), 27, "(Not available on Windows.)") == 0;
    EXPECT_EQ(says_not_on_windows, (row.platforms & kWindows) == 0);
    for (const OptionUse& use : row.options) {
      if (use.default_text == nullptr) continue;
      // One default for every source, or each source's own.
      EXPECT_TRUE(flat.find(std::string("default ") + use.default_text) != std::string::npos ||
                  flat.find(std::string(use.default_text) + " for " + row.name) !=
                      std::string::npos)
          << use.option->name;
    }
  }
}

TEST(ParseOptions, NamesWhatItCannotUse) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--colour=red"}, "unknown option '--colour=red'"},
      {{"--flood=yes"}, "--flood takes no value"},
      {{"--file="}, "--file needs a value"},
      {{"--source", "replay", "--file", ""}, "--file needs a value"},
      {{"--source", "bench", "--file", "t.bin", "--flood", "--seed", "2"},
       "--seed goes with --source synthetic, not with --source bench"},
      {{"--source", "replay", "--file", "r.csv", "--rate", "5"},
       "--rate goes with --source synthetic or bench or mouse, not with --source replay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Parsed parsed = Parse(c.args);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.error, c.error);
  }
}

}  // namespace
}  // namespace gazeengine::service
