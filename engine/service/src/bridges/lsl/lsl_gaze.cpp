#include "bridges/lsl/lsl_gaze.h"

#include <cmath>
#include <cstdint>

#include "parse.h"

namespace gazeengine::service::lsl_gaze {
namespace {

bool UsableChoice(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == ',') return false;
  }
  return true;
}

// A whole number of at most 9 digits: a channel's index.
std::optional<std::size_t> Index(std::string_view text) {
  std::int64_t value = 0;
  if (!ParseInteger(text, 0, 999'999'999, value)) return std::nullopt;
  return static_cast<std::size_t>(value);
}

}  // namespace

bool ParseChannels(std::string_view text, ChannelChoice& x, ChannelChoice& y) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  const std::string_view first = text.substr(0, comma);
  const std::string_view second = text.substr(comma + 1);
  if (!UsableChoice(first) || !UsableChoice(second)) return false;
  x.text = first;
  y.text = second;
  return true;
}

std::optional<std::size_t> FindChannel(const ChannelChoice& choice, std::size_t count,
                                       const std::vector<std::string>& labels, std::string& why) {
  if (const auto index = Index(choice.text)) {
    if (*index < count) return index;
    why = "has " + std::to_string(count) + (count == 1 ? " channel" : " channels") + ", channel " +
          choice.text + " asked";
    return std::nullopt;
  }
  for (std::size_t i = 0; i < labels.size() && i < count; ++i) {
    if (labels[i] == choice.text) return i;
  }
  why = "has no channel labelled '" + choice.text + "'";
  return std::nullopt;
}

std::optional<ChannelPair> ScreenChannels(const std::vector<ChannelInfo>& channels) {
  for (const std::string_view eye : {"both", "left", "right"}) {
    std::optional<std::size_t> x;
    std::optional<std::size_t> y;
    for (std::size_t i = 0; i < channels.size(); ++i) {
      const ChannelInfo& c = channels[i];
      const bool this_eye = c.eye == eye || (eye == "both" && c.eye.empty());
      if (!this_eye) continue;
      if (c.type == "ScreenX" && !x) x = i;
      if (c.type == "ScreenY" && !y) y = i;
    }
    if (x && y) return ChannelPair{*x, *y};
  }
  return std::nullopt;
}

Reading Read(double x, double y, const Mapping& mapping) {
  if (!std::isfinite(x) || !std::isfinite(y)) return {Reading::Kind::NotTracked, {}};
  if (mapping.units == Units::Fractions) {
    if (!bridge::PlausibleFraction(x) || !bridge::PlausibleFraction(y)) {
      return {Reading::Kind::Bad, {}};
    }
    const auto pixels = bridge::ToPixels(x, y, mapping.width, mapping.height, mapping.origin);
    return {Reading::Kind::Point, *pixels};
  }
  // Row 0 from the bottom is the screen's last row, height - 1 from the top.
  if (mapping.origin == bridge::Origin::BottomLeft) y = (mapping.height - 1.0) - y;
  return {Reading::Kind::Point, {x, y}};
}

}  // namespace gazeengine::service::lsl_gaze
