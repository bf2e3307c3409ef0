// The client library driven through its C interface against a fake engine
// that plays the engine's side of the wire frame by frame.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstddef>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_engine.h"
#include "support/temp_directory.h"
#include "gazeengine/gazeengine.h"

namespace wire = gazeengine::wire;
using testing_support::FakeEngine;
using testing_support::ScopedEnvironment;
using namespace std::chrono_literals;

namespace {

static_assert(sizeof(gz_gaze_point_data_event_params) == 32);
static_assert(offsetof(gz_gaze_point_data_event_params, x) == 16);
static_assert(offsetof(gz_gaze_point_data_event_params, y) == 24);

constexpr auto kWait = 5s;

// What one handler saw, one entry per call. The paths to look up in a state
// bag are set by the test, because a bag cannot be listed.
struct Recorder {
  struct Item {
    gz_result result = 0;
    gz_result content = 0;  // result of gzGetAsyncDataContent
    std::map<std::string, int32_t> values;
    bool gaze = false;
    gz_gaze_point_data_event_params params{};
  };

  explicit Recorder(std::vector<std::string> paths = {}) : probe(std::move(paths)) {}

  static void OnState(gz_connection_state state, void* self) {
    auto* r = static_cast<Recorder*>(self);
    std::lock_guard lock(r->mutex);
    r->states.push_back(state);
    r->changed.notify_all();
  }

  static void OnData(gz_const_handle data, void* self) {
    auto* r = static_cast<Recorder*>(self);
    Item item;
    gzGetAsyncDataResultCode(data, &item.result);
    gz_handle content = nullptr;
    item.content = gzGetAsyncDataContent(data, &content);
    for (const auto& path : r->probe) {
      int32_t value = 0;
      if (gzGetStateValueAsInteger(content, path.c_str(), &value) == GZ_OK)
        item.values[path] = value;
    }
    gz_handle behavior = nullptr;
    if (gzGetEventBehavior(content, &behavior, GZ_BEHAVIOR_GAZE_POINT_DATA) == GZ_OK)
      item.gaze = gzGetGazePointDataEventParams(behavior, &item.params) == GZ_OK;
    gzReleaseObject(&behavior);
    if (r->on_call) r->on_call(data);
    gzReleaseObject(&content);
    std::lock_guard lock(r->mutex);
    r->items.push_back(item);
    r->changed.notify_all();
  }

  bool WaitForStates(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return states.size() >= count; });
  }
  bool WaitForItems(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return items.size() >= count; });
  }
  std::vector<int> States() {
    std::lock_guard lock(mutex);
    return states;
  }
  std::vector<Item> Items() {
    std::lock_guard lock(mutex);
    return items;
  }

  const std::vector<std::string> probe;
  std::function<void(gz_const_handle data)> on_call;  // runs inside the handler
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> states;
  std::vector<Item> items;
};

// One initialized library and one context that talks to its own fake engine.
// Tear-down shuts everything down even after a failed assertion.
class EngineClient : public testing::Test {
 protected:
  EngineClient() : endpoint_(gazeengine::transport::kEndpointVariable, engine_.endpoint()) {
    EXPECT_EQ(gzInitializeLibrary(0, nullptr, nullptr, nullptr, nullptr), GZ_OK);
    EXPECT_EQ(gzCreateContext(&context_, 0), GZ_OK);
    EXPECT_EQ(gzRegisterConnectionStateChangedHandler(context_, &state_ticket_, Recorder::OnState,
                                                      &connection_),
              GZ_OK);
  }
  ~EngineClient() override {
    if (context_ != nullptr) {
      gzShutdownContext(context_, 2000, 0);
      gzReleaseContext(&context_);
    }
    gzUninitializeLibrary();
  }

  // Enables the link and waits until it is up (states 3 then 1).
  void Connect() {
    ASSERT_EQ(gzEnableConnection(context_), GZ_OK);
    ASSERT_TRUE(engine_.WaitForClient());
    ASSERT_TRUE(connection_.WaitForStates(2));
  }

