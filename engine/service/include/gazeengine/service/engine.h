#pragma once
// The engine's loop: the listener, the clients, the states and the gaze
// points a source posts through the hub.
//
// Threads: everything here runs on the loop thread (main). The source talks
// to it only through the Hub.
// Never: wait on a client. Every socket is non-blocking; what a client does
// not take stays in its own bounded queue.

#include <gazeengine/transport.h>
#include <gazeengine/wire.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gazeengine/service/hub.h"

namespace gazeengine::service {

// Past this much unsent output a client gets no more gaze points until it
// catches up; the points are dropped and counted.
inline constexpr std::size_t kGazeQueueLimit = 64 * 1024;
// Past this much unsent output (states and replies, which are never dropped)
// the client is cut off.
inline constexpr std::size_t kHardQueueLimit = 1024 * 1024;

struct EngineCounters {
  std::uint64_t clients_served = 0;  // clients that completed the handshake
  std::uint64_t points_produced = 0;
  std::uint64_t points_sent = 0;     // queued to a client, summed over clients
  std::uint64_t points_dropped = 0;  // not queued because a client lagged
  std::uint64_t clients_cut_off = 0;
};

class Engine {
 public:
  explicit Engine(Hub& hub);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Takes over a listening handle; the engine closes it.
  void Adopt(transport::Handle listener);

  // Serves until the source finishes, `stop_requested` turns true (a
  // signal), or the loop fails. The exit status.
  int Run(const std::atomic<bool>& stop_requested);

  const EngineCounters& counters() const { return counters_; }

 private:
  struct Client;

  void AcceptAll();
  void ReadFrom(Client& client);
  void HandleFrame(Client& client, const wire::Message& message);
  void HandleEvent(const Event& event);
  void SetState(const std::string& path, std::int32_t value);
  void PublishGaze(const Event& event);
  void QueueFrame(Client& client, const wire::Message& message);
  void QueueRaw(Client& client, const std::string& bytes);
  void Flush(Client& client);
  void Drop(Client& client, const char* why);
  void CloseAll();
  bool WaitMet() const;
  std::vector<wire::StateEntry> StatesUnder(const std::string& path) const;

  Hub& hub_;
  transport::Handle listener_ = transport::kInvalidHandle;
  std::vector<std::unique_ptr<Client>> clients_;
  std::uint64_t next_client_id_ = 1;
  std::map<std::string, std::int32_t> states_;
  std::uint64_t sequence_ = 0;
  std::optional<Event> pending_wait_;
  std::optional<int> finish_status_;
  bool room_reported_ = true;  // what the hub was last told (Hub::SetRoom)
  EngineCounters counters_;
};

}  // namespace gazeengine::service
