// A context's state on the user's side: registrations, requests and the
// switches that steer its link thread (link.cpp).
//
// Threads: Core's public functions run on user threads; they change fields
// under Core::mutex_ and write their own frames to the established link
// under Core::send_mutex_. A user thread that needs the link thread elsewhere
// wakes it through the wake pair or interrupts the established link's socket,
// which stays open until the link thread closes it.
// Never: hold Core::mutex_ across a handler call or a blocking system call.

#include <algorithm>

#include "internal.h"

namespace gazeengine::client {
namespace {

// Unregistering waits this long for the handler's running call to return; a
// handler stuck forever must not take the caller down with it.
constexpr auto kUnregisterWait = std::chrono::milliseconds(GZ_DEFAULT_SHUTDOWN_TIMEOUT_MS);

}  // namespace

Core::Core(std::string endpoint) : endpoint_(std::move(endpoint)) {}

Core::~Core() {
  transport::Close(wake_[0]);
  transport::Close(wake_[1]);
}

bool Core::Init() { return transport::CreateWakePair(wake_); }

void Core::WakeLocked(bool interrupt_link) {
  const char byte = 1;
  // A full pair already holds a wake-up, so a failed write loses nothing.
  transport::Send(wake_[1], &byte, 1);
  if (interrupt_link) transport::Interrupt(socket_);
}

bool Core::SendAll(transport::Handle socket, const std::string& frame) {
  std::size_t sent = 0;
  while (sent < frame.size()) {
    const long n = transport::Send(socket, frame.data() + sent, frame.size() - sent);
    if (n <= 0) return false;  // the link thread sees the same failure and drops the link
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint32_t Core::NextRequestLocked() {
  const std::uint32_t id = next_request_++;
  if (next_request_ == 0) next_request_ = 1;
  return id;
}

bool Core::Stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool Core::OnLinkThread() const {
  std::lock_guard lock(mutex_);
  return link_thread_ == std::this_thread::get_id();
}

gz_result Core::Register(Registration registration, gz_ticket* ticket) {
  // The send lock first, so subscriptions reach the engine in the order the
  // registrations change.
  std::unique_lock send(send_mutex_, std::defer_lock);
  if (registration.kind == RegistrationKind::State) send.lock();
  std::string frame;
  transport::Handle socket = transport::kInvalidHandle;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return GZ_INVALID_CONTEXT_STATE;
    registration.ticket = next_ticket_++;
    if (next_ticket_ == 0) next_ticket_ = 1;
    if (registration.kind == RegistrationKind::State && link_up_) {
      const bool subscribed =
          std::any_of(registrations_.begin(), registrations_.end(), [&](const auto& r) {
            return r.kind == RegistrationKind::State && r.path == registration.path;
          });
      if (!subscribed && wire::Encode(wire::SubscribeState{registration.path}, frame))
        socket = socket_;
    }
    *ticket = registration.ticket;
    registrations_.push_back(std::move(registration));
    registrations_version_.fetch_add(1, std::memory_order_release);
  }
  // A lost link resubscribes everything when it comes back.
  if (socket != transport::kInvalidHandle) (void)SendAll(socket, frame);
  return GZ_OK;
}

gz_result Core::Unregister(RegistrationKind kind, gz_ticket ticket) {
  std::unique_lock send(send_mutex_, std::defer_lock);
  if (kind == RegistrationKind::State) send.lock();
  std::unique_lock lock(mutex_);
  const auto found = std::find_if(registrations_.begin(), registrations_.end(), [&](const auto& r) {
    return r.ticket == ticket && r.kind == kind;
  });
  if (ticket == 0 || found == registrations_.end()) return GZ_NOT_FOUND;
  const std::string path = found->path;
  registrations_.erase(found);
  registrations_version_.fetch_add(1, std::memory_order_release);
  if (kind == RegistrationKind::State && link_up_) {
    const bool still_wanted = std::any_of(
        registrations_.begin(), registrations_.end(),
        [&](const auto& r) { return r.kind == RegistrationKind::State && r.path == path; });
    std::string frame;
    if (!still_wanted && wire::Encode(wire::UnsubscribeState{path}, frame)) {
      const transport::Handle socket = socket_;
      lock.unlock();
      (void)SendAll(socket, frame);
      lock.lock();
    }
  }
  if (send.owns_lock()) send.unlock();
  // The handler may be running right now; once we return it must not be. Its
  // own call on the link thread cannot wait for itself.
  if (calling_ == ticket && link_thread_ != std::this_thread::get_id()) {
    if (!changed_.wait_for(lock, kUnregisterWait, [&] { return calling_ != ticket; }))
      return GZ_TIMED_OUT;
  }
  return GZ_OK;
}

gz_result Core::Enable() {
  std::lock_guard lock(mutex_);
  if (stopping_) return GZ_INVALID_CONTEXT_STATE;
  enabled_ = true;
  WakeLocked(false);
  return GZ_OK;
}

gz_result Core::Disable() {
  std::lock_guard lock(mutex_);
  if (stopping_) return GZ_INVALID_CONTEXT_STATE;
  enabled_ = false;
  link_up_ = false;  // requests from now on fail at once instead of being lost later
  WakeLocked(true);
  return GZ_OK;
}

gz_result Core::Request(std::uint32_t request_id, const std::string& frame,
                        gz_async_data_handler completion, void* user) {
  // Under send_mutex_ (the caller's), which keeps the socket open. The link
  // may have gone while the frame was being encoded.
  transport::Handle socket = transport::kInvalidHandle;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return GZ_INVALID_CONTEXT_STATE;
    if (!link_up_) return GZ_NOT_CONNECTED;
    // Registered before the frame leaves: the reply may arrive before Send
    // returns.
    if (completion != nullptr) pending_.push_back(Pending{request_id, completion, user});
    socket = socket_;
  }
  if (SendAll(socket, frame)) return GZ_OK;
  std::lock_guard lock(mutex_);
  std::erase_if(pending_, [&](const auto& p) { return p.request_id == request_id; });
  return GZ_NOT_CONNECTED;
}

gz_result Core::SendCommit(wire::CommitSnapshot commit, gz_async_data_handler completion,
                           void* user) {
  std::lock_guard send(send_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return GZ_INVALID_CONTEXT_STATE;
    if (!link_up_) return GZ_NOT_CONNECTED;
    commit.request_id = NextRequestLocked();
  }
  // The arguments were checked against the wire's limits, so a frame that
  // cannot be made is our fault, not the caller's.
  std::string frame;
  if (!wire::Encode(commit, frame)) return GZ_INTERNAL_ERROR;
  return Request(commit.request_id, frame, completion, user);
}

gz_result Core::SendGetState(const std::string& path, gz_async_data_handler completion,
                             void* user) {
  std::lock_guard send(send_mutex_);
  std::uint32_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return GZ_INVALID_CONTEXT_STATE;
    if (!link_up_) return GZ_NOT_CONNECTED;
    id = NextRequestLocked();
  }
  std::string frame;
  if (!wire::Encode(wire::GetState{id, path}, frame)) return GZ_INTERNAL_ERROR;  // as for a commit
  return Request(id, frame, completion, user);
}

bool Core::Stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  enabled_ = false;
  link_up_ = false;
  WakeLocked(true);
  return changed_.wait_until(lock, deadline, [&] { return finished_; });
}

bool Core::BeginCall(gz_ticket ticket) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  if (ticket != 0 && std::none_of(registrations_.begin(), registrations_.end(),
                                  [&](const auto& r) { return r.ticket == ticket; }))
    return false;
  calling_ = ticket;
  return true;
}

void Core::EndCall() {
  {
    std::lock_guard lock(mutex_);
    calling_ = 0;
  }
  changed_.notify_all();
}

bool Core::AdoptOrphan(gz_context* context) {
  std::lock_guard lock(mutex_);
  if (finished_) return false;
  orphan_ = context;
  return true;
}

}  // namespace gazeengine::client
