// --version and --help on builds that lack a part: what each says is
// missing, and that nothing the build has is called missing.

#include "build_contents.h"

#include <gtest/gtest.h>

#include <string>

#include "options.h"

namespace gazeengine::service {
namespace {

// The text of `help` from the line that starts with `heading` to the next
// heading (a line without indent), so a mark is found where it belongs.
std::string Section(const std::string& help, const std::string& heading) {
  const std::size_t start = help.find("\n" + heading);
  if (start == std::string::npos) return {};
  std::size_t end = start + 1;
  while ((end = help.find('\n', end + 1)) != std::string::npos) {
    if (end + 1 < help.size() && help[end + 1] != ' ' && help[end + 1] != '\n') break;
  }
  return help.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

// Each source's paragraph under Sources, from its name to the next source.
std::string SourceParagraph(const std::string& help, const std::string& name) {
  const std::string sources = Section(help, "Sources:");
  const std::size_t start = sources.find("\n  " + name + " ");
  if (start == std::string::npos) return {};
  std::size_t end = start + 1;
  while ((end = sources.find('\n', end)) != std::string::npos) {
    ++end;
    if (sources.compare(end, 2, "  ") == 0 && sources[end + 2] != ' ') break;
  }
  return sources.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(BuildContents, VersionAndHelpSayWhatTheBuildLacks) {
  const struct {
    const char* name;
    BuildContents build;
    const char* sources;  // the --version line
    const char* outlets;
    const char* lacks;  // the "not in this build" line; "" when nothing is missing
  } cases[] = {
      {"everything",
       {"1.16", true, true},
       "sources: synthetic, replay, script, bench, oga, pupil, mouse, lsl (liblsl 1.16), webcam\n",
       "outlets: lsl (liblsl 1.16), oga-server\n",
       ""},
      {"no LSL",
       {"", true, true},
       "sources: synthetic, replay, script, bench, oga, pupil, mouse, webcam\n",
       "outlets: oga-server\n",
       "not in this build: lsl (source and outlet) (gaze-engine --help says how to get them)\n"},
      {"no estimator",
       {"1.16", true, false},
       "sources: synthetic, replay, script, bench, oga, pupil, mouse, lsl (liblsl 1.16)\n",
       "outlets: lsl (liblsl 1.16), oga-server\n",
       "not in this build: webcam (gaze-engine --help says how to get them)\n"},
      {"Windows without ZeroMQ or LSL",
       {"", false, true},
       "sources: synthetic, replay, script, bench, oga, mouse, webcam\n",
       "outlets: oga-server\n",
       "not in this build: pupil, lsl (source and outlet) (gaze-engine --help says how to get "
       "them)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string version = VersionText(c.build);
    EXPECT_TRUE(version.starts_with("gaze-engine ")) << version;
    EXPECT_NE(version.find("\n" + std::string(c.sources)), std::string::npos) << version;
    EXPECT_NE(version.find("\n" + std::string(c.outlets)), std::string::npos) << version;
    if (*c.lacks != '\0') {
      EXPECT_TRUE(version.ends_with(c.lacks)) << version;
    } else {
      EXPECT_EQ(version.find("not in this build"), std::string::npos) << version;
    }

    const std::string help = HelpText(c.build);
    for (const char* source : {"lsl", "pupil", "webcam", "synthetic", "mouse"}) {
      SCOPED_TRACE(source);
      const std::string paragraph = SourceParagraph(help, source);
      ASSERT_FALSE(paragraph.empty()) << help;
      const bool missing = !MissingSource(source, c.build).empty();
      EXPECT_EQ(paragraph.find("Not in this build") != std::string::npos, missing) << paragraph;
    }
    const std::string options = Section(help, "Options:");
    const std::size_t outlet = options.find("--lsl-outlet");
    ASSERT_NE(outlet, std::string::npos);
    const bool outlet_marked =
        options.substr(outlet, options.find("--endpoint") - outlet).find("Not in this build") !=
        std::string::npos;
    EXPECT_EQ(outlet_marked, c.build.lsl_version.empty());
    // Each mark says how to get the part, and the help's lines stay narrow.
    for (std::size_t at = 0, end; at < help.size(); at = end + 1) {
      end = help.find('\n', at);
      if (end == std::string::npos) end = help.size();
      const std::string line = help.substr(at, end - at);
      EXPECT_LE(line.size(), 80u) << line;
    }
  }
}

TEST(BuildContents, EachMissingPartSaysHowToGetIt) {
  const BuildContents none{"", false, false};
  const struct {
    const char* source;
    const char* how;  // in the sentence
  } cases[] = {
      {"lsl", "GAZERELAY_LSL_SOURCE"},
      {"pupil", "scripts/test-windows"},
      {"webcam", "npm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string missing = MissingSource(c.source, none);
    EXPECT_NE(missing.find(c.how), std::string::npos) << missing;
    EXPECT_EQ(MissingSource(c.source, BuildContents{"1.16", true, true}), "");
  }
  for (const char* always : {"synthetic", "replay", "script", "bench", "oga", "mouse"}) {
    EXPECT_EQ(MissingSource(always, none), "") << always;
  }
}

}  // namespace
}  // namespace gazeengine::service
