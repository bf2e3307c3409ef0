#include "gazeengine/service/engine.h"

#include <gazeengine/gazeengine.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "log.h"

namespace gazeengine::service {

struct Engine::Client {
  transport::Handle handle = transport::kInvalidHandle;
  std::uint64_t id = 0;
  bool greeted = false;    // its Hello has arrived
  bool streaming = false;  // its last snapshot asked for gaze points
  bool closed = false;
  std::uint8_t version = 0;  // the wire version agreed in the handshake
  bool spoke = false;        // something was queued for it since its last heartbeat was due
  // Before its Hello: when it must have said it. After, on a link with
  // heartbeats: when the next one is due.
  Clock::time_point deadline = Clock::time_point::max();
  std::vector<std::string> subscriptions;
  std::string in;
  std::string out;
  std::size_t out_sent = 0;
  std::uint64_t points_dropped = 0;

  std::size_t Pending() const { return out.size() - out_sent; }
};

namespace {

constexpr const char* kPeerName = "gaze-engine " GAZE_ENGINE_VERSION;
// Read at most this much from one client per turn, so one busy client cannot
// starve the others or the source.
constexpr std::size_t kReadPerTurn = 256 * 1024;
// A connection holds a descriptor and a client slot; one that has not said
// Hello by then is no library, or a stuck one.
constexpr auto kHelloLimit = std::chrono::seconds(2);
constexpr auto kHeartbeatEvery = std::chrono::seconds(1);
// A listener whose connection the system refused (out of descriptors, most
// often) stays readable; polling it again at once would spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// The library's rule, so that what a client subscribes to and what the engine
// sends it cannot drift apart. Wire strings hold no NUL, so c_str() is whole.
bool Covers(const std::string& prefix, const std::string& path) {
  return gzStatePathCovers(prefix.c_str(), path.c_str()) != 0;
}

// A frame whose header is sound but whose body fits no type: the peer must
// treat the stream as broken.
std::string MalformedFrame() {
  std::string frame(wire::kHeaderSize + 3, '\0');
  frame[0] = static_cast<char>(wire::kWireVersion);
  frame[1] = static_cast<char>(wire::FrameType::GazePoint);
  frame[4] = 3;
  frame[8] = 'b';
  frame[9] = 'a';
  frame[10] = 'd';
  return frame;
}

// How many engine locks this thread holds (tests run several engines).
thread_local int engine_locks_held = 0;

}  // namespace

bool EngineLockHeldByThisThread() { return engine_locks_held > 0; }

void EngineMutex::lock() {
  mutex_.lock();
  ++engine_locks_held;
}

bool EngineMutex::try_lock() {
  if (!mutex_.try_lock()) return false;
  ++engine_locks_held;
  return true;
}

void EngineMutex::unlock() {
  --engine_locks_held;
  mutex_.unlock();
}

Engine::Engine(Hub& hub) : hub_(hub) {
  hub_.SetDirectSink(this);
  // What a real engine reports when a user sits in front of a working tracker.
  states_[GZ_STATE_EYE_TRACKING_STATE] = GZ_EYE_TRACKING_STATE_TRACKING;
  states_[GZ_STATE_USER_PRESENCE] = GZ_USER_PRESENCE_PRESENT;
  states_[GZ_STATE_GAZE_TRACKING] = GZ_GAZE_TRACKING_TRACKED;
}

Engine::~Engine() {
  hub_.SetDirectSink(nullptr);
  const std::lock_guard lock(mutex_);
  CloseAll();
  if (listener_ != transport::kInvalidHandle) {
    transport::Close(listener_);
  }
}

void Engine::Adopt(transport::Handle listener) { listener_ = listener; }

void Engine::SetObserver(EngineObserver* observer) {
  {
    const std::lock_guard lock(mutex_);
    observer_ = observer;
    if (observer_ != nullptr) {
      const double now = SteadyMilliseconds(Clock::now());
      for (const auto& [path, value] : states_) {
        observer_calls_.push_back({false, path, value, 0, 0, now});
      }
    }
  }
  CallObserver(true);
}

int Engine::Run(const std::atomic<bool>& stop_requested) {
  std::unique_lock lock(mutex_);
  serving_ = true;
  const int status = Serve(lock, stop_requested);
  serving_ = false;
  lock.unlock();
  // Whatever the source thread is still making, the observer has had every
  // call owed by the time Run returns.
  CallObserver(true);
  return status;
}

void Engine::CallObserver(bool wait) {
  if (observer_ == nullptr) return;
  for (;;) {
    {
      std::unique_lock calling(observer_mutex_, std::defer_lock);
      if (wait) {
        calling.lock();
      } else if (!calling.try_lock()) {
        // The thread calling now looks at the queue again after unlocking.
        return;
      }
      for (;;) {
        {
          const std::lock_guard lock(mutex_);
          observer_batch_.swap(observer_calls_);
        }
        if (observer_batch_.empty()) break;
        assert(!EngineLockHeldByThisThread());
        for (const ObserverCall& c : observer_batch_) {
          if (c.gaze) {
            observer_->OnGaze(c.x, c.y, c.timestamp_ms);
          } else {
            observer_->OnState(c.path, c.value, c.timestamp_ms);
          }
        }
        observer_batch_.clear();
      }
    }
    // A call queued after the last look but while we still held
    // observer_mutex_ found it taken and was left to us.
    const std::lock_guard lock(mutex_);
    if (observer_calls_.empty()) return;
  }
}

int Engine::Serve(std::unique_lock<EngineMutex>& lock, const std::atomic<bool>& stop_requested) {
  std::vector<transport::PollEntry> entries;
  std::vector<Client*> polled;
  for (;;) {
    entries.clear();
    polled.clear();
    entries.push_back({hub_.WakeHandle(), transport::kReadable, 0});
    const bool accepting = Clock::now() >= accept_paused_until_;
    entries.push_back({accepting ? listener_ : transport::kInvalidHandle, transport::kReadable, 0});
    for (const auto& c : clients_) {
      short wanted = transport::kReadable;
      if (c->Pending() > 0) {
        wanted = static_cast<short>(wanted | transport::kWritable);
      }
      entries.push_back({c->handle, wanted, 0});
      polled.push_back(c.get());
    }

    // The source may deliver points meanwhile; what it leaves queued wakes
    // us through the hub, so the writable interest above is never stale.
    const int wait_ms = TimerWaitMs();
    lock.unlock();
    CallObserver(false);
    const int polled_count = transport::Poll(entries.data(), entries.size(), wait_ms);
    lock.lock();
    if (polled_count < 0) {
      log::Error("waiting for events failed");
      return 1;
    }

    for (std::size_t i = 0; i < polled.size(); ++i) {
      Client& c = *polled[i];
      const short got = entries[i + 2].returned;
      if (c.closed || got == 0) {
        continue;
      }
      // Read before looking at a hang-up: the peer's last frames still count.
      if ((got & (transport::kReadable | transport::kHangUp | transport::kError)) != 0) {
        ReadFrom(c);
      }
      if (!c.closed && (got & transport::kWritable) != 0) {
        Flush(c);
      }
    }
    if ((entries[1].returned & transport::kReadable) != 0) {
      AcceptAll();
    }
    if (entries[0].returned != 0) {
      for (const Event& e : hub_.Take()) {
        HandleEvent(e);
      }
    }
    RunTimers();

    for (auto& c : clients_) {
      if (!c->closed && c->Pending() > 0) {
        Flush(*c);
      }
    }
    std::erase_if(clients_, [](const auto& c) { return c->closed; });
    const bool room = std::none_of(clients_.begin(), clients_.end(), [](const auto& c) {
      return c->greeted && c->streaming && c->Pending() >= kGazeQueueLimit;
    });
    if (room != room_reported_) {
      room_reported_ = room;
      hub_.SetRoom(room);
    }

    if (pending_wait_ && WaitMet()) {
      pending_wait_.reset();
      hub_.AnswerWait();
    }
    if (stop_requested.load()) {
      log::Info("stopping on a signal");
      return 0;
    }
    if (finish_status_) {
      return *finish_status_;
    }
  }
}

bool Engine::Deliver(const Event& e) {
  bool delivered = false;
  {
    const std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    delivered = DeliverLocked(e);
  }
  if (delivered) CallObserver(false);
  return delivered;
}

bool Engine::DeliverLocked(const Event& e) {
  if (!serving_ || !hub_.Idle()) {
    return false;
  }
  if (std::any_of(clients_.begin(), clients_.end(), [](const auto& c) {
        return !c->closed && c->greeted && c->streaming && c->Pending() > 0;
      })) {
    return false;
  }
  // Every streaming client's queue is empty: the point is neither shed nor
  // near the hard limit, and it is the next frame on every socket.
  PublishGaze(e);
  bool left = false;
  for (auto& c : clients_) {
    if (c->closed || c->Pending() == 0) {
      continue;
    }
    const long n = transport::Send(c->handle, c->out.data() + c->out_sent, c->Pending());
    if (n > 0) {
      c->out_sent += static_cast<std::size_t>(n);
    }
    if (c->Pending() == 0) {
      c->out.clear();
      c->out_sent = 0;
    } else {
      left = true;
    }
  }
  if (left) {
    hub_.Wake();
  }
  return true;
}

void Engine::AcceptAll() {
  for (;;) {
    std::string error;
    const transport::Handle h = transport::Accept(listener_, &error);
    if (h == transport::kInvalidHandle) {
      if (!error.empty()) {
        PauseAccepting(error);
      }
      return;
    }
    if (accept_failing_) {
      accept_failing_ = false;
      log::Info("accepting connections again");
    }
    if (!RoomForClient()) {
      transport::Close(h);
      continue;
    }
    auto c = std::make_unique<Client>();
    c->handle = h;
    c->id = next_client_id_++;
    c->deadline = Clock::now() + kHelloLimit;
    log::Info("client %llu connected", static_cast<unsigned long long>(c->id));
    // Our Hello answers the client's, in the version it offers.
    clients_.push_back(std::move(c));
  }
}

void Engine::ReadFrom(Client& c) {
  std::array<char, 16 * 1024> buffer{};
  std::size_t total = 0;
  while (total < kReadPerTurn) {
    const long n = transport::Receive(c.handle, buffer.data(), buffer.size());
    if (n == transport::kWouldBlock) {
      break;
    }
    if (n == 0 || n == transport::kFailed) {
      Drop(c, n == 0 ? "closed the connection" : "connection failed");
      return;
    }
    c.in.append(buffer.data(), static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
  }

  std::size_t offset = 0;
  while (!c.closed) {
    wire::Message message;
    const auto rest = std::as_bytes(std::span(c.in).subspan(offset));
    const wire::DecodeResult r = wire::Decode(rest, message);
    if (r.status == wire::DecodeStatus::NeedMore) {
      break;
    }
    if (r.status != wire::DecodeStatus::Ok) {
      log::Info("client %llu sent a bad frame (%s)", static_cast<unsigned long long>(c.id),
                wire::DecodeStatusName(r.status));
      Drop(c, "broke the protocol");
      return;
    }
    offset += r.consumed;
    HandleFrame(c, message);
  }
  c.in.erase(0, offset);
}

void Engine::HandleFrame(Client& c, const wire::Message& message) {
  if (!c.greeted) {
    const auto* hello = std::get_if<wire::Hello>(&message);
    if (hello == nullptr || hello->version < wire::kOldestWireVersion) {
      Drop(c, hello == nullptr ? "did not start with Hello" : "speaks another version");
      return;
    }
    if (hello->version > wire::kWireVersion) {
      // Our Hello names the version a newer library may offer next time.
      QueueFrame(c, wire::Hello{wire::kWireVersion, kPeerName});
      Flush(c);
      Drop(c, "speaks a newer version");
      return;
    }
    c.version = hello->version;
    c.deadline = c.version >= wire::kHeartbeatVersion ? Clock::now() + kHeartbeatEvery
                                                      : Clock::time_point::max();
    QueueFrame(c, wire::Hello{c.version, kPeerName});
    c.greeted = true;
    ++counters_.clients_served;
    log::Info("client %llu is %s", static_cast<unsigned long long>(c.id), hello->peer.c_str());
    return;
  }

  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, wire::Hello>) {
          // A second Hello says nothing new.
        } else if constexpr (std::is_same_v<T, wire::SubscribeState>) {
          if (std::find(c.subscriptions.begin(), c.subscriptions.end(), m.path) ==
              c.subscriptions.end()) {
            c.subscriptions.push_back(m.path);
          }
          // The subscriber learns where things stand without waiting for a change.
          wire::StateChanged current{StatesUnder(m.path)};
          if (!current.states.empty()) {
            QueueFrame(c, current);
          }
        } else if constexpr (std::is_same_v<T, wire::UnsubscribeState>) {
          std::erase(c.subscriptions, m.path);
        } else if constexpr (std::is_same_v<T, wire::CommitSnapshot>) {
          c.streaming = m.gaze_point_mode != 0;
          log::Info("client %llu committed '%s'%s", static_cast<unsigned long long>(c.id),
                    m.interactor_id.c_str(), c.streaming ? " with gaze points" : "");
          QueueFrame(c, wire::CommitReply{m.request_id, GZ_OK});
        } else if constexpr (std::is_same_v<T, wire::GetState>) {
          wire::StateReply reply{m.request_id, GZ_OK, StatesUnder(m.path)};
          if (reply.states.empty()) {
            reply.result = GZ_NOT_FOUND;
          }
          QueueFrame(c, reply);
        } else {
          // Only the engine sends the other types.
          Drop(c, "sent a frame only the engine sends");
        }
      },
      message);
}

