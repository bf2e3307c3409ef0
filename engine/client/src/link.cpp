// A context's link thread: connects to the engine, keeps the connection, and
// turns frames into handler calls.
//
// Threads: Core's public functions run on user threads and only change
// fields under Core::mutex_, then wake the link thread through the wake pair.
// Link runs on the link thread alone; it is the only code that touches the
// socket and calls handlers.
// Never: hold Core::mutex_ across a handler call or a blocking system call.

#include <algorithm>
#include <cstring>
#include <exception>

#include "internal.h"

namespace gazeengine::client {
namespace {

constexpr int kConnectTimeoutMs = 100;
constexpr auto kHandshakeTimeout = std::chrono::seconds(2);
constexpr int kFirstBackoffMs = 50;
constexpr int kMaxBackoffMs = 1000;
// Unregistering waits this long for the handler's running call to return; a
// handler stuck forever must not take the caller down with it.
constexpr auto kUnregisterWait = std::chrono::milliseconds(GZ_DEFAULT_SHUTDOWN_TIMEOUT_MS);
constexpr std::size_t kInboxSize = 64 * 1024;
static_assert(kInboxSize >= 2 * (wire::kHeaderSize + wire::kMaxBodySize));

bool PathMatches(const std::string& registered, const std::string& path) {
  return path.size() >= registered.size() && path.compare(0, registered.size(), registered) == 0 &&
         (path.size() == registered.size() || path[registered.size()] == '.');
}

int MsUntil(std::chrono::steady_clock::time_point when) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
}

template <class F>
void CallUser(F&& call) {
  // A C++ handler that throws must not end the link thread.
  try {
    call();
  } catch (...) {
  }
}

}  // namespace

Core::Core(std::string endpoint) : endpoint_(std::move(endpoint)) {}

Core::~Core() {
  transport::Close(wake_[0]);
  transport::Close(wake_[1]);
}

bool Core::Init() { return transport::CreateWakePair(wake_); }

void Core::Wake() {
  const char byte = 1;
  // A full pair already holds a wake-up, so a failed write loses nothing.
  transport::Send(wake_[1], &byte, 1);
}

bool Core::OnLinkThread() const {
  std::lock_guard lock(mutex_);
  return link_thread_ == std::this_thread::get_id();
}

gz_result Core::Register(Registration registration, gz_ticket* ticket) {
  std::lock_guard lock(mutex_);
  if (stopping_) return GZ_INVALID_CONTEXT_STATE;
  registration.ticket = next_ticket_++;
  if (next_ticket_ == 0) next_ticket_ = 1;
  if (registration.kind == RegistrationKind::State && link_up_) {
    const bool subscribed = std::any_of(registrations_.begin(), registrations_.end(), [&](const auto& r) {
      return r.kind == RegistrationKind::State && r.path == registration.path;
    });
    if (!subscribed && wire::Encode(wire::SubscribeState{registration.path}, outbox_)) Wake();
  }
  *ticket = registration.ticket;
  registrations_.push_back(std::move(registration));
  return GZ_OK;
}

gz_result Core::Unregister(RegistrationKind kind, gz_ticket ticket) {
  std::unique_lock lock(mutex_);
  const auto found = std::find_if(registrations_.begin(), registrations_.end(), [&](const auto& r) {
    return r.ticket == ticket && r.kind == kind;
  });
  if (ticket == 0 || found == registrations_.end()) return GZ_NOT_FOUND;
  const std::string path = found->path;
  registrations_.erase(found);
  if (kind == RegistrationKind::State && link_up_) {
    const bool still_wanted = std::any_of(registrations_.begin(), registrations_.end(), [&](const auto& r) {
      return r.kind == RegistrationKind::State && r.path == path;
    });
    if (!still_wanted && wire::Encode(wire::UnsubscribeState{path}, outbox_)) Wake();
  }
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
  Wake();
  return GZ_OK;
}

gz_result Core::Disable() {
  std::lock_guard lock(mutex_);
  if (stopping_) return GZ_INVALID_CONTEXT_STATE;
  enabled_ = false;
  link_up_ = false;  // requests from now on fail at once instead of being lost later
  Wake();
  return GZ_OK;
}

