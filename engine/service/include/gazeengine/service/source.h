#pragma once
// Gaze sources. Each runs on its own thread and speaks to the engine only
// through the Hub; Run returns when the source is done or the hub stops.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "gazeengine/service/hub.h"

namespace gazeengine::service {

class Source {
 public:
  virtual ~Source() = default;
  // On the main thread, before the engine serves anyone: the states that the
  // first client must find, so that it is never told what the source would
  // take back a moment later. Most sources start from the engine's own.
  virtual void Prepare(Hub& hub) { (void)hub; }
  virtual void Run(Hub& hub) = 0;
};

// Fixations, saccades, a user who comes and goes; the same seed gives the
// same points and states, sample for sample.
std::unique_ptr<Source> MakeSyntheticSource(unsigned rate_hz, std::uint64_t seed);

// Reads and checks the whole recording first. On bad input nullptr, and
// `error` says where: "F.csv:17: expected a number in column x".
std::unique_ptr<Source> LoadReplaySource(const std::string& file, std::string* error);

// A script file is read and checked whole first; "-" reads standard input
// live, one step at a time, and a bad line there ends the engine with
// status 2. `error` as for the replay.
std::unique_ptr<Source> LoadScriptSource(const std::string& file, std::string* error);

// The same readers over text already open, `file` naming it in errors. Nothing
// runs until the source's Run; fuzzers and tests check text with these.
std::unique_ptr<Source> ReadReplaySource(std::istream& in, const std::string& file,
                                         std::string* error);
std::unique_ptr<Source> ReadScriptSource(std::istream& in, const std::string& file,
                                         std::string* error);

// Numbered points for measuring a relay: `count` of them paced at `rate_hz`
// (or back to back when `flood`), starting once a client asks for gaze
// points; their send times go to `file` at the end.
std::unique_ptr<Source> MakeBenchSource(unsigned rate_hz, std::uint64_t count, bool flood,
                                        const std::string& file);

// ---- Bridges to real trackers ----
// None of them fails to start: a peer that is not there, goes away or
// restarts is tried again with back-off while the states say nobody is
// tracked or present, and a bad record from it is skipped and counted.

// oga: which point of gaze each record gives (--point).
enum class OgaPoint { Best, Fixation, Left, Right, Average };

// What the bridges take from the command line.
struct BridgeOptions {
  std::string host;        // the peer's host; empty: the bridge's default
  std::uint16_t port = 0;  // the peer's port; 0: the bridge's default
  // The screen the peer's fractions are of (oga, pupil).
  unsigned screen_width = 1920;
  unsigned screen_height = 1080;
  // --screen was given; without it oga asks the tracker for its screen.
  bool screen_given = false;
  // pupil: the surface whose gaze is used; empty: the gaze itself (topic gaze.)
  std::string surface;
  double min_confidence = 0.6;  // pupil: gaze below this is not tracked
  OgaPoint point = OgaPoint::Best;

  bool operator==(const BridgeOptions&) const = default;
};

inline constexpr const char* kOgaDefaultHost = "127.0.0.1";
inline constexpr std::uint16_t kOgaDefaultPort = 4242;

// The Open Gaze API: switches on the best point of gaze and the data stream,
// then turns each REC into a point (BPOGX, BPOGY as fractions of the screen
// from its top left) and status.gazeTracking (BPOGV). A second without a
// record makes status.gazeTracking and userPresence 2 until the next one.
std::unique_ptr<Source> MakeOgaSource(const BridgeOptions& options);

inline constexpr const char* kPupilDefaultHost = "127.0.0.1";
inline constexpr std::uint16_t kPupilDefaultPort = 50020;  // Pupil Remote

// Pupil Core's network API (ZeroMQ and msgpack): its gaze, or the gaze on a
// named surface, above a confidence, as pixels of the screen. A second without
// a datum makes status.gazeTracking and userPresence 2 until the next one. Not
// available on Windows.
std::unique_ptr<Source> MakePupilSource(const BridgeOptions& options);
// False where the build had no ZeroMQ for it, and MakePupilSource gives a
// source that only says so.
bool PupilSourceBuiltIn();

// The desktop's pointer as gaze, sampled at `rate_hz` while the display
// answers (status.gazeTracking 1). A pointer that has not moved for
// `away_after` makes userPresence 2 until it moves. With `monitor`, only the
// pointer on that monitor (counted left to right), in its pixels; off it,
// gaze is not tracked.
inline constexpr std::chrono::milliseconds kMouseAwayAfter{10'000};
std::unique_ptr<Source> MakeMouseSource(unsigned rate_hz, std::chrono::milliseconds away_after,
                                        std::optional<unsigned> monitor = std::nullopt);

// Exit status of the engine when a live script turns out bad.
inline constexpr int kBadInputStatus = 2;

}  // namespace gazeengine::service