  // A global snapshot that asks for gaze points, as the relay makes it; the
  // caller releases it.
  void CreateGazeSnapshot(gz_handle* snapshot) {
    gz_handle interactor = nullptr;
    gz_handle behavior = nullptr;
    ASSERT_EQ(gzCreateGlobalInteractorSnapshot(context_, "global", snapshot, &interactor), GZ_OK);
    ASSERT_EQ(gzCreateInteractorBehavior(interactor, &behavior, GZ_BEHAVIOR_GAZE_AWARE), GZ_OK);
    const gz_gaze_point_data_params params{GZ_GAZE_POINT_DATA_LIGHTLY_FILTERED};
    ASSERT_EQ(gzCreateGazePointDataBehavior(interactor, &params), GZ_OK);
    gzReleaseObject(&behavior);
    gzReleaseObject(&interactor);
  }

  // A request the library sends is answered by the fake engine with `reply`,
  // whose request id is filled in.
  template <class Request, class Reply>
  Request Answer(Reply reply) {
    auto request = engine_.ReceiveOf<Request>();
    EXPECT_TRUE(request.has_value());
    if (!request) return {};
    reply.request_id = request->request_id;
    engine_.Send(reply);
    return *request;
  }

  FakeEngine engine_;
  ScopedEnvironment endpoint_;
  gz_context_handle context_ = nullptr;
  gz_ticket state_ticket_ = 0;
  Recorder connection_;
};

TEST_F(EngineClient, ReportsEachConnectionChangeOnce) {
  Connect();
  EXPECT_EQ(connection_.States(), (std::vector<int>{3, 1}));

  engine_.DropClient();
  ASSERT_TRUE(engine_.WaitForClient());
  ASSERT_TRUE(connection_.WaitForStates(5));
  EXPECT_EQ(connection_.States(), (std::vector<int>{3, 1, 2, 3, 1}));

  // While nothing answers, the library retries many times but says 3 once.
  engine_.StopListening();
  engine_.DropClient();
  ASSERT_TRUE(connection_.WaitForStates(7));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(connection_.States(), (std::vector<int>{3, 1, 2, 3, 1, 2, 3}));
  ASSERT_TRUE(engine_.Listen());
  ASSERT_TRUE(engine_.WaitForClient());
  ASSERT_TRUE(connection_.WaitForStates(8));
  EXPECT_EQ(connection_.States().back(), 1);

  ASSERT_EQ(gzDisableConnection(context_), GZ_OK);
  ASSERT_TRUE(connection_.WaitForStates(9));
  EXPECT_EQ(connection_.States().back(), 2);
  EXPECT_TRUE(engine_.WaitForHangUp());
}

TEST_F(EngineClient, RefusesAnEngineOfAnotherVersion) {
  ASSERT_EQ(gzEnableConnection(context_), GZ_OK);
  ASSERT_TRUE(engine_.AcceptWithoutHello());
  std::string hello;
  ASSERT_TRUE(wire::Encode(wire::Hello{wire::kWireVersion, "future"}, hello));
  hello[8] = static_cast<char>(wire::kWireVersion + 1);  // the version inside the body
  engine_.SendRaw(hello);
  EXPECT_TRUE(engine_.WaitForHangUp());
  // It keeps trying and connects to an engine that speaks its version; the
  // refused attempt never counted as connected.
  ASSERT_TRUE(engine_.WaitForClient());
  ASSERT_TRUE(connection_.WaitForStates(2));
  EXPECT_EQ(connection_.States(), (std::vector<int>{3, 1}));
}

