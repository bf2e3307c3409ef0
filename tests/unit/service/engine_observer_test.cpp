// The engine's observer (what the LSL outlet is) from the engine's side: every
// state and gaze point reaches it once, in order, and never while the engine
// holds its lock, on whichever thread the event is handled.

#include <gazeengine/transport.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gazeengine/service/engine.h"
#include "gazeengine/service/hub.h"
#include "gazeengine/service/observer.h"
#include "support/temp_directory.h"

namespace gazeengine::service {
namespace {

class Recorder final : public EngineObserver {
 public:
  void OnState(const std::string& path, std::int32_t value, double) override {
    Note("state " + path + " " + std::to_string(value));
  }
  void OnGaze(double x, double, double) override { Note("gaze " + std::to_string(int(x))); }

  std::vector<std::string> calls;
  int under_lock = 0;
  int at_once = 0;

 private:
  void Note(const std::string& call) {
    if (EngineLockHeldByThisThread()) ++under_lock;
    if (in_call_.exchange(true)) ++at_once;
    calls.push_back(call);
    in_call_.store(false);
  }
  std::atomic<bool> in_call_{false};
};

TEST(EngineObserver, HearsEveryEventInOrderAndNeverUnderTheEnginesLock) {
  testing_support::TempDirectory directory;
  const std::string endpoint = directory.path() + "/engine.sock";
  Hub hub;
  std::string error;
  ASSERT_TRUE(hub.Open(&error)) << error;
  const transport::Handle listener = transport::Listen(endpoint, &error);
  ASSERT_NE(listener, transport::kInvalidHandle) << error;
  Recorder recorder;
  std::vector<std::string> expected;
  {
    Engine engine(hub);
    engine.Adopt(listener);
    engine.SetObserver(&recorder);
    // The engine's own states, as they stand when the observer is set.
    expected = recorder.calls;
    ASSERT_EQ(expected.size(), 3u);
    // States go through the loop's queue; a point right after one finds it
    // busy and follows it there, while a point on an idle loop goes out on
    // the source's thread: both paths, many times.
    std::thread source([&] {
      for (int i = 0; i < 2000; ++i) {
        if (i % 10 == 0) hub.SetState("status.gazeTracking", i % 20 == 0 ? 2 : 1);
        hub.Gaze(i, 0);
        if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      hub.Finish(0);
    });
    for (int i = 0; i < 2000; ++i) {
      if (i % 10 == 0) {
        expected.push_back(std::string("state status.gazeTracking ") + (i % 20 == 0 ? "2" : "1"));
      }
      expected.push_back("gaze " + std::to_string(i));
    }
    const std::atomic<bool> never{false};
    EXPECT_EQ(engine.Run(never), 0);
    hub.Stop();
    source.join();
  }
  transport::RemoveEndpoint(endpoint);
  // The first state repeats the engine's own (tracked, 1) only when it changes it.
  std::erase(expected, std::string("state status.gazeTracking 1"));
  std::vector<std::string> got = recorder.calls;
  std::erase(got, std::string("state status.gazeTracking 1"));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(recorder.under_lock, 0);
  EXPECT_EQ(recorder.at_once, 0);
}

}  // namespace
}  // namespace gazeengine::service
