// The C entry points. Each validates its arguments, does its work through
// the classes of internal.h, and maps any exception to a result code, so no
// exception ever crosses into C.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

#include "internal.h"

using namespace gazeengine::client;
namespace transport = gazeengine::transport;
namespace wire = gazeengine::wire;

static_assert(sizeof(gz_gaze_point_data_event_params) == 32);
static_assert(offsetof(gz_gaze_point_data_event_params, x) == 16);
static_assert(offsetof(gz_gaze_point_data_event_params, y) == 24);
static_assert(sizeof(gz_gaze_point_data_params) == 4);
static_assert(sizeof(gz_ticket) == 4);

namespace {

// The program the availability check looks for.
constexpr const char* kEngineProgram = "gaze-engine";
constexpr int kAvailabilityConnectMs = 250;

struct Library {
  std::mutex mutex;
  bool initialized = false;
  long contexts = 0;
};

Library& TheLibrary() {
  static Library library;
  return library;
}

template <class F>
gz_result Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return GZ_OUT_OF_MEMORY;
  } catch (...) {
    return GZ_INTERNAL_ERROR;
  }
}

// A state path or interactor id the wire can carry.
bool ValidText(const char* text, bool allow_empty) {
  if (text == nullptr) return false;
  const std::size_t size = std::strlen(text);
  return (allow_empty || size > 0) && size <= wire::kMaxStringSize;
}

gz_result UnregisterWith(gz_context_handle context, RegistrationKind kind, gz_ticket ticket) {
  if (context == nullptr) return GZ_INVALID_HANDLE;
  return context->core->Unregister(kind, ticket);
}

}  // namespace

