// The library's link against engines that stop talking, engines of the old
// wire version, and state bags that name a path twice, played by the fake
// engine frame by frame (or byte by byte).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "gazeengine/gazeengine.h"
#include "gazeengine/transport.h"
#include "gazeengine/wire.h"
#include "support/fake_engine.h"
#include "support/patience.h"

namespace wire = gazeengine::wire;
using testing_support::FakeEngine;
using namespace std::chrono_literals;

namespace {

// Well past the library's silence limit (5 s) and its back-off, so only a
// link that never notices runs into it.
using testing_support::kPatience;

std::string FrameOf(const wire::Message& message) {
  std::string frame;
  EXPECT_TRUE(wire::Encode(message, frame));
  return frame;
}

// What the handlers saw. The state handler looks up `paths` in each bag.
struct Seen {
  static void OnState(gz_connection_state state, void* self) {
    auto* seen = static_cast<Seen*>(self);
    std::lock_guard lock(seen->mutex);
    seen->states.push_back(state);
    seen->changed.notify_all();
  }

  static void OnData(gz_const_handle data, void* self) {
    auto* seen = static_cast<Seen*>(self);
    gz_handle bag = nullptr;
    std::map<std::string, int32_t> values;
    if (gzGetAsyncDataContent(data, &bag) == GZ_OK) {
      for (const auto& path : seen->paths) {
        int32_t value = 0;
        if (gzGetStateValueAsInteger(bag, path.c_str(), &value) == GZ_OK) values[path] = value;
      }
    }
    gzReleaseObject(&bag);
    std::lock_guard lock(seen->mutex);
    seen->bags.push_back(std::move(values));
    seen->changed.notify_all();
  }

  bool WaitForStates(std::size_t count, std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return states.size() >= count; });
  }
  bool WaitForBags(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return bags.size() >= count; });
  }
  std::vector<int> States() {
    std::lock_guard lock(mutex);
    return states;
  }
  std::map<std::string, int32_t> Bag(std::size_t i) {
    std::lock_guard lock(mutex);
    return bags.at(i);
  }

  std::vector<std::string> paths;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> states;
  std::vector<std::map<std::string, int32_t>> bags;
};

class Link : public testing::Test {
 protected:
  Link() {
    EXPECT_EQ(gzInitializeLibrary(0, nullptr, nullptr, nullptr, nullptr), GZ_OK);
    EXPECT_EQ(gzCreateContext(&context_, 0), GZ_OK);
    gz_ticket ticket = 0;
    EXPECT_EQ(gzRegisterConnectionStateChangedHandler(context_, &ticket, Seen::OnState, &seen_),
              GZ_OK);
  }
  ~Link() override {
    if (context_ != nullptr) {
      gzShutdownContext(context_, 2000, 0);
      gzReleaseContext(&context_);
    }
    gzUninitializeLibrary();
  }

  void Connect() {
    ASSERT_EQ(gzEnableConnection(context_), GZ_OK);
    ASSERT_TRUE(engine_.WaitForClient(kPatience));
    ASSERT_TRUE(seen_.WaitForStates(2));
    ASSERT_EQ(seen_.States(), (std::vector<int>{3, 1}));
  }

  FakeEngine engine_;
  testing_support::ScopedEnvironment endpoint_{gazeengine::transport::kEndpointVariable,
                                               engine_.endpoint()};
  gz_context_handle context_ = nullptr;
  Seen seen_;
};

struct Stall {
  const char* name;
  std::string bytes;  // what the engine sends after the handshake before it stops
  friend void PrintTo(const Stall& stall, std::ostream* out) { *out << stall.name; }
};

class StalledEngine : public Link, public testing::WithParamInterface<Stall> {};

// The link is dropped as any lost link is (2, then 3 while retrying) and
// comes up again with an engine that answers.
TEST_P(StalledEngine, IsDroppedAndTheLinkReconnects) {
  Connect();
  ASSERT_TRUE(engine_.SendRaw(GetParam().bytes));
  ASSERT_TRUE(seen_.WaitForStates(4)) << "the link never noticed";
  EXPECT_EQ(seen_.States(), (std::vector<int>{3, 1, 2, 3}));
  ASSERT_TRUE(engine_.WaitForClient(kPatience));
  ASSERT_TRUE(seen_.WaitForStates(5));
  EXPECT_EQ(seen_.States(), (std::vector<int>{3, 1, 2, 3, 1}));
}