TEST_F(EngineClient, SubscribesOnEveryConnectAndDispatchesStatesByPath) {
  Recorder presence({"userPresence"});
  Recorder status({"status.gazeTracking", "status.other", "statusX"});
  Recorder exact({"status.gazeTracking", "status.other"});
  gz_ticket tickets[3] = {};
  ASSERT_EQ(gzRegisterStateChangedHandler(context_, &tickets[0], "userPresence", Recorder::OnData,
                                          &presence),
            GZ_OK);
  ASSERT_EQ(
      gzRegisterStateChangedHandler(context_, &tickets[1], "status", Recorder::OnData, &status),
      GZ_OK);
  ASSERT_EQ(gzRegisterStateChangedHandler(context_, &tickets[2], "status.gazeTracking",
                                          Recorder::OnData, &exact),
            GZ_OK);

  for (int connect = 0; connect < 2; ++connect) {
    SCOPED_TRACE(connect == 0 ? "first connect" : "reconnect");
    if (connect == 0)
      Connect();
    else {
      engine_.DropClient();
      ASSERT_TRUE(engine_.WaitForClient());
    }
    std::vector<std::string> subscribed;
    for (int i = 0; i < 3; ++i) {
      auto subscribe = engine_.ReceiveOf<wire::SubscribeState>();
      ASSERT_TRUE(subscribe.has_value());
      subscribed.push_back(subscribe->path);
    }
    std::sort(subscribed.begin(), subscribed.end());
    EXPECT_EQ(subscribed,
              (std::vector<std::string>{"status", "status.gazeTracking", "userPresence"}));
  }

  // Nothing matches the first frame; frames are handled in order, so once
  // the second has arrived the first would have been seen.
  engine_.Send(wire::StateChanged{{{"eyeTracking.state", 5}, {"statusX", 9}, {"user", 1}}});
  engine_.Send(wire::StateChanged{
      {{"userPresence", 1}, {"status.gazeTracking", 0}, {"statusX", 9}, {"status.other", 4}}});
  ASSERT_TRUE(presence.WaitForItems(1));
  ASSERT_TRUE(status.WaitForItems(1));
  ASSERT_TRUE(exact.WaitForItems(1));
  const auto check = [](Recorder& r, std::map<std::string, int32_t> expected) {
    const auto items = r.Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].result, GZ_OK);
    EXPECT_EQ(items[0].content, GZ_OK);
    EXPECT_FALSE(items[0].gaze);
    EXPECT_EQ(items[0].values, expected);
  };
  check(presence, {{"userPresence", 1}});
  check(status, {{"status.gazeTracking", 0}, {"status.other", 4}});
  check(exact, {{"status.gazeTracking", 0}});

  // The last registration of a path withdraws its subscription.
  ASSERT_EQ(gzUnregisterStateChangedHandler(context_, tickets[0]), GZ_OK);
  auto unsubscribe = engine_.ReceiveOf<wire::UnsubscribeState>();
  ASSERT_TRUE(unsubscribe.has_value());
  EXPECT_EQ(unsubscribe->path, "userPresence");
  EXPECT_EQ(gzUnregisterStateChangedHandler(context_, tickets[0]), GZ_NOT_FOUND);
}

TEST_F(EngineClient, GazePointsBecomeEventsWithAGazeBehavior) {
  Recorder events({"userPresence"});
  gz_ticket ticket = 0;
  ASSERT_EQ(gzRegisterEventHandler(context_, &ticket, Recorder::OnData, &events), GZ_OK);
  // The handler keeps the first point's behavior, so the library must not
  // reuse it for the next point.
  gz_handle kept = nullptr;
  events.on_call = [&kept](gz_const_handle data) {
    if (kept != nullptr) return;
    gz_handle event = nullptr;
    gzGetAsyncDataContent(data, &event);
    gzGetEventBehavior(event, &kept, GZ_BEHAVIOR_GAZE_POINT_DATA);
    gzReleaseObject(&event);
  };
  Connect();

  constexpr int kPoints = 500;
  for (int i = 1; i <= kPoints; ++i)
    engine_.Send(wire::GazePoint{i * 0.5, static_cast<std::uint64_t>(i), 100.25 + i, -3.5 - i});
  ASSERT_TRUE(events.WaitForItems(kPoints));
  const auto items = events.Items();
  for (int i = 1; i <= kPoints; ++i) {
    const auto& item = items[static_cast<std::size_t>(i - 1)];
    ASSERT_TRUE(item.gaze) << i;
    EXPECT_EQ(item.result, GZ_OK);
    EXPECT_TRUE(item.values.empty());  // an event is no state bag
    EXPECT_EQ(item.params.sequence, static_cast<std::uint64_t>(i));
    EXPECT_EQ(item.params.timestamp_ms, i * 0.5);
    EXPECT_EQ(item.params.x, 100.25 + i);
    EXPECT_EQ(item.params.y, -3.5 - i);
  }
  ASSERT_NE(kept, nullptr);
  gz_gaze_point_data_event_params first{};
  ASSERT_EQ(gzGetGazePointDataEventParams(kept, &first), GZ_OK);
  EXPECT_EQ(first.sequence, 1u);
  // The raw bytes are where a reader of the 32-byte record expects them.
  double x = 0;
  std::memcpy(&x, reinterpret_cast<const unsigned char*>(&first) + 16, sizeof x);
  EXPECT_EQ(x, 101.25);
  EXPECT_EQ(gzReleaseObject(&kept), GZ_OK);
}

