// What the public headers promise, one row per promise: every entry point
// with each bad input its comment names (empty handle, handle of another
// kind, missing output, bad path, wrong library or context state), and the
// rule of which state paths a path covers, from C++ and from C.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "gazeengine/gazeengine.h"
#include "support/fake_engine.h"
#include "support/patience.h"

// header_from_c.c: the same rule, compiled as C.
extern "C" int32_t StatePathCoversFromC(const char* prefix, const char* path);

namespace wire = gazeengine::wire;
using testing_support::FakeEngine;
using testing_support::ScopedEnvironment;
using namespace std::chrono_literals;

namespace {

using testing_support::kPatience;

TEST(StatePathCovers, AtTheSamePathOrBelowItAtADot) {
  const struct {
    const char* name;
    const char* prefix;
    const char* path;
    bool covers;
  } cases[] = {
      {"equal", "status.gazeTracking", "status.gazeTracking", true},
      {"below at a dot", "status", "status.gazeTracking", true},
      {"two levels below", "eyeTracking", "eyeTracking.state.code", true},
      {"sibling with a longer name", "status", "statusX", false},
      {"sibling with a longer name, then a dot", "user", "userPresence.more", false},
      {"shorter", "status.gazeTracking", "status", false},
      {"unrelated", "userPresence", "status.gazeTracking", false},
      {"empty prefix", "", "userPresence", true},
      {"empty prefix, empty path", "", "", true},
      {"empty path", "status", "", false},
      {"trailing dot on the prefix", "status.", "status.gazeTracking", false},
      {"null prefix", nullptr, "status", false},
      {"null path", "status", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gzStatePathCovers(c.prefix, c.path) != 0, c.covers);
    EXPECT_EQ(StatePathCoversFromC(c.prefix, c.path) != 0, c.covers);
  }
}

// What a row's call works on. The state bag, event and event behavior come
// from a live link, so they exist from the Connected stage on; async_data
// only while a row runs inside a handler.
struct World {
  gz_context_handle context = nullptr;
  gz_handle snapshot = nullptr;
  gz_handle interactor = nullptr;
  gz_handle interactor_behavior = nullptr;
  gz_handle state_bag = nullptr;
  gz_handle event = nullptr;
  gz_handle event_behavior = nullptr;
  gz_ticket connection_ticket = 0;
  gz_ticket state_ticket = 0;
  gz_ticket event_ticket = 0;
  gz_const_handle async_data = nullptr;
};

enum class Stage {
  Uninitialized,  // the library is not initialized
  Created,        // a context with handles and registrations, never enabled
  Connected,      // the same, linked to a fake engine that sent a state and a point
  ShutDown,       // Created, then shut down (its handles still alive)
  InHandler,      // Connected, and the call runs inside a state handler
};

struct Case {
  const char* name;
  Stage stage;
  gz_result (*call)(World&);
  gz_result expected;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

void IgnoreState(gz_connection_state, void*) {}
void IgnoreData(gz_const_handle, void*) {}

const std::string kPathOf255(255, 'a');
const std::string kPathOf256(256, 'a');

// Handlers and the test thread meet here: the handlers keep the first state
// bag and event, and run the row's call when one is pending.
struct Meeting {
  std::mutex mutex;
  std::condition_variable changed;
  World* world = nullptr;
  gz_result (*pending)(World&) = nullptr;
  std::optional<gz_result> result;

  static void OnState(gz_const_handle data, void* self) {
    auto* m = static_cast<Meeting*>(self);
    std::unique_lock lock(m->mutex);
    if (m->world->state_bag == nullptr) {
      gzGetAsyncDataContent(data, &m->world->state_bag);
    } else if (m->pending != nullptr) {
      const auto call = std::exchange(m->pending, nullptr);
      lock.unlock();
      m->world->async_data = data;
      const gz_result result = call(*m->world);
      m->world->async_data = nullptr;
      lock.lock();
      m->result = result;
    }
    m->changed.notify_all();
  }

  static void OnEvent(gz_const_handle data, void* self) {
    auto* m = static_cast<Meeting*>(self);
    std::lock_guard lock(m->mutex);
    if (m->world->event == nullptr && gzGetAsyncDataContent(data, &m->world->event) == GZ_OK)
      gzGetEventBehavior(m->world->event, &m->world->event_behavior, GZ_BEHAVIOR_GAZE_POINT_DATA);
    m->changed.notify_all();
  }

