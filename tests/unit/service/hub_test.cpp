// The hand-over between a source and the engine's loop, without the loop: a
// source asleep in the hub must come back once the hub stops, however it
// sleeps.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "gazeengine/service/hub.h"

namespace gazeengine::service {
namespace {

TEST(HubStop, EndsASourceAsleepInTheHub) {
  struct Case {
    const char* name;
    Clock::duration sleep;
  };
  // A paced source sleeps plainly between points; a long pause waits to be woken.
  const Case cases[] = {
      {"paced, one short sleep after another", std::chrono::microseconds(500)},
      {"at the plain-sleep limit", kPlainSleepLimit},
      {"a pause of an hour", std::chrono::hours(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub;
    std::string error;
    ASSERT_TRUE(hub.Open(&error)) << error;
    std::atomic<int> sleeps{0};
    std::thread source([&] {
      while (hub.SleepUntil(Clock::now() + c.sleep)) {
        ++sleeps;
      }
    });
    // Stopped while the source is in its first sleep or between later ones:
    // either way it must return (a source that misses the stop hangs here
    // until the suite's timeout).
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    hub.Stop();
    source.join();
    EXPECT_TRUE(hub.Stopping());
    EXPECT_FALSE(hub.SleepUntil(Clock::now() + c.sleep));
  }
}

}  // namespace
}  // namespace gazeengine::service
