// The link's waits between attempts to connect, seen through the library's
// own hook (a test cannot see a wait by the clock without asserting a time).

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "gazeengine/gazeengine.h"
#include "gazeengine/transport.h"
#include "internal.h"
#include "support/fake_engine.h"
#include "support/patience.h"

namespace {

using testing_support::FakeEngine;
using testing_support::kPatience;

// What the link thread reports, for the test thread to wait on.
template <class T>
class Seen {
 public:
  void Add(T value) {
    std::lock_guard lock(mutex_);
    values_.push_back(value);
    changed_.notify_all();
  }
  // Waits until at least `count` have come; then a copy of all of them.
  std::vector<T> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return values_.size() >= count; });
    return values_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

// While no engine answers the waits grow; once a link has come up and is
// lost, the next wait is the shortest again, however long the engine took
// to appear: a user whose engine restarts is reconnected at once.
TEST(LinkBackoff, StartsAgainFromTheShortestWaitAfterALinkThatCameUp) {
  FakeEngine engine;
  const testing_support::ScopedEnvironment endpoint{gazeengine::transport::kEndpointVariable,
                                                    engine.endpoint()};
  engine.StopListening();
  ASSERT_EQ(gzInitializeLibrary(0, nullptr, nullptr, nullptr, nullptr), GZ_OK);
  gz_context_handle context = nullptr;
  ASSERT_EQ(gzCreateContext(&context, 0), GZ_OK);
  Seen<int> waits;
  context->core->WatchWaitsForTests([&](int wait_ms) { waits.Add(wait_ms); });
  Seen<int> states;
  gz_ticket ticket = 0;
  ASSERT_EQ(
      gzRegisterConnectionStateChangedHandler(
          context, &ticket,
          [](gz_connection_state state, void* seen) { static_cast<Seen<int>*>(seen)->Add(state); },
          &states),
      GZ_OK);
  ASSERT_EQ(gzEnableConnection(context), GZ_OK);

  const std::vector<int> unanswered = waits.WaitFor(4);
  ASSERT_GE(unanswered.size(), 4u);
  EXPECT_EQ(std::vector<int>(unanswered.begin(), unanswered.begin() + 4),
            (std::vector<int>{50, 100, 200, 400}));

  ASSERT_TRUE(engine.Listen());
  ASSERT_TRUE(engine.WaitForClient(kPatience));
  ASSERT_EQ(states.WaitFor(2), (std::vector<int>{GZ_CONNECTION_TRYING, GZ_CONNECTION_CONNECTED}));
  const std::size_t before_loss = waits.WaitFor(0).size();
  engine.DropClient();
  const std::vector<int> after = waits.WaitFor(before_loss + 1);
  ASSERT_GT(after.size(), before_loss);
  EXPECT_EQ(after[before_loss], 50) << "the wait after a link that was up";

  gzShutdownContext(context, 2000, 0);
  gzReleaseContext(&context);
  gzUninitializeLibrary();
}

}  // namespace
