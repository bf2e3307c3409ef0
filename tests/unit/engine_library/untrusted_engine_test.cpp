// The library facing a listener of another local user where its engine
// should be, one that even greets it like an engine: through the C interface
// that is an engine that is not running. The link keeps trying, never
// reports a connection, and availability says "not running".

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "gazeengine/gazeengine.h"
#include "gazeengine/transport.h"
#include "gazeengine/wire.h"
#include "support/fake_engine.h"
#include "support/other_user.h"
#include "support/temp_directory.h"

namespace wire = gazeengine::wire;
using namespace std::chrono_literals;
using testing_support::ScopedEnvironment;

namespace {

struct States {
  static void Record(gz_connection_state state, void* self) {
    auto* s = static_cast<States*>(self);
    std::lock_guard lock(s->mutex);
    s->seen.push_back(state);
  }
  std::vector<int> Seen() {
    std::lock_guard lock(mutex);
    return seen;
  }
  std::mutex mutex;
  std::vector<int> seen;
};

TEST(UntrustedEngine, AnotherUsersListenerIsAnEngineThatIsNotRunning) {
  if (!testing_support::RunningAsRoot()) GTEST_SKIP() << "needs root to act as another user";
  testing_support::TempDirectory temp{"gztrust"};
  const std::string endpoint = temp.path() + "/engine.sock";
  std::string hello;
  ASSERT_TRUE(wire::Encode(wire::Hello{wire::kWireVersion, "impostor"}, hello));
  testing_support::ListenerAs impostor(endpoint, testing_support::kOtherUser, hello);
  ASSERT_TRUE(impostor.ready());
  const ScopedEnvironment moved(gazeengine::transport::kEndpointVariable, endpoint);
  // Installed, so "not running" is the one right answer.
  ASSERT_TRUE(testing_support::PlaceEngineProgram(temp.path()));
  const ScopedEnvironment path("PATH", temp.path());

  gz_availability availability = 0;
  ASSERT_EQ(gzGetEngineAvailability(&availability), GZ_OK);
  EXPECT_EQ(availability, GZ_AVAILABILITY_NOT_RUNNING);

  ASSERT_EQ(gzInitializeLibrary(0, nullptr, nullptr, nullptr, nullptr), GZ_OK);
  gz_context_handle context = nullptr;
  ASSERT_EQ(gzCreateContext(&context, 0), GZ_OK);
  States states;
  gz_ticket ticket = 0;
  ASSERT_EQ(gzRegisterConnectionStateChangedHandler(context, &ticket, States::Record, &states),
            GZ_OK);
  ASSERT_EQ(gzEnableConnection(context), GZ_OK);
  // The probe above, then two attempts of the link: it was refused and tried again.
  EXPECT_TRUE(impostor.WaitForAccepts(3, 10s));
  // Trying since the first attempt, and nothing else: never connected.
  EXPECT_EQ(states.Seen(), std::vector<int>{GZ_CONNECTION_TRYING});
  EXPECT_EQ(gzShutdownContext(context, 2000, 0), GZ_OK);
  gzReleaseContext(&context);
  EXPECT_EQ(gzUninitializeLibrary(), GZ_OK);
}

}  // namespace