gz_result Core::Queue(const wire::Message& message, std::uint32_t request_id,
                      gz_async_data_handler completion, void* user) {
  if (!wire::Encode(message, outbox_)) return GZ_INVALID_ARGUMENT;
  if (completion != nullptr) pending_.push_back(Pending{request_id, completion, user});
  Wake();
  return GZ_OK;
}

gz_result Core::SendCommit(wire::CommitSnapshot commit, gz_async_data_handler completion, void* user) {
  std::lock_guard lock(mutex_);
  if (stopping_) return GZ_INVALID_CONTEXT_STATE;
  if (!link_up_) return GZ_NOT_CONNECTED;
  commit.request_id = next_request_++;
  if (next_request_ == 0) next_request_ = 1;
  return Queue(commit, commit.request_id, completion, user);
}

gz_result Core::SendGetState(const std::string& path, gz_async_data_handler completion, void* user) {
  std::lock_guard lock(mutex_);
  if (stopping_) return GZ_INVALID_CONTEXT_STATE;
  if (!link_up_) return GZ_NOT_CONNECTED;
  const std::uint32_t id = next_request_++;
  if (next_request_ == 0) next_request_ = 1;
  return Queue(wire::GetState{id, path}, id, completion, user);
}

bool Core::Stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  enabled_ = false;
  link_up_ = false;
  Wake();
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

// The link thread's own state; nothing here is shared.
class Core::Link {
 public:
  explicit Link(Core& core) : core_(core), inbox_(kInboxSize) {}

  void Run() {
    for (;;) {
      bool enabled = false;
      {
        std::lock_guard lock(core_.mutex_);
        if (core_.stopping_) break;
        enabled = core_.enabled_;
      }
      try {
        if (!enabled)
          Idle();
        else if (socket_ == transport::kInvalidHandle)
          TryConnect();
        else
          Serve();
      } catch (...) {
        // Out of memory or the like: start the link afresh rather than die.
        Drop();
      }
    }
    Close();
  }

 private:
  void Idle() {
    if (socket_ != transport::kInvalidHandle) Drop();
    if (reported_ == GZ_CONNECTION_CONNECTED || reported_ == GZ_CONNECTION_TRYING)
      Report(GZ_CONNECTION_DISCONNECTED);
    next_attempt_ = {};  // enabling again tries at once
    backoff_ms_ = kFirstBackoffMs;
    WaitForWake(-1);
  }

  void TryConnect() {
    if (reported_ != GZ_CONNECTION_TRYING) Report(GZ_CONNECTION_TRYING);
    if (const int wait = MsUntil(next_attempt_); wait > 0) {
      WaitForWake(wait);
      return;
    }
    socket_ = transport::Connect(core_.endpoint_, kConnectTimeoutMs);
    if (socket_ == transport::kInvalidHandle) {
      Backoff();
      return;
    }
    handshaken_ = false;
    handshake_deadline_ = std::chrono::steady_clock::now() + kHandshakeTimeout;
    begin_ = end_ = 0;
    writing_.clear();
    written_ = 0;
    wire::Encode(wire::Hello{wire::kWireVersion, "gazeengine client"}, writing_);
  }

  void Backoff() {
    next_attempt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(backoff_ms_);
    backoff_ms_ = std::min(backoff_ms_ * 2, kMaxBackoffMs);
  }

  void Serve() {
    transport::PollEntry entries[2] = {
        {core_.wake_[0], transport::kReadable, 0},
        {socket_, static_cast<short>(transport::kReadable | (Writing() ? transport::kWritable : 0)), 0},
    };
    const int timeout = handshaken_ ? -1 : MsUntil(handshake_deadline_);
    if (transport::Poll(entries, 2, timeout) < 0) return;
    if (entries[0].returned != 0) DrainWake();
    if (!handshaken_ && MsUntil(handshake_deadline_) == 0 && entries[1].returned == 0) {
      Drop();  // the peer is no engine, or a stuck one
      return;
    }
    if (entries[1].returned & transport::kWritable) {
      if (!Flush()) return;
    }
    if (entries[1].returned & (transport::kReadable | transport::kHangUp | transport::kError)) {
      if (!ReadAndDispatch()) return;
    }
    if (socket_ != transport::kInvalidHandle && handshaken_ && !Writing()) TakeOutbox();
  }

  bool Writing() const { return written_ < writing_.size(); }

