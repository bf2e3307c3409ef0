#pragma once
// What gaze-engine's command line chose, as plain data: the parser
// (options.h) fills it, the table of sources (source_table.h) checks it and
// makes the source from it, so neither has to include the other. Each
// source's own option struct stays beside the source that reads it.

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
  std::optional<std::uint16_t> oga_server_port;  // --oga-server: its port; none: no server

  bool operator==(const Options&) const = default;
};

inline constexpr unsigned kMaxRateHz = 10'000;
inline constexpr const char* kDefaultLslOutletName = "gazerelay";
inline constexpr std::uint16_t kDefaultOgaServerPort = 4242;

}  // namespace gazeengine::service