TEST_F(EngineClient, HandleKindsAreChecked) {
  gz_handle snapshot = nullptr;
  gz_handle interactor = nullptr;
  ASSERT_EQ(gzCreateGlobalInteractorSnapshot(context_, "global", &snapshot, &interactor), GZ_OK);
  gz_handle out = nullptr;
  int32_t value = 0;
  gz_gaze_point_data_event_params params{};
  EXPECT_EQ(gzGetStateValueAsInteger(snapshot, "a", &value), GZ_INVALID_HANDLE);
  EXPECT_EQ(gzGetEventBehavior(interactor, &out, GZ_BEHAVIOR_GAZE_POINT_DATA), GZ_INVALID_HANDLE);
  EXPECT_EQ(gzGetGazePointDataEventParams(snapshot, &params), GZ_INVALID_HANDLE);
  EXPECT_EQ(gzCreateInteractorBehavior(snapshot, &out, GZ_BEHAVIOR_GAZE_AWARE), GZ_INVALID_HANDLE);
  EXPECT_EQ(gzCreateInteractorBehavior(interactor, &out, 99), GZ_INVALID_ARGUMENT);
  const gz_gaze_point_data_params bad_mode{7};
  EXPECT_EQ(gzCreateGazePointDataBehavior(interactor, &bad_mode), GZ_INVALID_ARGUMENT);
  EXPECT_EQ(gzCommitSnapshotAsync(interactor, nullptr, nullptr), GZ_INVALID_HANDLE);
  EXPECT_EQ(gzReleaseObject(&out), GZ_OK);  // empty: nothing to do
  EXPECT_EQ(gzReleaseObject(&interactor), GZ_OK);
  EXPECT_EQ(interactor, nullptr);
  EXPECT_EQ(gzReleaseObject(&snapshot), GZ_OK);
}

TEST_F(EngineClient, CompletionsCarryTheRepliesResult) {
  gz_handle snapshot = nullptr;
  ASSERT_NO_FATAL_FAILURE(CreateGazeSnapshot(&snapshot));

  Recorder done({"eyeTracking.state"});
  EXPECT_EQ(gzCommitSnapshotAsync(snapshot, Recorder::OnData, &done), GZ_NOT_CONNECTED);
  EXPECT_EQ(gzGetStateAsync(context_, "eyeTracking", Recorder::OnData, &done), GZ_NOT_CONNECTED);
  Connect();

  ASSERT_EQ(gzGetStateAsync(context_, "eyeTracking", Recorder::OnData, &done), GZ_OK);
  const auto get = Answer<wire::GetState>(wire::StateReply{0, GZ_OK, {{"eyeTracking.state", 5}}});
  EXPECT_EQ(get.path, "eyeTracking");
  ASSERT_TRUE(done.WaitForItems(1));

  ASSERT_EQ(gzCommitSnapshotAsync(snapshot, Recorder::OnData, &done), GZ_OK);
  // A reply nobody asked for is ignored and does not break the link.
  engine_.Send(wire::CommitReply{4242, GZ_OK});
  const auto commit = Answer<wire::CommitSnapshot>(wire::CommitReply{0, GZ_INVALID_ARGUMENT});
  EXPECT_EQ(commit.interactor_id, "global");
  EXPECT_EQ(commit.behaviors,
            (std::vector<int32_t>{GZ_BEHAVIOR_GAZE_AWARE, GZ_BEHAVIOR_GAZE_POINT_DATA}));
  EXPECT_EQ(commit.gaze_point_mode, GZ_GAZE_POINT_DATA_LIGHTLY_FILTERED);
  ASSERT_TRUE(done.WaitForItems(2));

  const auto items = done.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].result, GZ_OK);
  EXPECT_EQ(items[0].content, GZ_OK);
  EXPECT_EQ(items[0].values, (std::map<std::string, int32_t>{{"eyeTracking.state", 5}}));
  EXPECT_EQ(items[1].result, GZ_INVALID_ARGUMENT);
  EXPECT_EQ(items[1].content, GZ_NOT_FOUND);
  EXPECT_EQ(connection_.States(), (std::vector<int>{3, 1}));

  // A request lost with its link is never completed, not even when an engine
  // answers it after the reconnect.
  ASSERT_EQ(gzGetStateAsync(context_, "eyeTracking", Recorder::OnData, &done), GZ_OK);
  auto lost = engine_.ReceiveOf<wire::GetState>();
  ASSERT_TRUE(lost.has_value());
  engine_.DropClient();
  ASSERT_TRUE(connection_.WaitForStates(3));
  EXPECT_EQ(gzGetStateAsync(context_, "eyeTracking", Recorder::OnData, &done), GZ_NOT_CONNECTED);
  ASSERT_TRUE(engine_.WaitForClient());
  ASSERT_TRUE(connection_.WaitForStates(5));
  engine_.Send(wire::StateReply{lost->request_id, GZ_OK, {{"eyeTracking.state", 1}}});
  ASSERT_EQ(gzGetStateAsync(context_, "eyeTracking", Recorder::OnData, &done), GZ_OK);
  Answer<wire::GetState>(wire::StateReply{0, GZ_OK, {{"eyeTracking.state", 3}}});
  ASSERT_TRUE(done.WaitForItems(3));
  EXPECT_EQ(done.Items().size(), 3u);
  EXPECT_EQ(done.Items().back().values.at("eyeTracking.state"), 3);
  gzReleaseObject(&snapshot);
}