void Engine::HandleEvent(const Event& e) {
  switch (e.kind) {
    case Event::Kind::State:
      SetState(e.path, e.value, e.timestamp_ms);
      break;
    case Event::Kind::Gaze:
      PublishGaze(e);
      break;
    case Event::Kind::Disconnect:
      log::Info("dropping every client");
      CloseAll();
      break;
    case Event::Kind::Malformed: {
      const std::string frame = MalformedFrame();
      for (auto& c : clients_) {
        if (!c->closed && c->greeted) {
          QueueRaw(*c, frame);
        }
      }
      break;
    }
    case Event::Kind::Wait:
      pending_wait_ = e;
      break;
    case Event::Kind::Finish:
      finish_status_ = e.exit_status;
      break;
  }
}

void Engine::SetState(const std::string& path, std::int32_t value, double timestamp_ms) {
  const auto [it, inserted] = states_.try_emplace(path, value);
  if (!inserted) {
    if (it->second == value) {
      return;
    }
    it->second = value;
  }
  log::Info("%s = %d", path.c_str(), value);
  if (observer_ != nullptr) observer_calls_.push_back({false, path, value, 0, 0, timestamp_ms});
  const wire::StateChanged changed{{wire::StateEntry{path, value}}};
  for (auto& c : clients_) {
    if (c->closed || !c->greeted) {
      continue;
    }
    const bool wanted = std::any_of(c->subscriptions.begin(), c->subscriptions.end(),
                                    [&](const std::string& s) { return Covers(s, path); });
    if (wanted) {
      QueueFrame(*c, changed);
    }
  }
}

