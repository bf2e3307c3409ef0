#pragma once
// The hand-over between a gaze source and the engine's loop.
//
// Threads: the source thread posts events and blocks in SleepUntil and Wait;
// the loop thread takes events, answers waits and stops the source. A signal
// handler may call WakeFromSignal.
// Shared: the event queue, the wait answer and the stop flag, all under
// mutex_. The stop flag is also atomic, so a source may read it without the
// lock (a short sleep does): it only ever turns true, and it is written under
// mutex_, so a wait on changed_ cannot miss it. The wake pair carries one
// byte per batch so the loop need not poll the queue; the stop signal wakes a
// source blocked on standard input.
// A gaze point may skip the queue: the loop's DirectSink (set once, before
// the source starts) writes it to the clients on the source's own thread when
// nothing is queued before it, which saves the wake-up of a second thread per
// point. Everything else, and every point that finds the queue or a client's
// output busy, goes through the queue, so the order of events stays the order
// of posting.
// Never: block the loop on the source; a source that falls behind only
// delays its own events.

#include <gazeengine/stop_wait.h>
#include <gazeengine/transport.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace gazeengine::service {

using Clock = std::chrono::steady_clock;

// Events the loop has not taken yet; a source that gets this far ahead waits.
inline constexpr std::size_t kMaxQueuedEvents = 64 * 1024;
// How far a source that must not be shed may get ahead of the loop: with the
// clients' queues at their limit this keeps them far below the hard limit.
inline constexpr std::size_t kMaxQueuedUnshedEvents = 256;
// A sleep this short is not woken by Stop: the source sees the stop after it.
inline constexpr auto kPlainSleepLimit = std::chrono::milliseconds(20);

enum class WaitKind {
  Commit,   // a connected client has committed a snapshot asking for gaze points
  Clients,  // at least `count` clients have completed the handshake
};

struct Event {
  enum class Kind { State, Gaze, Disconnect, Malformed, Wait, Finish };
  Kind kind = Kind::Gaze;
  std::string path;         // State
  std::int32_t value = 0;   // State
  double x = 0;             // Gaze
  double y = 0;             // Gaze
  double timestamp_ms = 0;  // Gaze: when the source took the point; State: when it came
  bool unshed = false;      // Gaze: queued to every client however far behind
  WaitKind wait = WaitKind::Commit;
  int count = 0;        // Wait (Clients)
  int exit_status = 0;  // Finish
};

// What the loop offers a source for sending a gaze point on the source's
// thread. Deliver either sends the point to every client that wants it, in
// order after every event handled so far, and returns true, or does nothing
// and returns false, and the point is queued as usual. It never blocks.
class DirectSink {
 public:
  virtual bool Deliver(const Event& event) = 0;

 protected:
  ~DirectSink() = default;
};

// Milliseconds on the steady clock, the time base of every gaze point.
double SteadyMilliseconds(Clock::time_point t);

class Hub {
 public:
  Hub() = default;
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  bool Open(std::string* error);

  // ---- Source side ----
  void SetState(const std::string& path, std::int32_t value);
  void Gaze(double x, double y);
  // A point the source has its own time for: when the tracker took it, in
  // SteadyMilliseconds (a time in the past, mapped onto the steady clock).
  void Gaze(double x, double y, double timestamp_ms);
  // For measuring a relay's capacity: waits until every streaming client's
  // queue has room instead of letting the engine shed the point. Real
  // sources never wait on a client.
  void GazeUnshed(double x, double y);
  void DisconnectClients();
  void SendMalformed();
  // Ends the engine with `exit_status` once the events before it are handled.
  void Finish(int exit_status);
  // Blocks until the loop finds the condition met. False when stopping.
  bool Wait(WaitKind kind, int count);
  // Sleeps until `deadline` on the steady clock. False when stopping. A sleep
  // of up to kPlainSleepLimit is not cut short by Stop; a longer one is.
  bool SleepUntil(Clock::time_point deadline);
  bool Stopping() const;
  // Standard input as it arrives, for a source that blocks outside the hub.
  // As transport::ReadInput: the count; 0 at the end of input;
  // transport::kFailed; transport::kStopped once the hub stops.
  long ReadInput(char* buffer, std::size_t size) const {
    return transport::ReadInput(stop_signal_, buffer, size);
  }

  // ---- Loop side ----
  // Set before the source thread starts; nullptr queues every point. The
  // sink must outlive every Gaze and GazeUnshed call.
  void SetDirectSink(DirectSink* sink) { direct_.store(sink, std::memory_order_release); }
  // Whether no event waits to be taken.
  bool Idle() const;
  // Makes the loop look at its clients again without an event.
  void Wake() const;
  transport::Handle WakeHandle() const { return wake_[0]; }
  // Drains the wake bytes, then takes every posted event.
  std::vector<Event> Take();
  // The wait the source is blocked in has been met.
  void AnswerWait();
  // Whether every streaming client's queue is below its shedding limit;
  // GazeUnshed waits while it is not.
  void SetRoom(bool room);
  // Wakes the source from every wait; from here on it should return.
  void Stop();
  // Async-signal-safe: only a send on the wake pair.
  void WakeFromSignal() const;

 private:
  void Post(Event event);
  void PostGaze(double x, double y, double timestamp_ms, bool unshed);

  transport::Handle wake_[2] = {transport::kInvalidHandle, transport::kInvalidHandle};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::uint64_t waits_posted_ = 0;
  std::uint64_t waits_answered_ = 0;
  std::atomic<bool> stopping_{false};
  bool room_ = true;
  transport::StopSignal stop_signal_;
  std::atomic<DirectSink*> direct_{nullptr};
};

}  // namespace gazeengine::service
