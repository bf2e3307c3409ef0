// The library's silence limit, bounded from both sides: an engine that goes
// quiet after the handshake is kept for the limit (5 s) and dropped soon
// after it, so a limit that grew (or shrank) by seconds is caught.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "gazeengine/gazeengine.h"
#include "gazeengine/transport.h"
#include "support/fake_engine.h"

using testing_support::FakeEngine;
using namespace std::chrono_literals;

namespace {

struct States {
  static void On(gz_connection_state state, void* self) {
    auto* seen = static_cast<States*>(self);
    std::lock_guard lock(seen->mutex);
    seen->states.push_back(state);
    seen->changed.notify_all();
  }
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return states.size() >= count; });
  }
  std::vector<int> Seen() {
    std::lock_guard lock(mutex);
    return states;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> states;
};

TEST(SilenceLimit, AQuietEngineIsKeptForFiveSecondsAndDroppedSoonAfter) {
  FakeEngine engine;
  testing_support::ScopedEnvironment endpoint{gazeengine::transport::kEndpointVariable,
                                              engine.endpoint()};
  States seen;
  ASSERT_EQ(gzInitializeLibrary(0, nullptr, nullptr, nullptr, nullptr), GZ_OK);
  gz_context_handle context = nullptr;
  ASSERT_EQ(gzCreateContext(&context, 0), GZ_OK);
  gz_ticket ticket = 0;
  ASSERT_EQ(gzRegisterConnectionStateChangedHandler(context, &ticket, States::On, &seen), GZ_OK);
  ASSERT_EQ(gzEnableConnection(context), GZ_OK);
  ASSERT_TRUE(engine.WaitForClient(5s));
  ASSERT_TRUE(seen.WaitFor(2, 5s));
  ASSERT_EQ(seen.Seen(), (std::vector<int>{3, 1}));

  // The engine now says nothing. Well inside the limit the link stands...
  EXPECT_FALSE(seen.WaitFor(3, 3500ms)) << "dropped before the silence limit";
  // ...and not long past it, it is gone (2) and being retried (3).
  EXPECT_TRUE(seen.WaitFor(4, 4500ms)) << "not dropped soon after the silence limit";
  EXPECT_EQ(seen.Seen(), (std::vector<int>{3, 1, 2, 3}));

  gzShutdownContext(context, 2000, 0);
  gzReleaseContext(&context);
  gzUninitializeLibrary();
}

}  // namespace
