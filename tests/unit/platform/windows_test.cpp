// The Windows backends' own promise, which the shared contract cannot state:
// the console takes Windows-1252, the bytes the relay's texts are encoded to.

#include <gtest/gtest.h>

#include "platform/console.h"

namespace {

TEST(Console, TheConsoleGetsWindows1252) {
  EXPECT_EQ(platform::NativeConsoleEncoding(), platform::ConsoleEncoding::Windows1252);
}

}  // namespace
