#pragma once
// gaze-engine's LSL outlet: the gaze it serves, whatever the source, as a
// stream NAME (type Gaze; x and y in pixels and a confidence, 1 while gaze is
// tracked and 0 while not; at a declared rate, a sample at every tick, NaN
// where no point came) and its states as a marker stream NAME-states ("UP",
// "UN", "GT", "GN"), for recorders such as LabRecorder.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gazeengine/service/observer.h"

namespace gazeengine::service {

struct Options;

struct LslOutletSettings {
  std::string name;            // the gaze stream's; the markers' is NAME-states
  std::string source_id;       // the same for the same NAME and endpoint, run after run
  double nominal_rate_hz = 0;  // 0: irregular (a source without a fixed rate)
  unsigned screen_width = 1920;
  unsigned screen_height = 1080;
  std::string source;  // the source's kind (--source), for the description
  // Whether the source stamps each point with its own time for it (its tick,
  // the tracker's stamp), rather than the engine's arrival time.
  bool source_times = false;

  bool operator==(const LslOutletSettings&) const = default;
};

// The outlet of an engine started with `options` on `endpoint`. The endpoint
// is in the source id only as a hash: the id is announced on the network.
LslOutletSettings LslOutletSettingsFor(const Options& options, const std::string& endpoint);

// The states as the relay's client reads them: userPresence 1 is "UP", 3
// (the engine cannot tell) nothing, any other "UN"; status.gazeTracking 1
// is "GT", any other "GN".
class StateMarkers {
 public:
  // The marker a state change makes; nullptr for another state or an unknown
  // presence.
  const char* Apply(const std::string& path, std::int32_t value);
  // What a recorder that has just connected is sent: presence, then gaze.
  std::vector<const char*> Current() const;
  bool GazeTracked() const;

 private:
  const char* presence_ = nullptr;
  const char* tracking_ = nullptr;
};

class LslOutlet : public EngineObserver {
 public:
  // Waits, a short while at most, until every recorder has had what was
  // pushed. The streams stay open: liblsl's sender threads may still be
  // writing as an outlet is destroyed with a recorder connected, which can
  // crash the process, so after this the process ends with std::_Exit and
  // leaves the streams to the system.
  virtual void FlushBeforeExit() = 0;
};

// The outlet's streams, open at once; the engine feeds it as its observer.
// nullptr with `error` set when it cannot be made, as in an engine built
// without LSL.
std::unique_ptr<LslOutlet> MakeLslOutlet(const LslOutletSettings& settings, std::string& error);

// A marker stream NAME-markers (type Markers) for what clients of the engine's
// other outlets mark, such as the Open Gaze API server's USER_DATA.
class MarkerOutlet {
 public:
  virtual ~MarkerOutlet() = default;
  // Any thread; never waits for a recorder.
  virtual void Push(const std::string& marker) = 0;
  // As LslOutlet's: then the process ends with std::_Exit.
  virtual void FlushBeforeExit() = 0;
};
// Open at once; nullptr with `error` set when it cannot be made.
std::unique_ptr<MarkerOutlet> MakeLslMarkerOutlet(const LslOutletSettings& settings,
                                                  std::string& error);

}  // namespace gazeengine::service
