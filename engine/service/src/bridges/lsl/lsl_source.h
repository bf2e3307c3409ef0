#pragma once
// gaze-engine --source lsl: gaze from any Lab Streaming Layer stream.

#include <chrono>
#include <memory>
#include <string>

#include "bridges/lsl/lsl_gaze.h"
#include "gazeengine/service/source.h"

namespace gazeengine::service {

struct LslOptions {
  std::string stream;         // the stream's name; empty: the first of `type`
  std::string type = "Gaze";  // used when no name is given
  // Without --channels: the channels the stream's description types ScreenX
  // and ScreenY, else 0 and 1.
  bool channels_given = false;
  lsl_gaze::ChannelChoice x{"0"};
  lsl_gaze::ChannelChoice y{"1"};
  lsl_gaze::Units units = lsl_gaze::Units::Pixels;
  bridge::Origin origin = bridge::Origin::TopLeft;

  bool operator==(const LslOptions&) const = default;
};

inline constexpr std::chrono::milliseconds kLslAwayAfter{1000};

// Resolves the stream (again whenever it goes), reads channels x and y of
// every sample as a point or, when one is not finite, as gaze not tracked. No
// sample for `away_after`: nobody present or tracked until the next. nullptr
// with `error` set when this engine was built without liblsl.
std::unique_ptr<Source> MakeLslSource(const LslOptions& options, unsigned screen_width,
                                      unsigned screen_height, std::chrono::milliseconds away_after,
                                      std::string& error);

}  // namespace gazeengine::service