void Engine::PublishGaze(const Event& e) {
  ++counters_.points_produced;
  if (observer_ != nullptr) observer_calls_.push_back({true, {}, 0, e.x, e.y, e.timestamp_ms});
  const wire::GazePoint point{e.timestamp_ms, ++sequence_, e.x, e.y};
  std::string frame;
  if (!wire::Encode(point, frame)) {
    return;
  }
  for (auto& c : clients_) {
    if (c->closed || !c->greeted || !c->streaming) {
      continue;
    }
    if (c->Pending() >= kGazeQueueLimit && !e.unshed) {
      ++c->points_dropped;
      ++counters_.points_dropped;
      continue;
    }
    QueueRaw(*c, frame);
    ++counters_.points_sent;
  }
}

void Engine::QueueFrame(Client& c, const wire::Message& message) {
  std::string frame;
  if (!wire::Encode(message, frame)) {
    log::Error("a frame for client %llu broke a wire limit; not sent",
               static_cast<unsigned long long>(c.id));
    return;
  }
  QueueRaw(c, frame);
}

void Engine::QueueRaw(Client& c, const std::string& bytes) {
  c.spoke = true;
  c.out.append(bytes);
  if (c.Pending() > kHardQueueLimit) {
    ++counters_.clients_cut_off;
    log::Error("client %llu stopped reading; cut off", static_cast<unsigned long long>(c.id));
    Drop(c, "fell too far behind");
  }
}

