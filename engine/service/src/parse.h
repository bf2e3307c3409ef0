#pragma once
// Small text helpers for the script and replay readers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gazeengine::service {

std::string_view Trim(std::string_view text);
std::vector<std::string_view> SplitWords(std::string_view text);
std::vector<std::string_view> SplitCommas(std::string_view text);

// The whole of `text` as a finite number.
bool ParseNumber(std::string_view text, double& value);
// The whole of `text` as an integer in [min, max].
bool ParseInteger(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& value);

// A dotted state path such as "status.gazeTracking": non-empty parts of
// letters, digits and '_', and short enough for the wire.
bool ValidStatePath(std::string_view path);

}  // namespace gazeengine::service
