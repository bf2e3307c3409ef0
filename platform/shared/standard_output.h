#pragma once
// Between the console queue and each platform's console file.

#include <cstddef>
#include <string_view>

namespace platform::detail {

// Writes `bytes` to standard output now, all of them unless the output fails.
// Only the console queue calls it, one call at a time.
void WriteStandardOutput(std::string_view bytes);

// Whether standard output takes `bytes` now without waiting for its reader;
// false where that cannot be told.
bool StandardOutputTakesAtOnce(std::size_t bytes);

}  // namespace platform::detail