void Engine::Flush(Client& c) {
  while (c.Pending() > 0) {
    const long n = transport::Send(c.handle, c.out.data() + c.out_sent, c.Pending());
    if (n == transport::kWouldBlock) {
      break;
    }
    if (n <= 0) {
      Drop(c, "connection failed");
      return;
    }
    c.out_sent += static_cast<std::size_t>(n);
  }
  if (c.out_sent == c.out.size()) {
    c.out.clear();
    c.out_sent = 0;
  } else if (c.out_sent >= kGazeQueueLimit) {
    c.out.erase(0, c.out_sent);
    c.out_sent = 0;
  }
}

void Engine::Drop(Client& c, const char* why) {
  if (c.closed) {
    return;
  }
  log::Info("client %llu %s; %llu of its points dropped", static_cast<unsigned long long>(c.id),
            why, static_cast<unsigned long long>(c.points_dropped));
  transport::Close(c.handle);
  c.handle = transport::kInvalidHandle;
  c.closed = true;
  c.out.clear();
  c.out_sent = 0;
}

void Engine::CloseAll() {
  for (auto& c : clients_) {
    Drop(*c, "was disconnected");
  }
}

bool Engine::WaitMet() const {
  if (pending_wait_->wait == WaitKind::Commit) {
    return std::any_of(clients_.begin(), clients_.end(),
                       [](const auto& c) { return !c->closed && c->greeted && c->streaming; });
  }
  const auto greeted = std::count_if(clients_.begin(), clients_.end(),
                                     [](const auto& c) { return !c->closed && c->greeted; });
  return greeted >= pending_wait_->count;
}