  template <class Predicate>
  bool WaitFor(Predicate done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, done);
  }
};

class ApiContract : public testing::TestWithParam<Case> {
 protected:
  ApiContract() : endpoint_(gazeengine::transport::kEndpointVariable, engine_.endpoint()) {
    meeting_.world = &world_;
  }

  void SetUp() override {
    const Stage stage = GetParam().stage;
    if (stage == Stage::Uninitialized) return;
    ASSERT_EQ(gzInitializeLibrary(0, nullptr, nullptr, nullptr, nullptr), GZ_OK);
    ASSERT_EQ(gzCreateContext(&world_.context, 0), GZ_OK);
    ASSERT_EQ(gzCreateGlobalInteractorSnapshot(world_.context, "global", &world_.snapshot,
                                               &world_.interactor),
              GZ_OK);
    ASSERT_EQ(gzCreateInteractorBehavior(world_.interactor, &world_.interactor_behavior,
                                         GZ_BEHAVIOR_GAZE_AWARE),
              GZ_OK);
    ASSERT_EQ(gzRegisterConnectionStateChangedHandler(world_.context, &world_.connection_ticket,
                                                      IgnoreState, nullptr),
              GZ_OK);
    ASSERT_EQ(gzRegisterStateChangedHandler(world_.context, &world_.state_ticket,
                                            GZ_STATE_USER_PRESENCE, Meeting::OnState, &meeting_),
              GZ_OK);
    ASSERT_EQ(
        gzRegisterEventHandler(world_.context, &world_.event_ticket, Meeting::OnEvent, &meeting_),
        GZ_OK);
    if (stage == Stage::ShutDown) {
      ASSERT_EQ(gzShutdownContext(world_.context, 0, 0), GZ_OBJECTS_ALIVE);
    }
    if (stage == Stage::Connected || stage == Stage::InHandler) {
      ASSERT_EQ(gzEnableConnection(world_.context), GZ_OK);
      ASSERT_TRUE(engine_.WaitForClient());
      engine_.Send(wire::StateChanged{{{GZ_STATE_USER_PRESENCE, GZ_USER_PRESENCE_PRESENT}}});
      engine_.Send(wire::GazePoint{1.0, 1, 10.0, 20.0});
      ASSERT_TRUE(meeting_.WaitFor(
          [&] { return world_.state_bag != nullptr && world_.event_behavior != nullptr; }));
    }
  }

  ~ApiContract() override {
    // Shut down first, so that no handler touches the world while it goes.
    if (world_.context != nullptr) gzShutdownContext(world_.context, 2000, 0);
    for (gz_handle* handle : {&world_.snapshot, &world_.interactor, &world_.interactor_behavior,
                              &world_.state_bag, &world_.event, &world_.event_behavior})
      gzReleaseObject(handle);
    if (world_.context != nullptr) gzReleaseContext(&world_.context);
    gzUninitializeLibrary();
  }

  // The row's call, inside a state handler when the row says so.
  gz_result Call(const Case& c) {
    if (c.stage != Stage::InHandler) return c.call(world_);
    {
      std::lock_guard lock(meeting_.mutex);
      meeting_.pending = c.call;
    }
    engine_.Send(wire::StateChanged{{{GZ_STATE_USER_PRESENCE, GZ_USER_PRESENCE_AWAY}}});
    if (!meeting_.WaitFor([&] { return meeting_.result.has_value(); })) {
      ADD_FAILURE() << "the handler never ran the call";
      return 0;
    }
    std::lock_guard lock(meeting_.mutex);
    return *meeting_.result;
  }

