#pragma once
// What the lsl source makes of a stream without liblsl itself: which two
// channels are x and y, and what one sample's x and y mean. Kept apart so the
// command line and the tests use them on any build.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/bridge.h"

namespace gazeengine::service::lsl_gaze {

// One of the two channels --channels names: its index, or its label when the
// text is not a whole number.
struct ChannelChoice {
  std::string text;  // as given: "0" or "gaze_x"

  bool operator==(const ChannelChoice&) const = default;
};

// "I,J": two channels, each a whole number from 0 or a label without commas
// or spaces. False when the text is not that.
bool ParseChannels(std::string_view text, ChannelChoice& x, ChannelChoice& y);

// The index of `choice` in a stream of `count` channels whose description
// labels them `labels` (empty when it does not, or fewer than `count`).
// nullopt with `why` set when the stream has no such channel.
std::optional<std::size_t> FindChannel(const ChannelChoice& choice, std::size_t count,
                                       const std::vector<std::string>& labels, std::string& why);

// What a stream's description says of one channel.
struct ChannelInfo {
  std::string label;
  std::string type;  // "ScreenX", "ScreenY", ... as gaze streams describe them
  std::string eye;   // "left", "right", "both" or empty
};

// The x and y channels a gaze stream's description types ScreenX and ScreenY
// for one eye: both eyes (or no eye said) first, then the left, then the
// right. nullopt when it types no such pair.
struct ChannelPair {
  std::size_t x = 0;
  std::size_t y = 0;

  bool operator==(const ChannelPair&) const = default;
};
std::optional<ChannelPair> ScreenChannels(const std::vector<ChannelInfo>& channels);

enum class Units { Pixels, Fractions };

struct Mapping {
  Units units = Units::Pixels;
  bridge::Origin origin = bridge::Origin::TopLeft;
  unsigned width = 1920;
  unsigned height = 1080;

  bool operator==(const Mapping&) const = default;
};

// One sample's x and y.
struct Reading {
  enum class Kind {
    Point,       // gaze tracked, at `at`
    NotTracked,  // x or y is not a finite number: the tracker lost the eyes
    Bad,         // fractions far off the screen: not gaze at all
  };
  Kind kind;
  bridge::Pixels at;
};
Reading Read(double x, double y, const Mapping& mapping);

}  // namespace gazeengine::service::lsl_gaze
