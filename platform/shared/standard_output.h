#pragma once
// Between the console queue and each platform's console file.

#include <cstddef>
#include <string_view>

namespace platform::detail {

// Writes `bytes` to standard output now, all of them unless the output fails.
// Only the console queue calls it, one call at a time.
void WriteStandardOutput(std::string_view bytes);

// Writes what of `bytes` standard output takes now without waiting for its
// reader, and returns how many that was: 0 where it cannot be written so,
// all of them when the output failed (as WriteStandardOutput, it has nowhere
// to say so). Only the console queue calls it, one call at a time.
std::size_t WriteStandardOutputWithoutWaiting(std::string_view bytes);

}  // namespace platform::detail