TEST_F(EngineClient, BadFrameDropsTheLinkAndTheLibraryReconnects) {
  std::string reserved_set;
  wire::Encode(wire::CommitReply{1, 2}, reserved_set);
  reserved_set[3] = 1;
  std::string second_hello;
  wire::Encode(wire::Hello{wire::kWireVersion, "again"}, second_hello);
  std::string engine_bound;
  wire::Encode(wire::GetState{1, "x"}, engine_bound);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"other version", std::string("\x07\x13\x00\x00\x20\x00\x00\x00", 8) + std::string(32, '\0')},
      {"unknown type", std::string("\x01\x63\x00\x00\x00\x00\x00\x00", 8)},
      {"oversized", std::string("\x01\x10\x00\x00\xFF\xFF\xFF\x7F", 8)},
      {"string past body", std::string("\x01\x10\x00\x00\x04\x00\x00\x00\x01\x00\x09\x00", 12)},
      {"reserved bytes", reserved_set},
      {"second hello", second_hello},
      {"frame only the library sends", engine_bound},
  };
  Connect();
  std::size_t seen = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.SendRaw(c.bytes);
    ASSERT_TRUE(engine_.WaitForHangUp());
    ASSERT_TRUE(engine_.WaitForClient());
    ASSERT_TRUE(connection_.WaitForStates(seen + 3));
    const auto states = connection_.States();
    EXPECT_EQ(std::vector<int>(states.begin() + static_cast<long>(seen), states.end()),
              (std::vector<int>{2, 3, 1}));
    seen = states.size();
  }
}

TEST_F(EngineClient, UnregisteredHandlersAreNotCalledAgain) {
  Recorder first;
  Recorder second;
  Recorder self;
  gz_ticket first_ticket = 0;
  gz_ticket second_ticket = 0;
  gz_ticket self_ticket = 0;
  ASSERT_EQ(gzRegisterEventHandler(context_, &first_ticket, Recorder::OnData, &first), GZ_OK);
  ASSERT_EQ(gzRegisterEventHandler(context_, &second_ticket, Recorder::OnData, &second), GZ_OK);
  ASSERT_EQ(gzRegisterEventHandler(context_, &self_ticket, Recorder::OnData, &self), GZ_OK);
  // This one withdraws itself from inside its first call.
  std::atomic<gz_result> self_result{0};
  self.on_call = [&](gz_const_handle) {
    self_result = gzUnregisterEventHandler(context_, self_ticket);
  };
  Connect();

  engine_.Send(wire::GazePoint{1, 1, 1, 1});
  ASSERT_TRUE(second.WaitForItems(1));
  ASSERT_TRUE(first.WaitForItems(1));
  ASSERT_TRUE(self.WaitForItems(1));
  EXPECT_EQ(self_result.load(), GZ_OK);
  ASSERT_EQ(gzUnregisterEventHandler(context_, first_ticket), GZ_OK);
  engine_.Send(wire::GazePoint{2, 2, 2, 2});
  ASSERT_TRUE(second.WaitForItems(2));
  EXPECT_EQ(first.Items().size(), 1u);
  EXPECT_EQ(self.Items().size(), 1u);
}

