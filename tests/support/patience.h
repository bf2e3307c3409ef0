#pragma once
// How long a test waits for what should come (a line, a connection, a
// process's exit) before it gives up and fails. One figure for every suite:
// generous, for sanitizer builds on a loaded machine, since a passing test
// never waits it out; each test's own time-out stays the backstop.

#include <chrono>

namespace testing_support {

inline constexpr std::chrono::milliseconds kPatience{20000};

}  // namespace testing_support
