#pragma once
// The C++ classes behind the C handles: `struct gz_object` and
// `struct gz_context` are these classes, so the C entry points need no casts.
//
// Threads: any user thread calls the C entry points; one link thread per
// context (link.cpp) owns the connection, reads it and calls every handler.
// Shared: a context's registrations, pending completions, flags and the
// established link's socket live in Core under Core::mutex. Frames for the
// engine are written by the thread that makes them, one at a time under
// Core::send_mutex (taken before Core::mutex, never after). Object reference
// counts are atomic; the few mutable object fields (an interactor's
// behaviors) have their own lock. Handle counts are atomics shared with the
// objects, so a handle that outlives its context can still be released.
// Never: call a handler while holding either lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gazeengine/gazeengine.h"
#include "gazeengine/transport.h"
#include "gazeengine/wire.h"

namespace gazeengine::client {

class Core;

// How many handles the user holds for one context: every handle handed out
// counts one until gzReleaseObject gives it back.
struct HandleCount {
  std::atomic<long> user_handles{0};
};

enum class Kind : std::uint8_t {
  Interactor,
  Snapshot,
  InteractorBehavior,
  EventBehavior,
  StateBag,
  Event,
  AsyncData,
};

}  // namespace gazeengine::client

// The base of every object handle. The reference count covers the user's
// handles and the library's own references (a snapshot holds its interactor,
// asynchronous data its content).
struct gz_object {
  gz_object(gazeengine::client::Kind k, std::shared_ptr<gazeengine::client::HandleCount> c)
      : kind(k), count(std::move(c)) {}
  virtual ~gz_object() { magic = 0; }
  gz_object(const gz_object&) = delete;
  gz_object& operator=(const gz_object&) = delete;

  void AddRef() const { refs.fetch_add(1, std::memory_order_relaxed); }
  void Unref() const {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // True when nobody but the caller's one reference holds the object.
  bool Unshared() const { return refs.load(std::memory_order_acquire) == 1; }

  static constexpr std::uint32_t kMagic = 0x677a6f62;  // catches stray pointers early
  std::uint32_t magic = kMagic;
  const gazeengine::client::Kind kind;
  const std::shared_ptr<gazeengine::client::HandleCount> count;
  mutable std::atomic<long> refs{1};
};

namespace gazeengine::client {

// An owning reference to an object (the library's side of the count).
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* adopted) : p_(adopted) {}
  Ref(const Ref& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U>
  Ref(Ref<U>&& other) noexcept : p_(other.release()) {}  // NOLINT: an upcast, like a pointer's
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Unref();
  }
  T* get() const { return p_; }
  T* release() { return std::exchange(p_, nullptr); }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

template <class T, class... Args>
Ref<T> Make(Args&&... args) {
  return Ref<T>(new T(std::forward<Args>(args)...));
}

struct Interactor final : gz_object {
  Interactor(std::shared_ptr<HandleCount> c, std::string interactor_id)
      : gz_object(Kind::Interactor, std::move(c)), id(std::move(interactor_id)) {}
  const std::string id;
  std::mutex mutex;  // behaviors and gaze_point_mode
  std::vector<std::int32_t> behaviors;
  std::int32_t gaze_point_mode = 0;
};

struct Snapshot final : gz_object {
  Snapshot(std::shared_ptr<HandleCount> c, std::weak_ptr<Core> owner, Ref<Interactor> i)
      : gz_object(Kind::Snapshot, std::move(c)), core(std::move(owner)), interactor(std::move(i)) {}
  const std::weak_ptr<Core> core;
  const Ref<Interactor> interactor;
};

struct InteractorBehavior final : gz_object {
  InteractorBehavior(std::shared_ptr<HandleCount> c, gz_behavior_type t)
      : gz_object(Kind::InteractorBehavior, std::move(c)), type(t) {}
  const gz_behavior_type type;
};

// An event's gaze point. Changed only by the link thread, and only while it
// holds the sole reference.
struct EventBehavior final : gz_object {
  explicit EventBehavior(std::shared_ptr<HandleCount> c)
      : gz_object(Kind::EventBehavior, std::move(c)) {}
  gz_gaze_point_data_event_params params{};
};

struct StateBag final : gz_object {
  StateBag(std::shared_ptr<HandleCount> c, std::vector<wire::StateEntry> entries)
      : gz_object(Kind::StateBag, std::move(c)), states(std::move(entries)) {}
  const std::vector<wire::StateEntry> states;
};

struct Event final : gz_object {
  Event(std::shared_ptr<HandleCount> c, Ref<EventBehavior> b)
      : gz_object(Kind::Event, std::move(c)), gaze_point(std::move(b)) {}
  const Ref<EventBehavior> gaze_point;
};

struct AsyncData final : gz_object {
  AsyncData(std::shared_ptr<HandleCount> c, gz_result r, Ref<gz_object> item)
      : gz_object(Kind::AsyncData, std::move(c)), result(r), content(std::move(item)) {}
  const gz_result result;
  const Ref<gz_object> content;  // empty for a commit's completion
};

// The object behind `handle` when it is of `kind`, else null.
template <class T>
T* As(gz_const_handle handle, Kind kind) {
  if (handle == nullptr || handle->magic != gz_object::kMagic || handle->kind != kind)
    return nullptr;
  return static_cast<T*>(const_cast<gz_object*>(handle));
}

// Hands one new reference of `object` to the user.
template <class T>
gz_handle GiveToUser(const Ref<T>& object) {
  object->AddRef();
  object->count->user_handles.fetch_add(1, std::memory_order_relaxed);
  return object.get();
}

enum class RegistrationKind : std::uint8_t { Connection, State, Event };

struct Registration {
  gz_ticket ticket = 0;
  RegistrationKind kind = RegistrationKind::Connection;
  std::string path;  // state registrations only
  gz_connection_state_handler on_state = nullptr;
  gz_async_data_handler on_data = nullptr;
  void* user = nullptr;
};

struct Pending {
  std::uint32_t request_id = 0;
  gz_async_data_handler completion = nullptr;
  void* user = nullptr;
};

// A context's state shared by the user's threads and its link thread. The
// link thread holds a reference, so a thread that outlives its shutdown
// deadline never touches freed memory.
class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(std::string endpoint);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  bool Init();  // the wake pair; false when the system refuses one