TEST_F(EngineClient, ShutdownReportsHandlesTheUserStillHolds) {
  Recorder events;
  gz_ticket ticket = 0;
  ASSERT_EQ(gzRegisterEventHandler(context_, &ticket, Recorder::OnData, &events), GZ_OK);
  gz_handle leaked = nullptr;  // the content of the first event, never given back in time
  events.on_call = [&leaked](gz_const_handle data) {
    if (leaked == nullptr) gzGetAsyncDataContent(data, &leaked);
  };
  Connect();
  engine_.Send(wire::GazePoint{1, 1, 1, 1});
  ASSERT_TRUE(events.WaitForItems(1));
  ASSERT_NE(leaked, nullptr);

  EXPECT_EQ(gzShutdownContext(context_, 500, 0), GZ_OBJECTS_ALIVE);
  EXPECT_EQ(gzReleaseContext(&context_), GZ_OBJECTS_ALIVE);
  EXPECT_EQ(context_, nullptr);  // released all the same
  EXPECT_EQ(gzUninitializeLibrary(), GZ_OK);
  // A handle may outlive its context and still be given back.
  EXPECT_EQ(gzReleaseObject(&leaked), GZ_OK);
  EXPECT_EQ(gzInitializeLibrary(0, nullptr, nullptr, nullptr, nullptr), GZ_OK);  // for tear-down
}

// The order in which the relay ends its run, event handler left registered.
TEST_F(EngineClient, CleanShutdownInTheRelaysOrderSucceeds) {
  gz_handle snapshot = nullptr;
  ASSERT_NO_FATAL_FAILURE(CreateGazeSnapshot(&snapshot));
  Recorder data({"userPresence", "status.gazeTracking"});
  gz_ticket presence = 0;
  gz_ticket tracking = 0;
  gz_ticket events = 0;
  ASSERT_EQ(
      gzRegisterStateChangedHandler(context_, &presence, "userPresence", Recorder::OnData, &data),
      GZ_OK);
  ASSERT_EQ(gzRegisterStateChangedHandler(context_, &tracking, "status.gazeTracking",
                                          Recorder::OnData, &data),
            GZ_OK);
  ASSERT_EQ(gzRegisterEventHandler(context_, &events, Recorder::OnData, &data), GZ_OK);
  Connect();
  ASSERT_EQ(gzCommitSnapshotAsync(snapshot, Recorder::OnData, &data), GZ_OK);
  Answer<wire::CommitSnapshot>(wire::CommitReply{0, GZ_OK});
  engine_.Send(wire::StateChanged{{{"userPresence", 1}, {"status.gazeTracking", 1}}});
  engine_.Send(wire::GazePoint{1, 1, 5, 5});
  ASSERT_TRUE(data.WaitForItems(4));

  gzUnregisterConnectionStateChangedHandler(context_, state_ticket_);
  gzUnregisterStateChangedHandler(context_, presence);
  gzUnregisterStateChangedHandler(context_, tracking);
  gzDisableConnection(context_);
  gzReleaseObject(&snapshot);
  EXPECT_EQ(gzShutdownContext(context_, 500, 0), GZ_OK);
  EXPECT_EQ(gzReleaseContext(&context_), GZ_OK);
  EXPECT_EQ(gzUninitializeLibrary(), GZ_OK);
  EXPECT_EQ(gzUninitializeLibrary(), GZ_SYSTEM_NOT_INITIALIZED);
  EXPECT_EQ(gzInitializeLibrary(0, nullptr, nullptr, nullptr, nullptr), GZ_OK);  // for tear-down
}

// A handler that does not return until the test lets it, like one stuck in
// a send to a client that stopped reading.
struct Stuck {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  bool returned = false;
  gz_context_handle context = nullptr;
  gz_result late_call = 0;

  static void OnData(gz_const_handle, void* self) {
    auto* s = static_cast<Stuck*>(self);
    std::unique_lock lock(s->mutex);
    s->entered = true;
    s->changed.notify_all();
    s->changed.wait(lock, [&] { return s->released; });
    // Woken after its context was shut down and released, it still calls
    // in with the handle it was given, as the relay's handlers do.
    s->late_call = gzGetStateAsync(s->context, "eyeTracking", OnData, self);
    s->returned = true;
    s->changed.notify_all();
  }
  void Reset() {
    std::lock_guard lock(mutex);
    entered = released = returned = false;
    late_call = 0;
  }
  void Release() {
    std::unique_lock lock(mutex);
    released = true;
    changed.notify_all();
    changed.wait_for(lock, kWait, [&] { return returned; });
  }
};

