#pragma once
// gaze-engine's Open Gaze API server (--oga-server): whatever the source,
// the gaze it serves as a tracker's server on 127.0.0.1, for experiment
// software that already speaks that protocol. See docs/oga-server.md.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gazeengine/service/observer.h"
#include "outlets/oga_server/fixations.h"
#include "outlets/oga_server/protocol.h"

namespace gazeengine::service {

struct Options;

struct OgaServerSettings {
  std::uint16_t port = 0;  // 0: one the system picks
  oga_server::ServerFacts facts;
  oga_server::FixationThresholds fixations;
  // The mouse source: the gaze is the pointer, so CURSOR is the gaze too.
  bool gaze_is_pointer = false;
  // Each USER_DATA value a client sets, as it was given (the LSL outlet's
  // marker stream); empty: none. Called on the server's thread, outside
  // its lock.
  std::function<void(const std::string&)> on_user_data;
};

OgaServerSettings OgaServerSettingsFor(const Options& options);

// What a server has done, for the engine's summary.
struct OgaServerCounters {
  std::uint64_t clients_served = 0;
  std::uint64_t records_sent = 0;
  std::uint64_t clients_cut_off = 0;  // did not read what was sent to them
};

class OgaServer : public EngineObserver {
 public:
  // Listening, its thread running; the engine feeds it as its observer.
  // nullptr with `error` set when the port cannot be had.
  static std::unique_ptr<OgaServer> Start(OgaServerSettings settings, std::string& error);
  virtual std::uint16_t port() const = 0;
  virtual OgaServerCounters counters() const = 0;
};

}  // namespace gazeengine::service
