// A context's link thread: connects to the engine, keeps the connection, and
// turns frames into handler calls.
//
// Threads: Link runs on the link thread alone: it connects, reads, closes,
// and calls every handler; it reaches the user's side (core.cpp) only under
// Core::mutex_, or Core::send_mutex_ for frames of its own. Once the
// handshake is done it blocks in Receive alone (one system call per burst of
// frames; on a link of version 2 or later for at most the silence limit); a
// user thread that needs it elsewhere interrupts the socket, which stays
// open until the link thread closes it.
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
// An engine of wire version 2 or later sends at least a heartbeat every
// second, so this long without a byte means it is stuck or gone, also in the
// middle of a frame. An engine of version 1 sends nothing while nothing
// happens, so its link gets no limit.
constexpr int kSilenceLimitMs = 5000;
constexpr std::size_t kInboxSize = 64 * 1024;
static_assert(kInboxSize >= 2 * (wire::kHeaderSize + wire::kMaxBodySize));

int MsUntil(std::chrono::steady_clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      when - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
}

// A bag names each path once. Should a frame name one twice, the later entry
// counts, in its own place: the engine lists changes in the order they happened.
void KeepLastOfEachPath(std::vector<wire::StateEntry>& states) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < states.size(); ++i) {
    bool named_later = false;
    for (std::size_t j = i + 1; j < states.size() && !named_later; ++j)
      named_later = states[j].path == states[i].path;
    if (named_later) continue;
    if (kept != i) states[kept] = std::move(states[i]);
    ++kept;
  }
  states.resize(kept);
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
    offered_ = std::exchange(next_offer_, wire::kWireVersion);
    wire::Encode(wire::Hello{offered_, "gazeengine client"}, writing_);
  }

  void Backoff() {
    if (core_.wait_watcher_) core_.wait_watcher_(backoff_ms_);
    next_attempt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(backoff_ms_);
    backoff_ms_ = std::min(backoff_ms_ * 2, kMaxBackoffMs);
  }

  void Serve() {
    if (handshaken_) {
      // The link is up and the socket blocks: a user thread that wants us
      // elsewhere interrupts it (Disable, Stop), and user threads write their
      // own frames, so there is nothing else to wait for.
      ReadAndDispatch();
      return;
    }
    transport::PollEntry entries[2] = {
        {core_.wake_[0], transport::kReadable, 0},
        {socket_, static_cast<short>(transport::kReadable | (Writing() ? transport::kWritable : 0)),
         0},
    };
    if (transport::Poll(entries, 2, MsUntil(handshake_deadline_)) < 0) return;
    if (entries[0].returned != 0) DrainWake();
    if (MsUntil(handshake_deadline_) == 0 && entries[1].returned == 0) {
      Drop();  // the peer is no engine, or a stuck one
      return;
    }
    if (entries[1].returned & transport::kWritable) {
      if (!Flush()) return;
    }
    if (entries[1].returned & (transport::kReadable | transport::kHangUp | transport::kError)) {
      ReadAndDispatch();
    }
  }

  bool Writing() const { return written_ < writing_.size(); }

  bool Flush() {
    while (Writing()) {
      const long sent =
          transport::Send(socket_, writing_.data() + written_, writing_.size() - written_);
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
    // Once the link is up its socket blocks, so this is the silence limit.
    if (got == transport::kWouldBlock && !handshaken_) return true;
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
      if (hello == nullptr || hello->version < wire::kOldestWireVersion ||
          hello->version > offered_)
        return false;
      if (hello->version < offered_) {
        // An engine of an older version greets before it reads our Hello,
        // then refuses it; the next attempt offers the version it named.
        next_offer_ = hello->version;
        return false;
      }
      return Established();
    }
    if (auto* point = std::get_if<wire::GazePoint>(&message_)) {
      DeliverGazePoint(*point);
    } else if (auto* changed = std::get_if<wire::StateChanged>(&message_)) {
      KeepLastOfEachPath(changed->states);
      DeliverStates(changed->states);
    } else if (auto* reply = std::get_if<wire::StateReply>(&message_)) {
      KeepLastOfEachPath(reply->states);
      Complete(reply->request_id, reply->result,
               Ref<gz_object>(Make<StateBag>(core_.handles_, std::move(reply->states))));
    } else if (auto* commit = std::get_if<wire::CommitReply>(&message_)) {
      Complete(commit->request_id, commit->result, Ref<gz_object>());
    } else if (std::holds_alternative<wire::Heartbeat>(message_)) {
      // Its bytes have done their work: the link is not silent.
    } else {
      return false;  // a Hello again, or a frame only the library sends
    }
    return true;
  }

  // False when the socket cannot be made blocking.
  bool Established() {
    handshaken_ = true;
    backoff_ms_ = kFirstBackoffMs;
    if (!transport::SetBlocking(socket_, true)) return false;
    if (offered_ >= wire::kHeartbeatVersion &&
        !transport::SetReceiveTimeout(socket_, kSilenceLimitMs))
      return false;
    // What is left of our Hello, should the engine have answered before all
    // of it left, goes first.
    std::string frames = writing_.substr(written_);
    writing_.clear();
    written_ = 0;
    {
      // Taken before publishing the socket, so a subscription a user thread
      // sends cannot overtake the ones sent here.
      std::lock_guard send(core_.send_mutex_);
      {
        std::lock_guard lock(core_.mutex_);
        if (!core_.enabled_) return true;  // disabled meanwhile; Idle closes the link
        core_.link_up_ = true;
        core_.socket_ = socket_;
        std::vector<const std::string*> paths;
        for (const auto& r : core_.registrations_) {
          if (r.kind != RegistrationKind::State) continue;
          if (std::none_of(paths.begin(), paths.end(),
                           [&](const auto* p) { return *p == r.path; })) {
            paths.push_back(&r.path);
            wire::Encode(wire::SubscribeState{r.path}, frames);
          }
        }
      }
      // A failure shows in our next Receive, which drops the link.
      if (!frames.empty()) (void)Core::SendAll(socket_, frames);
    }
    Report(GZ_CONNECTION_CONNECTED);
    return true;
  }

  // The registrations as of their last change, so that handlers can be
  // called without the lock. Copied only when they changed: a stream of
  // events takes no lock here. Shared, so a delivery keeps its copy even if
  // a handler changes the registrations meanwhile.
  std::shared_ptr<const std::vector<Registration>> Registrations() {
    if (!copied_ ||
        core_.registrations_version_.load(std::memory_order_acquire) != copied_version_) {
      std::lock_guard lock(core_.mutex_);
      copied_version_ = core_.registrations_version_.load(std::memory_order_relaxed);
      copied_ = std::make_shared<const std::vector<Registration>>(core_.registrations_);
    }
    return copied_;
  }

  void Report(gz_connection_state state) {
    reported_ = state;
    const auto registrations = Registrations();
    for (const auto& r : *registrations) {
      if (r.kind != RegistrationKind::Connection || !core_.BeginCall(r.ticket)) continue;
      CallUser([&] { r.on_state(state, r.user); });
      core_.EndCall();
    }
  }

  void DeliverStates(std::vector<wire::StateEntry>& states) {
    const auto registrations = Registrations();
    for (const auto& r : *registrations) {
      if (r.kind != RegistrationKind::State) continue;
      std::vector<wire::StateEntry> matching;
      for (const auto& entry : states)
        if (gzStatePathCovers(r.path.c_str(), entry.path.c_str()) != 0) matching.push_back(entry);
      if (matching.empty()) continue;
      const auto data =
          Make<AsyncData>(core_.handles_, GZ_OK,
                          Ref<gz_object>(Make<StateBag>(core_.handles_, std::move(matching))));
      Call(r.ticket, r.on_data, r.user, data.get());
    }
  }

  // Reuses one asynchronous data, event and behavior from point to point
  // while no handler keeps a handle to them, so steady streaming allocates
  // nothing.
  void DeliverGazePoint(const wire::GazePoint& point) {
    const auto registrations = Registrations();
    if (std::none_of(registrations->begin(), registrations->end(),
                     [](const auto& r) { return r.kind == RegistrationKind::Event; }))
      return;
    Event* event = gaze_ ? static_cast<Event*>(gaze_->content.get()) : nullptr;
    if (event == nullptr || !gaze_->Unshared() || !event->Unshared() ||
        !event->gaze_point->Unshared()) {
      auto behavior = Make<EventBehavior>(core_.handles_);
      gaze_ = Make<AsyncData>(core_.handles_, GZ_OK,
                              Ref<gz_object>(Make<Event>(core_.handles_, std::move(behavior))));
      event = static_cast<Event*>(gaze_->content.get());
    }
    event->gaze_point->params = {point.timestamp_ms, point.sequence, point.x, point.y};
    for (const auto& r : *registrations)
      if (r.kind == RegistrationKind::Event) Call(r.ticket, r.on_data, r.user, gaze_.get());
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
    {
      std::lock_guard lock(core_.mutex_);
      core_.link_up_ = false;
      core_.socket_ = transport::kInvalidHandle;
      core_.pending_.clear();
    }
    if (socket_ != transport::kInvalidHandle) {
      // A user thread may still be writing to it (blocked, if the engine
      // stopped reading): let it go, wait until it has, then close, so that
      // no send lands on a reused handle.
      transport::Interrupt(socket_);
      { std::lock_guard send(core_.send_mutex_); }
      transport::Close(socket_);
    }
    socket_ = transport::kInvalidHandle;
    handshaken_ = false;
    writing_.clear();
    written_ = 0;
    begin_ = end_ = 0;
  }

  Core& core_;
  transport::Handle socket_ = transport::kInvalidHandle;
  bool handshaken_ = false;
  std::uint8_t offered_ = wire::kWireVersion;  // the version of our Hello, and of the link once up
  std::uint8_t next_offer_ = wire::kWireVersion;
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
  std::shared_ptr<const std::vector<Registration>> copied_;
  std::uint64_t copied_version_ = 0;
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

}  // namespace gazeengine::client