TEST_F(EngineClient, StuckHandlerMakesShutdownTimeOutInsteadOfHanging) {
  // Outlives the test: the link thread may still be inside the handler.
  static Stuck stuck;
  stuck.Reset();
  stuck.context = context_;
  gz_ticket ticket = 0;
  ASSERT_EQ(gzRegisterEventHandler(context_, &ticket, Stuck::OnData, &stuck), GZ_OK);
  Connect();
  engine_.Send(wire::GazePoint{1, 1, 1, 1});
  {
    std::unique_lock lock(stuck.mutex);
    ASSERT_TRUE(stuck.changed.wait_for(lock, kWait, [] { return stuck.entered; }));
  }
  EXPECT_EQ(gzUnregisterEventHandler(context_, ticket), GZ_TIMED_OUT);
  EXPECT_EQ(gzShutdownContext(context_, 200, 0), GZ_TIMED_OUT);
  EXPECT_EQ(gzReleaseContext(&context_), GZ_OK);
  EXPECT_EQ(gzUninitializeLibrary(), GZ_OK);
  EXPECT_EQ(gzInitializeLibrary(0, nullptr, nullptr, nullptr, nullptr), GZ_OK);  // for tear-down
  stuck.Release();
  EXPECT_EQ(stuck.late_call, GZ_INVALID_CONTEXT_STATE);
}