std::vector<wire::StateEntry> Engine::StatesUnder(const std::string& path) const {
  std::vector<wire::StateEntry> found;
  for (const auto& [p, v] : states_) {
    if (Covers(path, p) && found.size() < wire::kMaxStateEntries) {
      found.push_back({p, v});
    }
  }
  return found;
}

bool Engine::RoomForClient() {
  const auto open =
      std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return !c->closed; });
  if (static_cast<std::size_t>(open) < kMaxClients) {
    at_client_limit_ = false;
    return true;
  }
  if (!at_client_limit_) {
    at_client_limit_ = true;
    log::Error(
        "%llu clients connected, the most served at once; closing new connections until "
        "one leaves",
        static_cast<unsigned long long>(kMaxClients));
  }
  log::Info("a connection beyond the client limit closed");
  return false;
}

void Engine::PauseAccepting(const std::string& error) {
  accept_paused_until_ = Clock::now() + kAcceptPause;
  if (!accept_failing_) {
    accept_failing_ = true;
    log::Error("cannot accept a connection (%s); trying again every %lld ms", error.c_str(),
               static_cast<long long>(kAcceptPause.count()));
  }
}

void Engine::RunTimers() {
  const Clock::time_point now = Clock::now();
  for (auto& c : clients_) {
    if (c->closed || now < c->deadline) {
      continue;
    }
    if (!c->greeted) {
      Drop(*c, "did not say Hello in time");
      continue;
    }
    if (!c->spoke) {
      QueueFrame(*c, wire::Heartbeat{});
    }
    c->spoke = false;
    c->deadline = now + kHeartbeatEvery;
  }
}

int Engine::TimerWaitMs() const {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  if (accept_paused_until_ > now) {
    next = accept_paused_until_;
  }
  for (const auto& c : clients_) {
    if (!c->closed) {
      next = std::min(next, c->deadline);
    }
  }
  if (next == Clock::time_point::max()) {
    return -1;
  }
  // Rounded up, so the loop does not wake just before a deadline and spin.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
}

}  // namespace gazeengine::service
