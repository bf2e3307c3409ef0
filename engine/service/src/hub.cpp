#include "gazeengine/service/hub.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <thread>
#include <utility>

namespace gazeengine::service {

double SteadyMilliseconds(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

Hub::~Hub() {
  for (transport::Handle& h : wake_) {
    if (h != transport::kInvalidHandle) {
      transport::Close(h);
      h = transport::kInvalidHandle;
    }
  }
}

bool Hub::Open(std::string* error) {
  if (!transport::CreateWakePair(wake_)) {
    *error = "cannot create the wake pair";
    return false;
  }
  if (!stop_signal_.Open()) {
    *error = "cannot create the stop signal";
    return false;
  }
  return true;
}

void Hub::Post(Event event) {
  bool was_empty = false;
  {
    std::unique_lock lock(mutex_);
    // A source faster than the loop waits here rather than letting the queue
    // grow without end; the loop itself never waits on the source.
    changed_.wait(lock, [&] {
      return stopping_.load() || (event.unshed ? room_ && events_.size() < kMaxQueuedUnshedEvents
                                               : events_.size() < kMaxQueuedEvents);
    });
    was_empty = events_.empty();
    events_.push_back(std::move(event));
  }
  // One byte per batch: the loop takes the whole queue on each wake.
  if (was_empty) {
    const char byte = 1;
    (void)transport::Send(wake_[1], &byte, 1);
  }
}

void Hub::SetState(const std::string& path, std::int32_t value) {
  Event e;
  e.kind = Event::Kind::State;
  e.path = path;
  e.value = value;
  e.timestamp_ms = SteadyMilliseconds(Clock::now());
  Post(std::move(e));
}

void Hub::Gaze(double x, double y) { PostGaze(x, y, SteadyMilliseconds(Clock::now()), false); }

void Hub::Gaze(double x, double y, double timestamp_ms) { PostGaze(x, y, timestamp_ms, false); }

void Hub::GazeUnshed(double x, double y) { PostGaze(x, y, SteadyMilliseconds(Clock::now()), true); }

void Hub::PostGaze(double x, double y, double timestamp_ms, bool unshed) {
  Event e;
  e.kind = Event::Kind::Gaze;
  e.x = x;
  e.y = y;
  e.unshed = unshed;
  e.timestamp_ms = timestamp_ms;
  if (DirectSink* sink = direct_.load(std::memory_order_acquire);
      sink != nullptr && sink->Deliver(e)) {
    return;
  }
  Post(std::move(e));
}

bool Hub::Idle() const {
  const std::lock_guard lock(mutex_);
  return events_.empty();
}

void Hub::Wake() const {
  const char byte = 1;
  (void)transport::Send(wake_[1], &byte, 1);
}

void Hub::DisconnectClients() {
  Event e;
  e.kind = Event::Kind::Disconnect;
  Post(std::move(e));
}

void Hub::SendMalformed() {
  Event e;
  e.kind = Event::Kind::Malformed;
  Post(std::move(e));
}

void Hub::Finish(int exit_status) {
  Event e;
  e.kind = Event::Kind::Finish;
  e.exit_status = exit_status;
  Post(std::move(e));
}

bool Hub::Wait(WaitKind kind, int count) {
  std::uint64_t ticket = 0;
  {
    const std::lock_guard lock(mutex_);
    ticket = ++waits_posted_;
  }
  Event e;
  e.kind = Event::Kind::Wait;
  e.wait = kind;
  e.count = count;
  Post(std::move(e));
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_.load() || waits_answered_ >= ticket; });
  return !stopping_.load();
}

bool Hub::SleepUntil(Clock::time_point deadline) {
  // A paced source sleeps once a point. A timed wait on the condition
  // variable costs two system calls per wake-up, the wait and a futex wake on
  // unlocking the mutex (glibc takes it back marked contended, waiter or
  // not); a plain sleep costs one. So a short sleep sleeps plainly and looks
  // at the stop flag after it, and Stop is seen at most kPlainSleepLimit
  // late; a long one stays interruptible.
  if (deadline - Clock::now() <= kPlainSleepLimit) {
    if (stopping_.load(std::memory_order_acquire)) {
      return false;
    }
    std::this_thread::sleep_until(deadline);
    return !stopping_.load(std::memory_order_acquire);
  }
  std::unique_lock lock(mutex_);
  // wait_until on the steady clock sleeps to an absolute deadline, so a
  // source that computes each deadline from its start does not drift.
  changed_.wait_until(lock, deadline, [&] { return stopping_.load(); });
  return !stopping_.load();
}

bool Hub::Stopping() const { return stopping_.load(std::memory_order_acquire); }

std::vector<Event> Hub::Take() {
  std::array<char, 256> sink{};
  while (transport::Receive(wake_[0], sink.data(), sink.size()) > 0) {
  }
  std::vector<Event> taken;
  bool was_full = false;
  {
    const std::lock_guard lock(mutex_);
    was_full = events_.size() >= kMaxQueuedUnshedEvents;
    taken.swap(events_);
  }
  if (was_full) {
    changed_.notify_all();
  }
  return taken;
}

void Hub::AnswerWait() {
  {
    const std::lock_guard lock(mutex_);
    ++waits_answered_;
  }
  changed_.notify_all();
}

void Hub::SetRoom(bool room) {
  {
    const std::lock_guard lock(mutex_);
    room_ = room;
  }
  if (room) {
    changed_.notify_all();
  }
}

void Hub::Stop() {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_.load(std::memory_order_relaxed)) {
      return;
    }
    stopping_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
  stop_signal_.Raise();
}

void Hub::WakeFromSignal() const {
  const int saved = errno;
  const char byte = 2;
  (void)transport::Send(wake_[1], &byte, 1);
  errno = saved;
}

}  // namespace gazeengine::service