extern "C" {

const char* gzResultName(gz_result result) {
  switch (result) {
#define GZ_RESULT_TEXT(name, value, text) \
  case name:                              \
    return text;
    GZ_RESULTS(GZ_RESULT_TEXT)
#undef GZ_RESULT_TEXT
  }
  return "an unknown result code";
}

gz_result gzGetEngineAvailability(gz_availability* availability) {
  return Guarded([&]() -> gz_result {
    if (availability == nullptr) return GZ_INVALID_ARGUMENT;
    const auto probe = transport::Connect(transport::DefaultEndpoint(), kAvailabilityConnectMs);
    if (probe != transport::kInvalidHandle) {
      transport::Close(probe);
      *availability = GZ_AVAILABILITY_RUNNING;
    } else {
      *availability = transport::ProgramInstalled(kEngineProgram) ? GZ_AVAILABILITY_NOT_RUNNING
                                                                  : GZ_AVAILABILITY_NOT_INSTALLED;
    }
    return GZ_OK;
  });
}

gz_result gzInitializeLibrary(uint32_t api_version, void* reserved_logging,
                              void* reserved_threading, void* reserved_scheduling,
                              void* reserved_memory) {
  return Guarded([&]() -> gz_result {
    if (api_version != 0 || reserved_logging != nullptr || reserved_threading != nullptr ||
        reserved_scheduling != nullptr || reserved_memory != nullptr)
      return GZ_INVALID_ARGUMENT;
    auto& library = TheLibrary();
    std::lock_guard lock(library.mutex);
    if (library.initialized) return GZ_SYSTEM_ALREADY_INITIALIZED;
    library.initialized = true;
    return GZ_OK;
  });
}

gz_result gzUninitializeLibrary(void) {
  return Guarded([&]() -> gz_result {
    auto& library = TheLibrary();
    std::lock_guard lock(library.mutex);
    if (!library.initialized) return GZ_SYSTEM_NOT_INITIALIZED;
    if (library.contexts > 0) return GZ_OBJECTS_ALIVE;
    library.initialized = false;
    return GZ_OK;
  });
}

gz_result gzCreateContext(gz_context_handle* context, uint32_t reserved) {
  return Guarded([&]() -> gz_result {
    if (context == nullptr || reserved != 0) return GZ_INVALID_ARGUMENT;
    auto& library = TheLibrary();
    std::lock_guard lock(library.mutex);
    if (!library.initialized) return GZ_SYSTEM_NOT_INITIALIZED;
    std::string endpoint = transport::DefaultEndpoint();
    if (!transport::EndpointUsable(endpoint)) return GZ_INVALID_ENDPOINT;
    auto core = std::make_shared<Core>(std::move(endpoint));
    if (!core->Init()) return GZ_INTERNAL_ERROR;
    *context = new gz_context(std::move(core));
    ++library.contexts;
    return GZ_OK;
  });
}

gz_result gzEnableConnection(gz_context_handle context) {
  return Guarded([&]() -> gz_result {
    if (context == nullptr) return GZ_INVALID_HANDLE;
    // A handler's thread is running already, and the lifecycle lock may be
    // held by a shutdown that waits for this very handler to return.
    if (context->core->OnLinkThread()) return context->core->Enable();
    std::lock_guard lock(context->lifecycle);
    if (context->shut_down) return GZ_INVALID_CONTEXT_STATE;
    if (!context->started) {
      context->link = std::thread([core = context->core] { core->RunLink(); });
      context->started = true;
    }
    return context->core->Enable();
  });
}

gz_result gzDisableConnection(gz_context_handle context) {
  return Guarded([&]() -> gz_result {
    if (context == nullptr) return GZ_INVALID_HANDLE;
    return context->core->Disable();
  });
}

gz_result gzShutdownContext(gz_context_handle context, uint32_t timeout_ms, uint32_t flags) {
  return Guarded([&]() -> gz_result {
    if (context == nullptr) return GZ_INVALID_HANDLE;
    if (flags != 0) return GZ_INVALID_ARGUMENT;
    // The link thread would wait for itself.
    if (context->core->OnLinkThread()) return GZ_INVALID_CONTEXT_STATE;
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(timeout_ms != 0 ? timeout_ms : GZ_DEFAULT_SHUTDOWN_TIMEOUT_MS);
    std::lock_guard lock(context->lifecycle);
    context->shut_down = true;
    bool finished = true;
    if (context->started) {
      finished = context->core->Stop(deadline);
      if (context->link.joinable()) {
        // A thread past its deadline is left to finish on its own; it holds
        // the core, so nothing it touches goes away under it.
        if (finished)
          context->link.join();
        else
          context->link.detach();
      }
    } else {
      context->core->Stop(std::chrono::steady_clock::now());  // no thread to wait for
    }
    if (!finished) return GZ_TIMED_OUT;
    if (context->core->handles()->user_handles.load() > 0) return GZ_OBJECTS_ALIVE;
    return GZ_OK;
  });
}

gz_result gzReleaseContext(gz_context_handle* context) {
  return Guarded([&]() -> gz_result {
    if (context == nullptr) return GZ_INVALID_ARGUMENT;
    if (*context == nullptr) return GZ_INVALID_HANDLE;
    gz_context* released = *context;
    // The thread would free the context under its own feet, and the lifecycle
    // lock may be held by a shutdown that waits for this handler.
    if (released->core->OnLinkThread()) return GZ_INVALID_CONTEXT_STATE;
    {
      std::lock_guard lock(released->lifecycle);
      if (!released->shut_down) return GZ_INVALID_CONTEXT_STATE;
    }
    const bool alive = released->core->handles()->user_handles.load() > 0;
    // A context shut down while never started, or whose thread was joined,
    // has no thread left; otherwise the stuck thread may free it later.
    // Shutdown has run, so `started` no longer changes. Once adopted, the
    // context may be freed at any moment: touch it no more.
    if (!released->started || !released->core->AdoptOrphan(released)) delete released;
    *context = nullptr;
    auto& library = TheLibrary();
    {
      std::lock_guard lock(library.mutex);
      --library.contexts;
    }
    return alive ? GZ_OBJECTS_ALIVE : GZ_OK;
  });
}

gz_result gzRegisterConnectionStateChangedHandler(gz_context_handle context, gz_ticket* ticket,
                                                  gz_connection_state_handler handler,
                                                  void* user_param) {
  return Guarded([&]() -> gz_result {
    if (context == nullptr) return GZ_INVALID_HANDLE;
    if (ticket == nullptr || handler == nullptr) return GZ_INVALID_ARGUMENT;
    Registration r;
    r.kind = RegistrationKind::Connection;
    r.on_state = handler;
    r.user = user_param;
    return context->core->Register(std::move(r), ticket);
  });
}

gz_result gzUnregisterConnectionStateChangedHandler(gz_context_handle context, gz_ticket ticket) {
  return Guarded(
      [&]() -> gz_result { return UnregisterWith(context, RegistrationKind::Connection, ticket); });
}

gz_result gzRegisterStateChangedHandler(gz_context_handle context, gz_ticket* ticket,
                                        const char* state_path, gz_async_data_handler handler,
                                        void* user_param) {
  return Guarded([&]() -> gz_result {
    if (context == nullptr) return GZ_INVALID_HANDLE;
    if (ticket == nullptr || handler == nullptr || !ValidText(state_path, false))
      return GZ_INVALID_ARGUMENT;
    Registration r;
    r.kind = RegistrationKind::State;
    r.path = state_path;
    r.on_data = handler;
    r.user = user_param;
    return context->core->Register(std::move(r), ticket);
  });
}

gz_result gzUnregisterStateChangedHandler(gz_context_handle context, gz_ticket ticket) {
  return Guarded(
      [&]() -> gz_result { return UnregisterWith(context, RegistrationKind::State, ticket); });
}

gz_result gzRegisterEventHandler(gz_context_handle context, gz_ticket* ticket,
                                 gz_async_data_handler handler, void* user_param) {
  return Guarded([&]() -> gz_result {
    if (context == nullptr) return GZ_INVALID_HANDLE;
    if (ticket == nullptr || handler == nullptr) return GZ_INVALID_ARGUMENT;
    Registration r;
    r.kind = RegistrationKind::Event;
    r.on_data = handler;
    r.user = user_param;
    return context->core->Register(std::move(r), ticket);
  });
}

gz_result gzUnregisterEventHandler(gz_context_handle context, gz_ticket ticket) {
  return Guarded(
      [&]() -> gz_result { return UnregisterWith(context, RegistrationKind::Event, ticket); });
}

gz_result gzCreateGlobalInteractorSnapshot(gz_context_handle context, const char* interactor_id,
                                           gz_handle* snapshot, gz_handle* interactor) {
  return Guarded([&]() -> gz_result {
    if (context == nullptr) return GZ_INVALID_HANDLE;
    // One place for both would keep only the interactor and lose the count
    // of the snapshot's reference.
    if (!ValidText(interactor_id, true) || snapshot == nullptr || interactor == nullptr ||
        static_cast<void*>(snapshot) == static_cast<void*>(interactor))
      return GZ_INVALID_ARGUMENT;
    if (context->core->Stopping()) return GZ_INVALID_CONTEXT_STATE;
    const auto& count = context->core->handles();
    auto made_interactor = Make<Interactor>(count, interactor_id);
    auto made_snapshot = Make<Snapshot>(count, context->core, made_interactor);
    *snapshot = GiveToUser(made_snapshot);
    *interactor = GiveToUser(made_interactor);
    return GZ_OK;
  });
}

gz_result gzCreateInteractorBehavior(gz_handle interactor, gz_handle* behavior,
                                     gz_behavior_type type) {
  return Guarded([&]() -> gz_result {
    auto* target = As<Interactor>(interactor, Kind::Interactor);
    if (target == nullptr) return GZ_INVALID_HANDLE;
    if (behavior == nullptr ||
        (type != GZ_BEHAVIOR_GAZE_POINT_DATA && type != GZ_BEHAVIOR_GAZE_AWARE))
      return GZ_INVALID_ARGUMENT;
    auto made = Make<InteractorBehavior>(target->count, type);
    {
      std::lock_guard lock(target->mutex);
      auto& list = target->behaviors;
      if (std::find(list.begin(), list.end(), type) == list.end()) list.push_back(type);
      if (type == GZ_BEHAVIOR_GAZE_POINT_DATA && target->gaze_point_mode == 0)
        target->gaze_point_mode = GZ_GAZE_POINT_DATA_LIGHTLY_FILTERED;
    }
    *behavior = GiveToUser(made);
    return GZ_OK;
  });
}

gz_result gzCreateGazePointDataBehavior(gz_handle interactor,
                                        const gz_gaze_point_data_params* params) {
  return Guarded([&]() -> gz_result {
    auto* target = As<Interactor>(interactor, Kind::Interactor);
    if (target == nullptr) return GZ_INVALID_HANDLE;
    if (params == nullptr || (params->data_mode != GZ_GAZE_POINT_DATA_UNFILTERED &&
                              params->data_mode != GZ_GAZE_POINT_DATA_LIGHTLY_FILTERED))
      return GZ_INVALID_ARGUMENT;
    std::lock_guard lock(target->mutex);
    auto& list = target->behaviors;
    if (std::find(list.begin(), list.end(), GZ_BEHAVIOR_GAZE_POINT_DATA) == list.end())
      list.push_back(GZ_BEHAVIOR_GAZE_POINT_DATA);
    target->gaze_point_mode = params->data_mode;
    return GZ_OK;
  });
}

gz_result gzCommitSnapshotAsync(gz_handle snapshot, gz_async_data_handler completion,
                                void* user_param) {
  return Guarded([&]() -> gz_result {
    auto* target = As<Snapshot>(snapshot, Kind::Snapshot);
    if (target == nullptr) return GZ_INVALID_HANDLE;
    auto core = target->core.lock();
    if (!core) return GZ_INVALID_CONTEXT_STATE;
    wire::CommitSnapshot commit;
    commit.interactor_id = target->interactor->id;
    {
      std::lock_guard lock(target->interactor->mutex);
      commit.behaviors = target->interactor->behaviors;
      commit.gaze_point_mode = target->interactor->gaze_point_mode;
    }
    return core->SendCommit(std::move(commit), completion, user_param);
  });
}

gz_result gzGetStateAsync(gz_context_handle context, const char* state_path,
                          gz_async_data_handler completion, void* user_param) {
  return Guarded([&]() -> gz_result {
    if (context == nullptr) return GZ_INVALID_HANDLE;
    if (!ValidText(state_path, false) || completion == nullptr) return GZ_INVALID_ARGUMENT;
    return context->core->SendGetState(state_path, completion, user_param);
  });
}

gz_result gzGetAsyncDataResultCode(gz_const_handle async_data, gz_result* result_code) {
  return Guarded([&]() -> gz_result {
    const auto* data = As<AsyncData>(async_data, Kind::AsyncData);
    if (data == nullptr) return GZ_INVALID_HANDLE;
    if (result_code == nullptr) return GZ_INVALID_ARGUMENT;
    *result_code = data->result;
    return GZ_OK;
  });
}

gz_result gzGetAsyncDataContent(gz_const_handle async_data, gz_handle* content) {
  return Guarded([&]() -> gz_result {
    const auto* data = As<AsyncData>(async_data, Kind::AsyncData);
    if (data == nullptr) return GZ_INVALID_HANDLE;
    if (content == nullptr) return GZ_INVALID_ARGUMENT;
    if (!data->content) return GZ_NOT_FOUND;
    *content = GiveToUser(data->content);
    return GZ_OK;
  });
}

gz_result gzGetStateValueAsInteger(gz_handle state_bag, const char* state_path, int32_t* value) {
  return Guarded([&]() -> gz_result {
    const auto* bag = As<StateBag>(state_bag, Kind::StateBag);
    if (bag == nullptr) return GZ_INVALID_HANDLE;
    if (state_path == nullptr || value == nullptr) return GZ_INVALID_ARGUMENT;
    for (const auto& entry : bag->states) {
      if (entry.path == state_path) {
        *value = entry.value;
        return GZ_OK;
      }
    }
    return GZ_NOT_FOUND;
  });
}

gz_result gzGetEventBehavior(gz_handle event, gz_handle* behavior, gz_behavior_type type) {
  return Guarded([&]() -> gz_result {
    const auto* target = As<Event>(event, Kind::Event);
    if (target == nullptr) return GZ_INVALID_HANDLE;
    if (behavior == nullptr ||
        (type != GZ_BEHAVIOR_GAZE_POINT_DATA && type != GZ_BEHAVIOR_GAZE_AWARE))
      return GZ_INVALID_ARGUMENT;
    if (type != GZ_BEHAVIOR_GAZE_POINT_DATA || !target->gaze_point) return GZ_NOT_FOUND;
    *behavior = GiveToUser(target->gaze_point);
    return GZ_OK;
  });
}

gz_result gzGetGazePointDataEventParams(gz_handle behavior,
                                        gz_gaze_point_data_event_params* params) {
  return Guarded([&]() -> gz_result {
    const auto* target = As<EventBehavior>(behavior, Kind::EventBehavior);
    if (target == nullptr) return GZ_INVALID_HANDLE;
    if (params == nullptr) return GZ_INVALID_ARGUMENT;
    *params = target->params;
    return GZ_OK;
  });
}

gz_result gzReleaseObject(gz_handle* handle) {
  return Guarded([&]() -> gz_result {
    if (handle == nullptr) return GZ_INVALID_ARGUMENT;
    gz_object* object = *handle;
    if (object == nullptr) return GZ_OK;
    // Asynchronous data is the library's, never the caller's to give back.
    if (object->magic != gz_object::kMagic || object->kind == Kind::AsyncData)
      return GZ_INVALID_HANDLE;
    object->count->user_handles.fetch_sub(1, std::memory_order_relaxed);
    object->Unref();
    *handle = nullptr;
    return GZ_OK;
  });
}

}  // extern "C"