  void TakeOutbox() {
    writing_.clear();
    written_ = 0;
    std::lock_guard lock(core_.mutex_);
    writing_.swap(core_.outbox_);
  }

  bool Flush() {
    while (Writing()) {
      const long sent = transport::Send(socket_, writing_.data() + written_, writing_.size() - written_);
      if (sent == transport::kWouldBlock) return true;
      if (sent == transport::kFailed) {
        Drop();
        return false;
      }
      written_ += static_cast<std::size_t>(sent);
    }
    writing_.clear();
    written_ = 0;
    return true;
  }

  bool ReadAndDispatch() {
    const long got = transport::Receive(socket_, inbox_.data() + end_, inbox_.size() - end_);
    if (got == transport::kWouldBlock) return true;
    if (got <= 0) {
      Drop();
      return false;
    }
    end_ += static_cast<std::size_t>(got);
    while (socket_ != transport::kInvalidHandle) {
      const auto result = wire::Decode(std::span(inbox_).subspan(begin_, end_ - begin_), message_);
      if (result.status == wire::DecodeStatus::NeedMore) break;
      if (result.status != wire::DecodeStatus::Ok || !Dispatch()) {
        Drop();  // the stream cannot be trusted past a bad frame
        return false;
      }
      begin_ += result.consumed;
    }
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (inbox_.size() - end_ < wire::kHeaderSize + wire::kMaxBodySize) {
      std::memmove(inbox_.data(), inbox_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    return socket_ != transport::kInvalidHandle;
  }

  // False when the frame breaks the protocol.
  bool Dispatch() {
    if (!handshaken_) {
      const auto* hello = std::get_if<wire::Hello>(&message_);
      if (hello == nullptr || hello->version != wire::kWireVersion) return false;
      Established();
      return true;
    }
    if (auto* point = std::get_if<wire::GazePoint>(&message_)) {
      DeliverGazePoint(*point);
    } else if (auto* changed = std::get_if<wire::StateChanged>(&message_)) {
      DeliverStates(changed->states);
    } else if (auto* reply = std::get_if<wire::StateReply>(&message_)) {
      Complete(reply->request_id, reply->result,
               Ref<gz_object>(Make<StateBag>(core_.handles_, std::move(reply->states))));
    } else if (auto* commit = std::get_if<wire::CommitReply>(&message_)) {
      Complete(commit->request_id, commit->result, Ref<gz_object>());
    } else {
      return false;  // a Hello again, or a frame only the library sends
    }
    return true;
  }

  void Established() {
    handshaken_ = true;
    backoff_ms_ = kFirstBackoffMs;
    {
      std::lock_guard lock(core_.mutex_);
      if (!core_.enabled_) return;  // disabled meanwhile; Idle closes the link
      core_.link_up_ = true;
      std::vector<const std::string*> paths;
      for (const auto& r : core_.registrations_) {
        if (r.kind != RegistrationKind::State) continue;
        if (std::none_of(paths.begin(), paths.end(), [&](const auto* p) { return *p == r.path; })) {
          paths.push_back(&r.path);
          wire::Encode(wire::SubscribeState{r.path}, writing_);
        }
      }
    }
    Report(GZ_CONNECTION_CONNECTED);
  }

  // Copies the registrations of `kind` so that their handlers can be called
  // without the lock.
  void CopyRegistrations(RegistrationKind kind) {
    calls_.clear();
    std::lock_guard lock(core_.mutex_);
    for (const auto& r : core_.registrations_)
      if (r.kind == kind) calls_.push_back(r);
  }

  void Report(gz_connection_state state) {
    reported_ = state;
    CopyRegistrations(RegistrationKind::Connection);
    for (const auto& r : calls_) {
      if (!core_.BeginCall(r.ticket)) continue;
      CallUser([&] { r.on_state(state, r.user); });
      core_.EndCall();
    }
  }

  void DeliverStates(std::vector<wire::StateEntry>& states) {
    CopyRegistrations(RegistrationKind::State);
    for (const auto& r : calls_) {
      std::vector<wire::StateEntry> matching;
      for (const auto& entry : states)
        if (PathMatches(r.path, entry.path)) matching.push_back(entry);
      if (matching.empty()) continue;
      const auto data = Make<AsyncData>(core_.handles_, GZ_OK,
                                        Ref<gz_object>(Make<StateBag>(core_.handles_, std::move(matching))));
      Call(r.ticket, r.on_data, r.user, data.get());
    }
  }

  // Reuses one asynchronous data, event and behavior from point to point
  // while no handler keeps a handle to them, so steady streaming allocates
  // nothing.
  void DeliverGazePoint(const wire::GazePoint& point) {
    CopyRegistrations(RegistrationKind::Event);
    if (calls_.empty()) return;
    Event* event = gaze_ ? static_cast<Event*>(gaze_->content.get()) : nullptr;
    if (event == nullptr || !gaze_->Unshared() || !event->Unshared() || !event->gaze_point->Unshared()) {
      auto behavior = Make<EventBehavior>(core_.handles_);
      gaze_ = Make<AsyncData>(core_.handles_, GZ_OK,
                              Ref<gz_object>(Make<Event>(core_.handles_, std::move(behavior))));
      event = static_cast<Event*>(gaze_->content.get());
    }
    event->gaze_point->params = {point.timestamp_ms, point.sequence, point.x, point.y};
    for (const auto& r : calls_) Call(r.ticket, r.on_data, r.user, gaze_.get());
  }

  void Complete(std::uint32_t request_id, gz_result result, Ref<gz_object> content) {
    Pending pending;
    {
      std::lock_guard lock(core_.mutex_);
      auto& list = core_.pending_;
      const auto found = std::find_if(list.begin(), list.end(),
                                      [&](const auto& p) { return p.request_id == request_id; });
      if (found == list.end()) return;  // a reply nobody waits for any more
      pending = *found;
      list.erase(found);
    }
    const auto data = Make<AsyncData>(core_.handles_, result, std::move(content));
    Call(0, pending.completion, pending.user, data.get());
  }

  void Call(gz_ticket ticket, gz_async_data_handler handler, void* user, const AsyncData* data) {
    if (!core_.BeginCall(ticket)) return;
    CallUser([&] { handler(data, user); });
    core_.EndCall();
  }

  void WaitForWake(int timeout_ms) {
    transport::PollEntry entry{core_.wake_[0], transport::kReadable, 0};
    if (transport::Poll(&entry, 1, timeout_ms) > 0) DrainWake();
  }

  void DrainWake() {
    char bytes[64];
    while (transport::Receive(core_.wake_[0], bytes, sizeof bytes) > 0) {
    }
  }

  // Closes the link; requests of the lost link are forgotten, and the loss of
  // an established link is reported.
  void Drop() {
    const bool was_up = handshaken_ && socket_ != transport::kInvalidHandle;
    Close();
    if (was_up && reported_ == GZ_CONNECTION_CONNECTED) Report(GZ_CONNECTION_DISCONNECTED);
    Backoff();
  }

  void Close() {
    transport::Close(socket_);
    socket_ = transport::kInvalidHandle;
    handshaken_ = false;
    writing_.clear();
    written_ = 0;
    begin_ = end_ = 0;
    std::lock_guard lock(core_.mutex_);
    core_.link_up_ = false;
    core_.pending_.clear();
    core_.outbox_.clear();
  }

  Core& core_;
  transport::Handle socket_ = transport::kInvalidHandle;
  bool handshaken_ = false;
  gz_connection_state reported_ = 0;
  int backoff_ms_ = kFirstBackoffMs;
  std::chrono::steady_clock::time_point next_attempt_{};
  std::chrono::steady_clock::time_point handshake_deadline_{};
  std::vector<std::byte> inbox_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string writing_;
  std::size_t written_ = 0;
  wire::Message message_;
  std::vector<Registration> calls_;
  Ref<AsyncData> gaze_;
};

void Core::RunLink() {
  {
    std::lock_guard lock(mutex_);
    link_thread_ = std::this_thread::get_id();
  }
  {
    Link link(*this);
    link.Run();
  }
  gz_context* orphan = nullptr;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    orphan = std::exchange(orphan_, nullptr);
  }
  changed_.notify_all();
  delete orphan;  // our own reference to the core keeps it alive past this
}

bool Core::AdoptOrphan(gz_context* context) {
  std::lock_guard lock(mutex_);
  if (finished_) return false;
  orphan_ = context;
  return true;
}

}  // namespace gazeengine::client