  const std::shared_ptr<HandleCount>& handles() const { return handles_; }

  gz_result Register(Registration registration, gz_ticket* ticket);
  gz_result Unregister(RegistrationKind kind, gz_ticket ticket);

  gz_result Enable();
  gz_result Disable();

  // Queues a request for the engine when the link is up; the frame carries
  // the request id that is chosen here.
  gz_result SendCommit(wire::CommitSnapshot commit, gz_async_data_handler completion, void* user);
  gz_result SendGetState(const std::string& path, gz_async_data_handler completion, void* user);

  // Asks the link thread to stop and waits at most until `deadline`. True when
  // it has finished.
  bool Stop(std::chrono::steady_clock::time_point deadline);
  bool Stopping() const;  // once Stop has begun
  bool OnLinkThread() const;

  // Takes over a released context whose link thread is still running (stuck
  // in a handler past the shutdown deadline): the thread frees it when it
  // ends, since a late handler may still pass its handle back to us. False
  // when the thread has already ended and the caller frees it.
  bool AdoptOrphan(gz_context* context);

  void RunLink();  // the link thread's body

  // For the library's own tests, which cannot see a wait by the clock: called
  // on the link thread with each wait it chooses before its next attempt to
  // connect. Set before the link thread starts (the first gzEnableConnection).
  void WatchWaitsForTests(std::function<void(int wait_ms)> watcher) {
    wait_watcher_ = std::move(watcher);
  }

 private:
  class Link;
  friend class Link;

  // Wakes the link thread wherever it waits: in Poll through the wake pair,
  // in Receive on the established link by interrupting its socket. Under
  // mutex_.
  void WakeLocked(bool interrupt_link);
  // Sends a request that expects a reply: registers its completion, then
  // writes the frame itself.
  gz_result Request(std::uint32_t request_id, const std::string& frame,
                    gz_async_data_handler completion, void* user);
  std::uint32_t NextRequestLocked();
  // Writes a whole frame on the established link. Under send_mutex_.
  static bool SendAll(transport::Handle socket, const std::string& frame);

  // Each call to a user handler goes through these: Begin checks, under the
  // lock, that the registration is still there and the context still runs.
  bool BeginCall(gz_ticket ticket);
  void EndCall();

  std::mutex send_mutex_;  // one frame at a time on the link's socket
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a handler call or the link thread ended
  const std::string endpoint_;
  const std::shared_ptr<HandleCount> handles_ = std::make_shared<HandleCount>();
  transport::Handle wake_[2] = {transport::kInvalidHandle, transport::kInvalidHandle};

  // Under mutex_.
  std::vector<Registration> registrations_;
  // Bumped on every change to registrations_, so the link thread copies them
  // only after a change, not on every event.
  std::atomic<std::uint64_t> registrations_version_{0};
  std::vector<Pending> pending_;
  // The established link's socket (blocking), valid while link_up_. The link
  // thread closes it only after clearing this and taking send_mutex_.
  transport::Handle socket_ = transport::kInvalidHandle;
  gz_ticket next_ticket_ = 1;
  std::uint32_t next_request_ = 1;
  bool enabled_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  bool link_up_ = false;
  gz_ticket calling_ = 0;  // the registration whose handler runs now
  gz_context* orphan_ = nullptr;
  std::thread::id link_thread_;
  std::function<void(int)> wait_watcher_;  // set before the link thread starts
};

}  // namespace gazeengine::client

struct gz_context {
  explicit gz_context(std::shared_ptr<gazeengine::client::Core> c) : core(std::move(c)) {}
  const std::shared_ptr<gazeengine::client::Core> core;
  std::mutex lifecycle;  // thread start and shutdown
  std::thread link;
  bool started = false;
  bool shut_down = false;
};