// Shutdown waits for the handler in flight; a handler that calls in while
// that wait is on must be refused at once, not wait for the shutdown in turn
// (which would then time out over a handler that did nothing wrong).
TEST_F(EngineClient, HandlerCallingInDuringShutdownIsRefusedWithoutWaiting) {
  struct Caller {
    gz_context_handle context = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    gz_result enable = 0;
    gz_result release = 0;
  } caller;
  caller.context = context_;
  const gz_connection_state_handler on_state = [](gz_connection_state, void* self) {
    auto* c = static_cast<Caller*>(self);
    {
      std::lock_guard lock(c->mutex);
      if (c->entered) return;
      c->entered = true;
    }
    c->changed.notify_all();
    // Requests are refused as such once the shutdown has begun.
    const gz_async_data_handler ignore = [](gz_const_handle, void*) {};
    const auto give_up = std::chrono::steady_clock::now() + kWait;
    while (gzGetStateAsync(c->context, "x", ignore, nullptr) != GZ_INVALID_CONTEXT_STATE &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    const gz_result enable = gzEnableConnection(c->context);
    gz_context_handle copy = c->context;
    const gz_result release = gzReleaseContext(&copy);
    std::lock_guard lock(c->mutex);
    c->enable = enable;
    c->release = release;
  };
  gz_ticket ticket = 0;
  ASSERT_EQ(gzRegisterConnectionStateChangedHandler(context_, &ticket, on_state, &caller), GZ_OK);
  ASSERT_EQ(gzEnableConnection(context_), GZ_OK);
  {
    std::unique_lock lock(caller.mutex);
    ASSERT_TRUE(caller.changed.wait_for(lock, kWait, [&] { return caller.entered; }));
  }

  // Far more than the handler needs once it is refused.
  const auto patience = std::chrono::duration_cast<std::chrono::milliseconds>(2 * kWait);
  EXPECT_EQ(gzShutdownContext(context_, static_cast<uint32_t>(patience.count()), 0), GZ_OK);
  std::lock_guard lock(caller.mutex);
  EXPECT_EQ(caller.enable, GZ_INVALID_CONTEXT_STATE);
  EXPECT_EQ(caller.release, GZ_INVALID_CONTEXT_STATE);
}

// Requests are written by the thread that makes them. An engine that stops
// reading fills the socket and leaves that thread stuck in its send; losing
// the link or shutting down must let it go (and must not wait for it).
TEST_F(EngineClient, RequestStuckOnAStalledEngineIsReleasedWhenTheLinkGoes) {
  struct Sender {
    std::atomic<long> calls{0};
    std::atomic<gz_result> last{GZ_OK};
    std::thread thread;
  };
  // Returns once the sender makes no more progress: stuck in its send.
  const auto start = [&](Sender& s) {
    s.thread = std::thread([&s, context = context_] {
      const gz_async_data_handler never_answered = [](gz_const_handle, void*) {};
      gz_result result = GZ_OK;
      while ((result = gzGetStateAsync(context, "eyeTracking", never_answered, nullptr)) == GZ_OK)
        s.calls++;
      s.last = result;
    });
    for (long seen = -1; seen != s.calls.load();) {
      seen = s.calls.load();
      std::this_thread::sleep_for(200ms);
    }
  };
  Connect();

  Sender before_bad_frame;
  start(before_bad_frame);
  engine_.SendRaw(std::string("\x01\x63\x00\x00\x00\x00\x00\x00", 8));  // unknown frame type
  before_bad_frame.thread.join();
  EXPECT_EQ(before_bad_frame.last, GZ_NOT_CONNECTED);
  ASSERT_TRUE(engine_.WaitForClient());
  ASSERT_TRUE(connection_.WaitForStates(5));
  EXPECT_EQ(connection_.States(), (std::vector<int>{3, 1, 2, 3, 1}));

  Sender before_shutdown;
  start(before_shutdown);
  EXPECT_EQ(gzShutdownContext(context_, 2000, 0), GZ_OK);
  before_shutdown.thread.join();
  EXPECT_NE(before_shutdown.last, GZ_OK);
  EXPECT_EQ(gzReleaseContext(&context_), GZ_OK);
}

TEST(EngineAvailability, TellsRunningInstalledAndMissingApart) {
  const testing_support::TempDirectory bin("gzavail");
  ASSERT_FALSE(bin.path().empty());
  ASSERT_TRUE(testing_support::PlaceEngineProgram(bin.path()));
  const testing_support::TempDirectory empty("gzavail-empty");
  ASSERT_FALSE(empty.path().empty());
  const std::string nowhere = testing_support::UnusedEndpoint(bin.path());

  FakeEngine engine;
  const struct {
    const char* name;
    std::string endpoint;
    std::string path;
    gz_availability expected;
  } cases[] = {
      {"endpoint answers", engine.endpoint(), empty.path(), GZ_AVAILABILITY_RUNNING},
      {"installed, not answering", nowhere, bin.path(), GZ_AVAILABILITY_NOT_RUNNING},
      {"nowhere to be found", nowhere, empty.path(), GZ_AVAILABILITY_NOT_INSTALLED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment endpoint(gazeengine::transport::kEndpointVariable, c.endpoint);
    ScopedEnvironment path("PATH", c.path);
    gz_availability availability = 0;
    ASSERT_EQ(gzGetEngineAvailability(&availability), GZ_OK);
    EXPECT_EQ(availability, c.expected);
  }
  EXPECT_EQ(gzGetEngineAvailability(nullptr), GZ_INVALID_ARGUMENT);
}

TEST(EngineLibrary, LifecycleResults) {
  gz_context_handle context = nullptr;
  EXPECT_EQ(gzCreateContext(&context, 0), GZ_SYSTEM_NOT_INITIALIZED);
  EXPECT_EQ(gzInitializeLibrary(1, nullptr, nullptr, nullptr, nullptr), GZ_INVALID_ARGUMENT);
  ASSERT_EQ(gzInitializeLibrary(0, nullptr, nullptr, nullptr, nullptr), GZ_OK);
  EXPECT_EQ(gzInitializeLibrary(0, nullptr, nullptr, nullptr, nullptr),
            GZ_SYSTEM_ALREADY_INITIALIZED);
  ASSERT_EQ(gzCreateContext(&context, 0), GZ_OK);
  EXPECT_EQ(gzUninitializeLibrary(), GZ_OBJECTS_ALIVE);
  EXPECT_EQ(gzReleaseContext(&context), GZ_INVALID_CONTEXT_STATE);  // not shut down
  EXPECT_EQ(gzShutdownContext(context, 0, 1), GZ_INVALID_ARGUMENT);
  EXPECT_EQ(gzShutdownContext(context, 0, 0), GZ_OK);  // never enabled
  EXPECT_EQ(gzEnableConnection(context), GZ_INVALID_CONTEXT_STATE);
  EXPECT_EQ(gzReleaseContext(&context), GZ_OK);
  EXPECT_EQ(gzUninitializeLibrary(), GZ_OK);
  EXPECT_STREQ(gzResultName(GZ_OK), "success");
  EXPECT_STREQ(gzResultName(-77), "an unknown result code");
}

}  // namespace