const std::string kChange = FrameOf(wire::StateChanged{{{"userPresence", 2}}});

INSTANTIATE_TEST_SUITE_P(
    Stalls, StalledEngine,
    testing::Values(Stall{"silent_after_the_handshake", ""},
                    Stall{"a_header_and_no_body", kChange.substr(0, wire::kHeaderSize)},
                    Stall{"a_frame_cut_halfway", kChange.substr(0, kChange.size() / 2 + 4)},
                    Stall{"a_whole_frame_then_silence", kChange}),
    [](const auto& stall) { return std::string(stall.param.name); });

// An engine of the old version greets before it reads the library's Hello
// and then refuses one of a newer version. The library tries again offering
// the old version, and keeps that link, which has no heartbeat, however long
// it stays quiet.
TEST_F(Link, AnEngineOfTheOldVersionIsSpokenToInItsVersionWithoutASilenceLimit) {
  ASSERT_EQ(gzEnableConnection(context_), GZ_OK);
  ASSERT_TRUE(engine_.AcceptWithoutHello(kPatience));
  ASSERT_TRUE(engine_.Send(wire::Hello{wire::kOldestWireVersion, "old engine"}));
  const auto offered = engine_.ReceiveOf<wire::Hello>(kPatience);
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(offered->version, wire::kWireVersion);
  EXPECT_TRUE(engine_.WaitForHangUp(kPatience));

  ASSERT_TRUE(engine_.AcceptWithoutHello(kPatience));
  ASSERT_TRUE(engine_.Send(wire::Hello{wire::kOldestWireVersion, "old engine"}));
  const auto again = engine_.ReceiveOf<wire::Hello>(kPatience);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->version, wire::kOldestWireVersion);
  ASSERT_TRUE(seen_.WaitForStates(2));
  EXPECT_EQ(seen_.States(), (std::vector<int>{3, 1}));

  EXPECT_FALSE(engine_.WaitForHangUp(7s)) << "the library dropped a quiet link of the old version";
  EXPECT_EQ(seen_.States(), (std::vector<int>{3, 1}));
}

struct Repeat {
  const char* name;
  std::vector<wire::StateEntry> states;
  std::map<std::string, int32_t> values;  // what the bag answers for each path
};

const Repeat kRepeats[] = {
    {"a change and its undoing", {{"s.p", 2}, {"s.p", 1}}, {{"s.p", 1}}},
    {"three values with another path between",
     {{"s.p", 1}, {"s.q", 7}, {"s.p", 3}, {"s.p", 2}},
     {{"s.p", 2}, {"s.q", 7}}},
    {"two paths, each twice",
     {{"s.p", 1}, {"s.q", 7}, {"s.q", 8}, {"s.p", 4}},
     {{"s.p", 4}, {"s.q", 8}}},
};

// Whether the bag comes as a notification or as a reply, the later value of
// a path is the one it holds.
TEST_F(Link, ABagThatNamesAPathTwiceHoldsTheLaterValue) {
  seen_.paths = {"s.p", "s.q"};
  gz_ticket ticket = 0;
  ASSERT_EQ(gzRegisterStateChangedHandler(context_, &ticket, "s", Seen::OnData, &seen_), GZ_OK);
  Connect();
  ASSERT_TRUE(engine_.ReceiveOf<wire::SubscribeState>(kPatience).has_value());

  std::size_t bags = 0;
  for (const auto& r : kRepeats) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(engine_.Send(wire::StateChanged{r.states}));
    ASSERT_TRUE(seen_.WaitForBags(++bags));
    EXPECT_EQ(seen_.Bag(bags - 1), r.values) << "notified";

    ASSERT_EQ(gzGetStateAsync(context_, "s", Seen::OnData, &seen_), GZ_OK);
    const auto query = engine_.ReceiveOf<wire::GetState>(kPatience);
    ASSERT_TRUE(query.has_value());
    ASSERT_TRUE(engine_.Send(wire::StateReply{query->request_id, GZ_OK, r.states}));
    ASSERT_TRUE(seen_.WaitForBags(++bags));
    EXPECT_EQ(seen_.Bag(bags - 1), r.values) << "replied";
  }
}

}  // namespace