  FakeEngine engine_;
  ScopedEnvironment endpoint_;
  Meeting meeting_;
  World world_;
};

TEST_P(ApiContract, ReturnsTheDocumentedCode) {
  const Case& c = GetParam();
  const gz_result result = Call(c);
  EXPECT_EQ(result, c.expected) << gzResultName(result) << ", expected "
                                << gzResultName(c.expected);
}

using S = Stage;

const Case kCases[] = {
    // ---- Library ----
    {"Availability_NullOut", S::Uninitialized,
     [](World&) { return gzGetEngineAvailability(nullptr); }, GZ_INVALID_ARGUMENT},
    {"Initialize_ApiVersionNotZero", S::Uninitialized,
     [](World&) { return gzInitializeLibrary(1, nullptr, nullptr, nullptr, nullptr); },
     GZ_INVALID_ARGUMENT},
    {"Initialize_ReservedNotNull", S::Uninitialized,
     [](World& w) { return gzInitializeLibrary(0, nullptr, nullptr, &w, nullptr); },
     GZ_INVALID_ARGUMENT},
    {"Initialize_Twice", S::Created,
     [](World&) { return gzInitializeLibrary(0, nullptr, nullptr, nullptr, nullptr); },
     GZ_SYSTEM_ALREADY_INITIALIZED},
    {"Uninitialize_NotInitialized", S::Uninitialized,
     [](World&) { return gzUninitializeLibrary(); }, GZ_SYSTEM_NOT_INITIALIZED},
    {"Uninitialize_ContextNotReleased", S::Created, [](World&) { return gzUninitializeLibrary(); },
     GZ_OBJECTS_ALIVE},

    // ---- Contexts ----
    {"CreateContext_NotInitialized", S::Uninitialized,
     [](World&) {
       gz_context_handle context = nullptr;
       const gz_result result = gzCreateContext(&context, 0);
       EXPECT_EQ(context, nullptr);
       return result;
     },
     GZ_SYSTEM_NOT_INITIALIZED},
    {"CreateContext_NullOut", S::Created, [](World&) { return gzCreateContext(nullptr, 0); },
     GZ_INVALID_ARGUMENT},
    {"CreateContext_ReservedNotZero", S::Created,
     [](World&) {
       gz_context_handle context = nullptr;
       const gz_result result = gzCreateContext(&context, 1);
       EXPECT_EQ(context, nullptr);
       return result;
     },
     GZ_INVALID_ARGUMENT},
    {"CreateContext_EndpointNamesNoSocket", S::Created,
     [](World&) {
       // Too long for a socket address, and no 127.0.0.1:PORT either.
       const ScopedEnvironment endpoint(gazeengine::transport::kEndpointVariable,
                                        "/" + std::string(300, 'x'));
       gz_context_handle context = nullptr;
       const gz_result result = gzCreateContext(&context, 0);
       EXPECT_EQ(context, nullptr);
       return result;
     },
     GZ_INVALID_ENDPOINT},
    {"Enable_NullContext", S::Created, [](World&) { return gzEnableConnection(nullptr); },
     GZ_INVALID_HANDLE},
    {"Enable_AfterShutdown", S::ShutDown, [](World& w) { return gzEnableConnection(w.context); },
     GZ_INVALID_CONTEXT_STATE},
    {"Enable_FromAHandler", S::InHandler, [](World& w) { return gzEnableConnection(w.context); },
     GZ_OK},
    {"Disable_NullContext", S::Created, [](World&) { return gzDisableConnection(nullptr); },
     GZ_INVALID_HANDLE},
    {"Disable_NeverEnabled", S::Created, [](World& w) { return gzDisableConnection(w.context); },
     GZ_OK},
    {"Disable_AfterShutdown", S::ShutDown, [](World& w) { return gzDisableConnection(w.context); },
     GZ_INVALID_CONTEXT_STATE},
    {"Shutdown_NullContext", S::Created, [](World&) { return gzShutdownContext(nullptr, 0, 0); },
     GZ_INVALID_HANDLE},
    {"Shutdown_NullContextAndFlags", S::Created,
     [](World&) { return gzShutdownContext(nullptr, 0, 1); }, GZ_INVALID_HANDLE},
    {"Shutdown_FlagsNotZero", S::Created,
     [](World& w) { return gzShutdownContext(w.context, 0, 1); }, GZ_INVALID_ARGUMENT},
    {"Shutdown_FromItsOwnHandler", S::InHandler,
     [](World& w) { return gzShutdownContext(w.context, 0, 0); }, GZ_INVALID_CONTEXT_STATE},
    {"Shutdown_HandlesAlive", S::Created,
     [](World& w) { return gzShutdownContext(w.context, 0, 0); }, GZ_OBJECTS_ALIVE},
    {"Shutdown_Again", S::ShutDown, [](World& w) { return gzShutdownContext(w.context, 0, 0); },
     GZ_OBJECTS_ALIVE},
    {"Release_NullAddress", S::Created, [](World&) { return gzReleaseContext(nullptr); },
     GZ_INVALID_ARGUMENT},
    {"Release_EmptyHandle", S::Created,
     [](World&) {
       gz_context_handle none = nullptr;
       return gzReleaseContext(&none);
     },
     GZ_INVALID_HANDLE},
    {"Release_NotShutDown", S::Created,
     [](World& w) {
       const gz_result result = gzReleaseContext(&w.context);
       EXPECT_NE(w.context, nullptr);  // kept, so the caller can still shut it down
       return result;
     },
     GZ_INVALID_CONTEXT_STATE},
    {"Release_FromItsOwnHandler", S::InHandler,
     [](World& w) {
       gz_context_handle copy = w.context;
       const gz_result result = gzReleaseContext(&copy);
       EXPECT_EQ(copy, w.context);
       return result;
     },
     GZ_INVALID_CONTEXT_STATE},
    {"Release_HandlesAlive", S::ShutDown,
     [](World& w) {
       const gz_result result = gzReleaseContext(&w.context);
       EXPECT_EQ(w.context, nullptr);  // released all the same
       return result;
     },
     GZ_OBJECTS_ALIVE},

    // ---- Registrations ----
    {"RegisterConnection_NullContext", S::Created,
     [](World&) {
       gz_ticket ticket = 0;
       return gzRegisterConnectionStateChangedHandler(nullptr, &ticket, IgnoreState, nullptr);
     },
     GZ_INVALID_HANDLE},
    {"RegisterConnection_NullContextAndHandler", S::Created,
     [](World&) {
       gz_ticket ticket = 0;
       return gzRegisterConnectionStateChangedHandler(nullptr, &ticket, nullptr, nullptr);
     },
     GZ_INVALID_HANDLE},
    {"RegisterConnection_NullTicket", S::Created,
     [](World& w) {
       return gzRegisterConnectionStateChangedHandler(w.context, nullptr, IgnoreState, nullptr);
     },
     GZ_INVALID_ARGUMENT},
    {"RegisterConnection_NullHandler", S::Created,
     [](World& w) {
       gz_ticket ticket = 0;
       const gz_result result =
           gzRegisterConnectionStateChangedHandler(w.context, &ticket, nullptr, nullptr);
       EXPECT_EQ(ticket, 0u);
       return result;
     },
     GZ_INVALID_ARGUMENT},
    {"RegisterConnection_AfterShutdown", S::ShutDown,
     [](World& w) {
       gz_ticket ticket = 0;
       return gzRegisterConnectionStateChangedHandler(w.context, &ticket, IgnoreState, nullptr);
     },
     GZ_INVALID_CONTEXT_STATE},
    {"UnregisterConnection_NullContext", S::Created,
     [](World& w) {
       return gzUnregisterConnectionStateChangedHandler(nullptr, w.connection_ticket);
     },
     GZ_INVALID_HANDLE},
    {"UnregisterConnection_ZeroTicket", S::Created,
     [](World& w) { return gzUnregisterConnectionStateChangedHandler(w.context, 0); },
     GZ_NOT_FOUND},
    {"UnregisterConnection_TicketOfAnotherKind", S::Created,
     [](World& w) { return gzUnregisterConnectionStateChangedHandler(w.context, w.state_ticket); },
     GZ_NOT_FOUND},
    {"UnregisterConnection_AfterShutdown", S::ShutDown,
     [](World& w) {
       return gzUnregisterConnectionStateChangedHandler(w.context, w.connection_ticket);
     },
     GZ_OK},
    {"RegisterState_NullContext", S::Created,
     [](World&) {
       gz_ticket ticket = 0;
       return gzRegisterStateChangedHandler(nullptr, &ticket, GZ_STATE_USER_PRESENCE, IgnoreData,
                                            nullptr);
     },
     GZ_INVALID_HANDLE},
    {"RegisterState_NullTicket", S::Created,
     [](World& w) {
       return gzRegisterStateChangedHandler(w.context, nullptr, GZ_STATE_USER_PRESENCE, IgnoreData,
                                            nullptr);
     },
     GZ_INVALID_ARGUMENT},
    {"RegisterState_NullPath", S::Created,
     [](World& w) {
       gz_ticket ticket = 0;
       return gzRegisterStateChangedHandler(w.context, &ticket, nullptr, IgnoreData, nullptr);
     },
     GZ_INVALID_ARGUMENT},
    {"RegisterState_EmptyPath", S::Created,
     [](World& w) {
       gz_ticket ticket = 0;
       return gzRegisterStateChangedHandler(w.context, &ticket, "", IgnoreData, nullptr);
     },
     GZ_INVALID_ARGUMENT},
    {"RegisterState_PathOf255Bytes", S::Created,
     [](World& w) {
       gz_ticket ticket = 0;
       const gz_result result = gzRegisterStateChangedHandler(
           w.context, &ticket, kPathOf255.c_str(), IgnoreData, nullptr);
       EXPECT_NE(ticket, 0u);
       return result;
     },
     GZ_OK},
    {"RegisterState_PathOver255Bytes", S::Created,
     [](World& w) {
       gz_ticket ticket = 0;
       return gzRegisterStateChangedHandler(w.context, &ticket, kPathOf256.c_str(), IgnoreData,
                                            nullptr);
     },
     GZ_INVALID_ARGUMENT},
    {"RegisterState_NullHandler", S::Created,
     [](World& w) {
       gz_ticket ticket = 0;
       return gzRegisterStateChangedHandler(w.context, &ticket, GZ_STATE_USER_PRESENCE, nullptr,
                                            nullptr);
     },
     GZ_INVALID_ARGUMENT},
    {"RegisterState_AfterShutdown", S::ShutDown,
     [](World& w) {
       gz_ticket ticket = 0;
       return gzRegisterStateChangedHandler(w.context, &ticket, GZ_STATE_USER_PRESENCE, IgnoreData,
                                            nullptr);
     },
     GZ_INVALID_CONTEXT_STATE},
    {"UnregisterState_NullContext", S::Created,
     [](World& w) { return gzUnregisterStateChangedHandler(nullptr, w.state_ticket); },
     GZ_INVALID_HANDLE},
    {"UnregisterState_TicketOfAnotherKind", S::Created,
     [](World& w) { return gzUnregisterStateChangedHandler(w.context, w.event_ticket); },
     GZ_NOT_FOUND},
    {"UnregisterState_Twice", S::Created,
     [](World& w) {
       EXPECT_EQ(gzUnregisterStateChangedHandler(w.context, w.state_ticket), GZ_OK);
       return gzUnregisterStateChangedHandler(w.context, w.state_ticket);
     },
     GZ_NOT_FOUND},
    {"UnregisterState_ItselfFromItsHandler", S::InHandler,
     [](World& w) { return gzUnregisterStateChangedHandler(w.context, w.state_ticket); }, GZ_OK},
    {"RegisterEvent_NullContext", S::Created,
     [](World&) {
       gz_ticket ticket = 0;
       return gzRegisterEventHandler(nullptr, &ticket, IgnoreData, nullptr);
     },
     GZ_INVALID_HANDLE},
    {"RegisterEvent_NullTicket", S::Created,
     [](World& w) { return gzRegisterEventHandler(w.context, nullptr, IgnoreData, nullptr); },
     GZ_INVALID_ARGUMENT},
    {"RegisterEvent_NullHandler", S::Created,
     [](World& w) {
       gz_ticket ticket = 0;
       return gzRegisterEventHandler(w.context, &ticket, nullptr, nullptr);
     },
     GZ_INVALID_ARGUMENT},
    {"RegisterEvent_AfterShutdown", S::ShutDown,
     [](World& w) {
       gz_ticket ticket = 0;
       return gzRegisterEventHandler(w.context, &ticket, IgnoreData, nullptr);
     },
     GZ_INVALID_CONTEXT_STATE},
    {"UnregisterEvent_NullContext", S::Created,
     [](World& w) { return gzUnregisterEventHandler(nullptr, w.event_ticket); }, GZ_INVALID_HANDLE},
    {"UnregisterEvent_TicketOfAnotherKind", S::Created,
     [](World& w) { return gzUnregisterEventHandler(w.context, w.connection_ticket); },
     GZ_NOT_FOUND},

    // ---- Snapshots, interactors, behaviors ----
    {"CreateSnapshot_NullContext", S::Created,
     [](World&) {
       gz_handle snapshot = nullptr;
       gz_handle interactor = nullptr;
       return gzCreateGlobalInteractorSnapshot(nullptr, "g", &snapshot, &interactor);
     },
     GZ_INVALID_HANDLE},
    {"CreateSnapshot_NullId", S::Created,
     [](World& w) {
       gz_handle snapshot = nullptr;
       gz_handle interactor = nullptr;
       return gzCreateGlobalInteractorSnapshot(w.context, nullptr, &snapshot, &interactor);
     },
     GZ_INVALID_ARGUMENT},
    {"CreateSnapshot_IdOver255Bytes", S::Created,
     [](World& w) {
       gz_handle snapshot = nullptr;
       gz_handle interactor = nullptr;
       return gzCreateGlobalInteractorSnapshot(w.context, kPathOf256.c_str(), &snapshot,
                                               &interactor);
     },
     GZ_INVALID_ARGUMENT},
    {"CreateSnapshot_NullSnapshotOut", S::Created,
     [](World& w) {
       gz_handle interactor = nullptr;
       const gz_result result =
           gzCreateGlobalInteractorSnapshot(w.context, "g", nullptr, &interactor);
       EXPECT_EQ(interactor, nullptr);
       return result;
     },
     GZ_INVALID_ARGUMENT},
    {"CreateSnapshot_NullInteractorOut", S::Created,
     [](World& w) {
       gz_handle snapshot = nullptr;
       const gz_result result =
           gzCreateGlobalInteractorSnapshot(w.context, "g", &snapshot, nullptr);
       EXPECT_EQ(snapshot, nullptr);
       return result;
     },
     GZ_INVALID_ARGUMENT},
    {"CreateSnapshot_BothOutsInOnePlace", S::Created,
     [](World& w) {
       gz_handle both = nullptr;
       const gz_result result = gzCreateGlobalInteractorSnapshot(w.context, "g", &both, &both);
       EXPECT_EQ(both, nullptr);
       gzReleaseObject(&both);
       return result;
     },
     GZ_INVALID_ARGUMENT},
    {"CreateSnapshot_AfterShutdown", S::ShutDown,
     [](World& w) {
       gz_handle snapshot = nullptr;
       gz_handle interactor = nullptr;
       const gz_result result =
           gzCreateGlobalInteractorSnapshot(w.context, "g", &snapshot, &interactor);
       EXPECT_EQ(snapshot, nullptr);
       gzReleaseObject(&snapshot);
       gzReleaseObject(&interactor);
       return result;
     },
     GZ_INVALID_CONTEXT_STATE},
    {"CreateInteractorBehavior_NullInteractor", S::Created,
     [](World&) {
       gz_handle behavior = nullptr;
       return gzCreateInteractorBehavior(nullptr, &behavior, GZ_BEHAVIOR_GAZE_AWARE);
     },
     GZ_INVALID_HANDLE},
    {"CreateInteractorBehavior_Snapshot", S::Created,
     [](World& w) {
       gz_handle behavior = nullptr;
       return gzCreateInteractorBehavior(w.snapshot, &behavior, GZ_BEHAVIOR_GAZE_AWARE);
     },
     GZ_INVALID_HANDLE},
    {"CreateInteractorBehavior_NullOut", S::Created,
     [](World& w) {
       return gzCreateInteractorBehavior(w.interactor, nullptr, GZ_BEHAVIOR_GAZE_AWARE);
     },
     GZ_INVALID_ARGUMENT},
    {"CreateInteractorBehavior_UnknownType", S::Created,
     [](World& w) {
       gz_handle behavior = nullptr;
       return gzCreateInteractorBehavior(w.interactor, &behavior, 99);
     },
     GZ_INVALID_ARGUMENT},
    {"CreateGazePointDataBehavior_InteractorBehavior", S::Created,
     [](World& w) {
       const gz_gaze_point_data_params params{GZ_GAZE_POINT_DATA_UNFILTERED};
       return gzCreateGazePointDataBehavior(w.interactor_behavior, &params);
     },
     GZ_INVALID_HANDLE},
    {"CreateGazePointDataBehavior_NullParams", S::Created,
     [](World& w) { return gzCreateGazePointDataBehavior(w.interactor, nullptr); },
     GZ_INVALID_ARGUMENT},
    {"CreateGazePointDataBehavior_UnknownMode", S::Created,
     [](World& w) {
       const gz_gaze_point_data_params params{7};
       return gzCreateGazePointDataBehavior(w.interactor, &params);
     },
     GZ_INVALID_ARGUMENT},
    {"Commit_NullSnapshot", S::Created,
     [](World&) { return gzCommitSnapshotAsync(nullptr, nullptr, nullptr); }, GZ_INVALID_HANDLE},
    {"Commit_Interactor", S::Created,
     [](World& w) { return gzCommitSnapshotAsync(w.interactor, nullptr, nullptr); },
     GZ_INVALID_HANDLE},
    {"Commit_NotConnected", S::Created,
     [](World& w) { return gzCommitSnapshotAsync(w.snapshot, IgnoreData, nullptr); },
     GZ_NOT_CONNECTED},
    {"Commit_AfterShutdown", S::ShutDown,
     [](World& w) { return gzCommitSnapshotAsync(w.snapshot, IgnoreData, nullptr); },
     GZ_INVALID_CONTEXT_STATE},
    {"Commit_ContextReleased", S::ShutDown,
     [](World& w) {
       EXPECT_EQ(gzReleaseContext(&w.context), GZ_OBJECTS_ALIVE);
       return gzCommitSnapshotAsync(w.snapshot, IgnoreData, nullptr);
     },
     GZ_INVALID_CONTEXT_STATE},
    {"GetState_NullContext", S::Created,
     [](World&) { return gzGetStateAsync(nullptr, GZ_STATE_EYE_TRACKING, IgnoreData, nullptr); },
     GZ_INVALID_HANDLE},
    {"GetState_NullPath", S::Created,
     [](World& w) { return gzGetStateAsync(w.context, nullptr, IgnoreData, nullptr); },
     GZ_INVALID_ARGUMENT},
    {"GetState_EmptyPath", S::Created,
     [](World& w) { return gzGetStateAsync(w.context, "", IgnoreData, nullptr); },
     GZ_INVALID_ARGUMENT},
    {"GetState_PathOver255Bytes", S::Created,
     [](World& w) { return gzGetStateAsync(w.context, kPathOf256.c_str(), IgnoreData, nullptr); },
     GZ_INVALID_ARGUMENT},
    {"GetState_NullCompletion", S::Created,
     [](World& w) { return gzGetStateAsync(w.context, GZ_STATE_EYE_TRACKING, nullptr, nullptr); },
     GZ_INVALID_ARGUMENT},
    {"GetState_NotConnected", S::Created,
     [](World& w) {
       return gzGetStateAsync(w.context, GZ_STATE_EYE_TRACKING, IgnoreData, nullptr);
     },
     GZ_NOT_CONNECTED},
    {"GetState_AfterShutdown", S::ShutDown,
     [](World& w) {
       return gzGetStateAsync(w.context, GZ_STATE_EYE_TRACKING, IgnoreData, nullptr);
     },
     GZ_INVALID_CONTEXT_STATE},

    // ---- Asynchronous data ----
    {"AsyncResultCode_NullData", S::Created,
     [](World&) {
       gz_result code = 0;
       return gzGetAsyncDataResultCode(nullptr, &code);
     },
     GZ_INVALID_HANDLE},
    {"AsyncResultCode_StateBag", S::Connected,
     [](World& w) {
       gz_result code = 0;
       return gzGetAsyncDataResultCode(w.state_bag, &code);
     },
     GZ_INVALID_HANDLE},
    {"AsyncResultCode_NullOut", S::InHandler,
     [](World& w) { return gzGetAsyncDataResultCode(w.async_data, nullptr); }, GZ_INVALID_ARGUMENT},
    {"AsyncContent_NullData", S::Created,
     [](World&) {
       gz_handle content = nullptr;
       return gzGetAsyncDataContent(nullptr, &content);
     },
     GZ_INVALID_HANDLE},
    {"AsyncContent_Event", S::Connected,
     [](World& w) {
       gz_handle content = nullptr;
       return gzGetAsyncDataContent(w.event, &content);
     },
     GZ_INVALID_HANDLE},
    {"AsyncContent_NullOut", S::InHandler,
     [](World& w) { return gzGetAsyncDataContent(w.async_data, nullptr); }, GZ_INVALID_ARGUMENT},

    // ---- State bags ----
    {"StateValue_NullBag", S::Created,
     [](World&) {
       int32_t value = 0;
       return gzGetStateValueAsInteger(nullptr, GZ_STATE_USER_PRESENCE, &value);
     },
     GZ_INVALID_HANDLE},
    {"StateValue_Event", S::Connected,
     [](World& w) {
       int32_t value = 0;
       return gzGetStateValueAsInteger(w.event, GZ_STATE_USER_PRESENCE, &value);
     },
     GZ_INVALID_HANDLE},
    {"StateValue_NullPath", S::Connected,
     [](World& w) {
       int32_t value = 0;
       return gzGetStateValueAsInteger(w.state_bag, nullptr, &value);
     },
     GZ_INVALID_ARGUMENT},
    {"StateValue_NullOut", S::Connected,
     [](World& w) {
       return gzGetStateValueAsInteger(w.state_bag, GZ_STATE_USER_PRESENCE, nullptr);
     },
     GZ_INVALID_ARGUMENT},
    {"StateValue_PathHeld", S::Connected,
     [](World& w) {
       int32_t value = 0;
       const gz_result result =
           gzGetStateValueAsInteger(w.state_bag, GZ_STATE_USER_PRESENCE, &value);
       EXPECT_EQ(value, GZ_USER_PRESENCE_PRESENT);
       return result;
     },
     GZ_OK},
    {"StateValue_PathNotHeld", S::Connected,
     [](World& w) {
       int32_t value = 0;
       return gzGetStateValueAsInteger(w.state_bag, GZ_STATE_GAZE_TRACKING, &value);
     },
     GZ_NOT_FOUND},
    {"StateValue_PrefixOfAPathHeld", S::Connected,
     [](World& w) {
       int32_t value = 0;
       return gzGetStateValueAsInteger(w.state_bag, "user", &value);
     },
     GZ_NOT_FOUND},

    // ---- Events ----
    {"EventBehavior_NullEvent", S::Created,
     [](World&) {
       gz_handle behavior = nullptr;
       return gzGetEventBehavior(nullptr, &behavior, GZ_BEHAVIOR_GAZE_POINT_DATA);
     },
     GZ_INVALID_HANDLE},
    {"EventBehavior_StateBag", S::Connected,
     [](World& w) {
       gz_handle behavior = nullptr;
       return gzGetEventBehavior(w.state_bag, &behavior, GZ_BEHAVIOR_GAZE_POINT_DATA);
     },
     GZ_INVALID_HANDLE},
    {"EventBehavior_NullOut", S::Connected,
     [](World& w) { return gzGetEventBehavior(w.event, nullptr, GZ_BEHAVIOR_GAZE_POINT_DATA); },
     GZ_INVALID_ARGUMENT},
    {"EventBehavior_UnknownType", S::Connected,
     [](World& w) {
       gz_handle behavior = nullptr;
       return gzGetEventBehavior(w.event, &behavior, 99);
     },
     GZ_INVALID_ARGUMENT},
    {"EventBehavior_TypeTheEventLacks", S::Connected,
     [](World& w) {
       gz_handle behavior = nullptr;
       return gzGetEventBehavior(w.event, &behavior, GZ_BEHAVIOR_GAZE_AWARE);
     },
     GZ_NOT_FOUND},
    {"GazePointParams_NullBehavior", S::Created,
     [](World&) {
       gz_gaze_point_data_event_params params{};
       return gzGetGazePointDataEventParams(nullptr, &params);
     },
     GZ_INVALID_HANDLE},
    {"GazePointParams_InteractorsBehavior", S::Created,
     [](World& w) {
       gz_gaze_point_data_event_params params{};
       return gzGetGazePointDataEventParams(w.interactor_behavior, &params);
     },
     GZ_INVALID_HANDLE},
    {"GazePointParams_NullOut", S::Connected,
     [](World& w) { return gzGetGazePointDataEventParams(w.event_behavior, nullptr); },
     GZ_INVALID_ARGUMENT},

    // ---- Objects ----
    {"ReleaseObject_NullAddress", S::Created, [](World&) { return gzReleaseObject(nullptr); },
     GZ_INVALID_ARGUMENT},
    {"ReleaseObject_EmptyHandle", S::Created,
     [](World&) {
       gz_handle none = nullptr;
       return gzReleaseObject(&none);
     },
     GZ_OK},
    {"ReleaseObject_ClearsTheHandle", S::Created,
     [](World& w) {
       const gz_result result = gzReleaseObject(&w.interactor_behavior);
       EXPECT_EQ(w.interactor_behavior, nullptr);
       return result;
     },
     GZ_OK},
    {"ReleaseObject_AsyncData", S::InHandler,
     [](World& w) {
       auto data = const_cast<gz_handle>(w.async_data);
       const gz_result result = gzReleaseObject(&data);
       EXPECT_EQ(data, w.async_data);  // the library's, left as it is
       return result;
     },
     GZ_INVALID_HANDLE},
};

INSTANTIATE_TEST_SUITE_P(EveryEntryPoint, ApiContract, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
