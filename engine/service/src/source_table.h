#pragma once
// The sources gaze-engine knows, one row each: what the command line accepts
// with --source NAME, what main builds, and what --help says about it. A new
// source is its own file in sources/ or bridges/ plus one row here (and a row
// of SourceOption for an option no source took before).

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "gazeengine/service/source.h"

namespace gazeengine::service {

struct Options;

// An option that only some sources take.
struct SourceOption {
  const char* name;   // "--rate"
  const char* value;  // its value in the help ("HZ"); nullptr: a switch
  // What it means, without the sources that take it or its default, which
  // the help adds from the rows.
  const char* help;
  // Stores `value` (empty for a switch) in `options`; false with `error` set
  // when it is not one.
  bool (*take)(std::string_view value, Options& options, std::string& error);
  // The name a refusal uses when two options are refused as one
  // ("--count and --flood"); nullptr: `name`.
  const char* refused_as = nullptr;
  // Options leaves it empty and the source picks its own default (the
  // bridges' peers), so the default in the help is the source's.
  bool source_picks_default = false;
};

// A source's use of an option.
struct OptionUse {
  const SourceOption* option;
  const char* default_text;  // in the help, and what parses to the default; nullptr: none
  bool required = false;
};

// Where a source gives gaze. Elsewhere it still starts, but says once why no
// gaze comes.
enum Platforms : unsigned {
  kPosix = 1u << 0,
  kWindows = 1u << 1,
  kEveryPlatform = kPosix | kWindows
};

struct SourceRow {
  const char* name;
  // The source's paragraph under Sources: in --help, lines of at most 65
  // characters, each ending in a newline.
  const char* description;
  std::span<const OptionUse> options;
  unsigned platforms;
  // The source for `options`; nullptr with `error` set when it cannot be made
  // (a recording or a script that does not read).
  std::unique_ptr<Source> (*make)(const Options& options, std::string& error);

  const OptionUse* Find(const SourceOption& option) const;
};

// Every source, the default first, in the order --help lists them.
std::span<const SourceRow> SourceRows();
// Every option that only some sources take, in the order they are checked.
std::span<const SourceOption* const> SourceOptions();

const SourceRow* FindSource(std::string_view name);
const SourceOption* FindSourceOption(std::string_view name);

}  // namespace gazeengine::service
