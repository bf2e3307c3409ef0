#pragma once
// The engine's loop: the listener, the clients, the states and the gaze
// points a source posts through the hub.
//
// Threads: the loop thread (main) runs everything here, except Deliver, which
// the source thread calls through the hub for each gaze point.
// Shared: the clients, their queues, the states and the counters, under
// mutex_. The loop holds it except while it calls the observer and waits in
// Poll; Deliver only tries it, and gives the point back to the hub's queue
// when the loop is busy, when events wait in the queue, or when a streaming
// client still has output queued. So a point sent on the source thread finds every earlier event
// handled and every client's queue empty: it is the next thing on each
// socket, and order is kept without a hand-off. Deliver never closes a
// client: a socket the loop may be polling stays open, and what the socket
// does not take at once (or a failure) is left in the client's queue for the
// loop, which it wakes. States, replies and waits always go through the loop.
// Observers: their calls are queued under mutex_ and made after unlocking,
// one thread at a time (observer_mutex_), in order (see observer.h).
// Never: wait on a client. Every socket is non-blocking; what a client does
// not take stays in its own bounded queue. Never call an observer with
// mutex_ held.

#include <gazeengine/transport.h>
#include <gazeengine/wire.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gazeengine/service/hub.h"
#include "gazeengine/service/observer.h"

namespace gazeengine::service {

// Past this much unsent output a client gets no more gaze points until it
// catches up; the points are dropped and counted.
inline constexpr std::size_t kGazeQueueLimit = 64 * 1024;
// Past this much unsent output (states and replies, which are never dropped)
// the client is cut off.
inline constexpr std::size_t kHardQueueLimit = 1024 * 1024;
// Connections served at once, Hello said or not; one beyond is closed at once.
inline constexpr std::size_t kMaxClients = 64;

struct EngineCounters {
  std::uint64_t clients_served = 0;  // clients that completed the handshake
  std::uint64_t points_produced = 0;
  std::uint64_t points_sent = 0;     // queued to a client, summed over clients
  std::uint64_t points_dropped = 0;  // not queued because a client lagged
  std::uint64_t clients_cut_off = 0;
};

// The engine's lock: a mutex that knows whether the calling thread holds it,
// so a call that must never run under it can be checked.
class EngineMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
};

class Engine final : public DirectSink {
 public:
  explicit Engine(Hub& hub);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Takes over a listening handle; the engine closes it.
  void Adopt(transport::Handle listener);
  // Before Run; it hears every state as it stands at once. The observer must
  // outlive the engine's serving; nullptr: none.
  void SetObserver(EngineObserver* observer);

  // Serves until the source finishes, `stop_requested` turns true (a
  // signal), or the loop fails. The exit status.
  int Run(const std::atomic<bool>& stop_requested);

  // After Run has returned.
  const EngineCounters& counters() const { return counters_; }

  // The source thread's way for a gaze point (DirectSink).
  bool Deliver(const Event& event) override;

 private:
  struct Client;

  // One call owed to the observer.
  struct ObserverCall {
    bool gaze = false;
    std::string path;  // state
    std::int32_t value = 0;
    double x = 0;  // gaze
    double y = 0;
    double timestamp_ms = 0;  // both
  };

  int Serve(std::unique_lock<EngineMutex>& lock, const std::atomic<bool>& stop_requested);
  bool DeliverLocked(const Event& event);
  // Makes the calls owed to the observer, without mutex_. With `wait`, also
  // when another thread is making them; without, such a thread makes ours.
  void CallObserver(bool wait);
  void AcceptAll();
  void ReadFrom(Client& client);
  void HandleFrame(Client& client, const wire::Message& message);
  void HandleEvent(const Event& event);
  void SetState(const std::string& path, std::int32_t value, double timestamp_ms);
  void PublishGaze(const Event& event);
  void QueueFrame(Client& client, const wire::Message& message);
  void QueueRaw(Client& client, const std::string& bytes);
  void Flush(Client& client);
  void Drop(Client& client, const char* why);
  void CloseAll();
  bool WaitMet() const;
  std::vector<wire::StateEntry> StatesUnder(const std::string& path) const;
  bool RoomForClient();
  void PauseAccepting(const std::string& error);
  // Closes connections that are late with their Hello, queues heartbeats.
  void RunTimers();
  // How long Poll may wait for the next of RunTimers' deadlines or the end of
  // an accept pause (-1: none).
  int TimerWaitMs() const;

  Hub& hub_;
  EngineMutex mutex_;
  bool serving_ = false;  // Run is on; Deliver sends nothing before or after
  transport::Handle listener_ = transport::kInvalidHandle;
  std::vector<std::unique_ptr<Client>> clients_;
  std::uint64_t next_client_id_ = 1;
  std::map<std::string, std::int32_t> states_;
  std::uint64_t sequence_ = 0;
  std::optional<Event> pending_wait_;
  std::optional<int> finish_status_;
  Clock::time_point accept_paused_until_{};
  bool accept_failing_ = false;   // since the last accept that succeeded
  bool at_client_limit_ = false;  // since the last client let in
  bool room_reported_ = true;     // what the hub was last told (Hub::SetRoom)
  EngineCounters counters_;
  EngineObserver* observer_ = nullptr;
  std::vector<ObserverCall> observer_calls_;  // under mutex_
  std::mutex observer_mutex_;                 // held while calling the observer
  std::vector<ObserverCall> observer_batch_;  // under observer_mutex_
};

}  // namespace gazeengine::service
