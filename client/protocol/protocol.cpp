#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "client/protocol.h"

namespace {

// snprintf's count tells a cut line from a whole one.
std::optional<std::string_view> Whole(const ReportLineBuffer& buffer, int written) {
  if (written < 0 || static_cast<std::size_t>(written) >= buffer.size()) return std::nullopt;
  return std::string_view(buffer.data(), static_cast<std::size_t>(written));
}

}  // namespace

std::optional<std::string_view> FormatTokenLine(ReportLineBuffer& buffer, std::string_view token) {
  if (token.size() >= buffer.size()) return std::nullopt;
  return Whole(buffer, std::snprintf(buffer.data(), buffer.size(), "%.*s\r\n",
                                     static_cast<int>(token.size()), token.data()));
}

// The bytes of snprintf(buffer, size, "GP %.0f %.0f\r\n", x, y), made with
// std::to_chars, which prints a given precision exactly as printf does in the
// C locale and several times faster: this runs for every gaze point.
std::optional<std::string_view> FormatGazePointLine(ReportLineBuffer& buffer, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  char* at = buffer.data();
  char* const last = buffer.data() + buffer.size() - 1;  // snprintf keeps the last byte for its NUL
  const auto text = [&](std::string_view part) {
    if (static_cast<std::size_t>(last - at) < part.size()) return false;
    std::memcpy(at, part.data(), part.size());
    at += part.size();
    return true;
  };
  const auto number = [&](double value) {
    const std::to_chars_result result = std::to_chars(at, last, value, std::chars_format::fixed, 0);
    if (result.ec != std::errc()) return false;
    at = result.ptr;
    return true;
  };
  if (!text("GP ") || !number(x) || !text(" ") || !number(y) || !text("\r\n")) return std::nullopt;
  *at = '\0';
  return std::string_view(buffer.data(), static_cast<std::size_t>(at - buffer.data()));
}
