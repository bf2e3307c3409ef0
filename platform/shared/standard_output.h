#pragma once
// Between the console queue and each platform's console file.

#include <string_view>

namespace platform::detail {

// Writes `bytes` to standard output now, all of them unless the output fails.
// Only the console queue calls it, one call at a time.
void WriteStandardOutput(std::string_view bytes);

}  // namespace platform::detail
