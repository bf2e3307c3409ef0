#pragma once
// The command line of gaze-engine. What each source accepts comes from its
// row in source_table.h.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "bridges/lsl/lsl_source.h"
#include "bridges/webcam/webcam_source.h"
#include "gazeengine/service/source.h"

namespace gazeengine::service {

struct Options {
  enum class Action { Run, Help, Version, Ping };
  Action action = Action::Run;
  std::string source = "synthetic";
  std::string file;
  unsigned rate_hz = 60;
  std::uint64_t seed = 1;
  std::string endpoint;  // empty: the default endpoint
  bool verbose = false;
  std::uint64_t count = 10'000;  // bench: points to send
  bool flood = false;            // bench: no pacing
  BridgeOptions bridge;          // oga, pupil: the peer, the screen, pupil's filters
  std::chrono::milliseconds away_after = kMouseAwayAfter;  // mouse, lsl: this long unseen is away
  LslOptions lsl;                   // lsl: the stream, its channels and their units
  std::optional<unsigned> monitor;  // mouse: one monitor, not the whole desktop
  WebcamOptions webcam;             // webcam: the page's port and directory, smoothing
  std::string lsl_outlet;           // --lsl-outlet: the name of the stream to publish; empty: none

  bool operator==(const Options&) const = default;
};

inline constexpr unsigned kMaxRateHz = 10'000;
inline constexpr const char* kDefaultLslOutletName = "gazerelay";

// False with `error` set when the command line is not usable: an unknown
// option or source, a bad value, an option of another source, a missing one.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);

struct BuildContents;

// --help, marking what `build` lacks and how to get it.
std::string HelpText(const BuildContents& build);
const char* UsageText();

}  // namespace gazeengine::service
