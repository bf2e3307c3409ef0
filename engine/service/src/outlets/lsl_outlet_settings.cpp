// What the LSL outlet publishes, apart from liblsl, so that an engine built
// without LSL still checks its command line the same way.

#include <gazeengine/states.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>

#include "options.h"
#include "outlets/lsl_outlet.h"
#include "source_table.h"

namespace gazeengine::service {

namespace {

constexpr const char* kPresent = "UP";
constexpr const char* kNotPresent = "UN";
constexpr const char* kTracked = "GT";
constexpr const char* kNotTracked = "GN";

// FNV-1a: stable across runs, builds and platforms, unlike std::hash.
std::uint64_t StableHash(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

LslOutletSettings LslOutletSettingsFor(const Options& options, const std::string& endpoint) {
  LslOutletSettings settings;
  settings.name = options.lsl_outlet;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016" PRIx64, StableHash(endpoint));
  settings.source_id = "gaze-engine:" + options.lsl_outlet + ":" + hash;
  // A source paced at --rate has that rate, unless it floods; the others go
  // at their peer's or their recording's pace.
  const SourceRow* row = FindSource(options.source);
  const bool paced = row != nullptr && row->Find(*FindSourceOption("--rate")) != nullptr;
  settings.nominal_rate_hz = paced && !options.flood ? options.rate_hz : 0;
  settings.source = options.source;
  // The paced sources stamp each point at its tick, lsl and pupil with the
  // tracker's own time for it.
  settings.source_times = options.source == "synthetic" || options.source == "mouse" ||
                          options.source == "lsl" || options.source == "pupil";
  settings.screen_width = options.bridge.screen_width;
  settings.screen_height = options.bridge.screen_height;
  return settings;
}

const char* StateMarkers::Apply(const std::string& path, std::int32_t value) {
  if (path == GZ_STATE_USER_PRESENCE) {
    presence_ = value == GZ_USER_PRESENCE_UNKNOWN
                    ? nullptr
                    : (value == GZ_USER_PRESENCE_PRESENT ? kPresent : kNotPresent);
    return presence_;
  }
  if (path == GZ_STATE_GAZE_TRACKING) {
    tracking_ = value == GZ_GAZE_TRACKING_TRACKED ? kTracked : kNotTracked;
    return tracking_;
  }
  return nullptr;
}

std::vector<const char*> StateMarkers::Current() const {
  std::vector<const char*> markers;
  for (const char* marker : {presence_, tracking_}) {
    if (marker != nullptr) markers.push_back(marker);
  }
  return markers;
}

bool StateMarkers::GazeTracked() const { return tracking_ == kTracked; }

}  // namespace gazeengine::service
