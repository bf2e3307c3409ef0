#include <cmath>
#include <cstdio>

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

std::optional<std::string_view> FormatGazePointLine(ReportLineBuffer& buffer, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  return Whole(buffer, std::snprintf(buffer.data(), buffer.size(), "GP %.0f %.0f\r\n", x, y));
}
