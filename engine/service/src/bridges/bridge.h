#pragma once
// What the bridges to gaze from outside the engine (oga, pupil, mouse, lsl,
// webcam) share: the retry loop with its back-off (for the bridges that reach
// out to a peer; webcam serves a page instead), the states they report, the
// presence watchdog and the tracking filter, the mapping from fractions of
// the screen to pixels, and the count of records they had to skip.
//
// Threads: everything here lives on the source thread of one bridge; the
// command line also uses ParseRemote, ParseScreen and Origin, which keep no
// state.
// Never: end the engine because a peer went away or sent rubbish. A peer is
// outside input: a bad record is skipped and counted, a lost peer retried.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gazeengine/service/hub.h"
#include "gazeengine/service/source.h"

namespace gazeengine::service::bridge {

// "HOST:PORT" (or "[V6ADDRESS]:PORT"), PORT 1..65535, HOST not empty. False
// when the text is not one.
bool ParseRemote(std::string_view text, std::string& host, std::uint16_t& port);
// The other way round: "HOST:PORT", with an IPv6 address in brackets.
std::string FormatRemote(const std::string& host, std::uint16_t port);
// "WxH" (or "WXH"), each a whole number of pixels from 1 to kMaxScreenSide.
inline constexpr unsigned kMaxScreenSide = 100'000;
bool ParseScreen(std::string_view text, unsigned& width, unsigned& height);

// ---- Fractions of the screen to pixels ----

// Trackers report gaze a little beyond the screen's edges (the user looks at
// the bezel, or calibration is slightly off). Up to this far outside 0..1 a
// fraction is kept and clamped to the edge, so a fixation near an edge does
// not flicker in and out; further out it is no gaze at all, and the record
// is bad.
inline constexpr double kFractionSlack = 0.5;
bool PlausibleFraction(double fraction);

enum class Origin { TopLeft, BottomLeft };
struct Pixels {
  double x = 0;
  double y = 0;
};
// The point at fractions (`fx`, `fy`) of a `width` x `height` screen:
// x = fx * width, y = fy * height from the top left (a bottom-left origin is
// flipped first), each fraction clamped to 0..1 and each pixel to the last
// one (width - 1, height - 1): a client places a cursor with it, and pixel
// `width` is off the screen. Exact doubles, no rounding: the relay rounds
// when it prints. nullopt when a fraction is not finite.
std::optional<Pixels> ToPixels(double fx, double fy, unsigned width, unsigned height,
                               Origin origin = Origin::TopLeft);

// ---- Timing ----

// The wait before the next attempt to reach a peer: 0.1 s, doubling to 2 s.
class Backoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kLimit{2000};
  std::chrono::milliseconds Next();
  void Reset() { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

// A peer's own clock for its datums, mapped onto the steady clock: each
// datum's peer time plus the smallest arrival-minus-peer-time of the last
// kWindow or so, the offset of the datum that came through fastest. Network
// and scheduling delays then no longer show in the times, and a peer clock
// that runs a little fast or slow is followed within a window. A datum that
// seems more than kJump late (the peer's clock went back, or it restarted)
// starts the mapping again. The mapped time is never after the arrival.
class PeerClock {
 public:
  static constexpr double kWindowMs = 10'000;
  static constexpr double kJumpMs = 1'000;
  // The time, in SteadyMilliseconds, of a datum stamped `peer_seconds` that
  // arrived at `arrival_ms`.
  double ToSteadyMs(double peer_seconds, double arrival_ms);
  // A new connection: the peer's clock may have started again.
  void Reset() { known_ = false; }

 private:
  bool known_ = false;
  double window_start_ms_ = 0;
  double current_min_ = 0;   // the smallest offset since window_start_ms_
  double previous_min_ = 0;  // the smallest in the window before
};

// The user counts as away once nothing has shown them for `away_after`.
class PresenceWatchdog {
 public:
  explicit PresenceWatchdog(Clock::duration away_after) : away_after_(away_after) {}
  void Seen(Clock::time_point now) {
    last_seen_ = now;
    seen_ = true;
  }
  // Forgets the user: away until seen again.
  void Forget() { seen_ = false; }
  bool Present(Clock::time_point now) const { return seen_ && now - last_seen_ < away_after_; }

 private:
  Clock::duration away_after_;
  Clock::time_point last_seen_{};
  bool seen_ = false;
};

// Whether gaze is tracked, from a run of datums each good or bad. A tracker
// that sees one eye poorly, or gaze at a surface's edge, gives good and bad
// datums interleaved; passing each on would flicker tracked / not tracked
// many times a second. So: tracked again at the first good datum, not
// tracked only after `bad_in_a_row` bad ones with no good one between.
class TrackingFilter {
 public:
  explicit TrackingFilter(unsigned bad_in_a_row) : bad_in_a_row_(bad_in_a_row) {}
  // The tracking state after one more datum.
  bool Take(bool good);
  // After silence or a lost peer: not tracked until the next good datum.
  void Forget() {
    tracked_ = false;
    bad_ = 0;
  }

 private:
  unsigned bad_in_a_row_;
  unsigned bad_ = 0;
  bool tracked_ = false;
};

// ---- What the engine is told ----

// userPresence and status.gazeTracking as a bridge sees them, each sent to
// the hub only when it changes.
class States {
 public:
  explicit States(Hub& hub) : hub_(hub) {}
  void Present(bool present);
  void Tracked(bool tracked);
  // No peer: nothing tracked, nobody seen.
  void Lost() {
    Tracked(false);
    Present(false);
  }

 private:
  Hub& hub_;
  std::optional<bool> present_;
  std::optional<bool> tracked_;
};

// Counts the records a bridge skipped. The first is logged with its reason,
// then the count at most every 10 s while it grows; Summarize logs the total.
class SkippedRecords {
 public:
  explicit SkippedRecords(std::string source) : source_(std::move(source)) {}

  void Skip(std::string_view why);
  void Summarize() const;
  std::uint64_t count() const { return count_; }

 private:
  std::string source_;
  std::uint64_t count_ = 0;
  Clock::time_point logged_at_{};
};

// ---- The retry loop ----

// A bridge: reaches its peer, serves it until it goes, and tries again with
// back-off for as long as the engine runs. What happens to the peer is logged
// once per change ("connected to ...", "cannot connect to ...: Connection
// refused; retrying in 0.1 s", with the first wait it chose), never once per
// attempt; the skipped records' total is logged
// when the engine ends.
class Bridge : public Source {
 public:
  explicit Bridge(std::string name) : name_(name), skipped_(std::move(name)) {}
  // Until the peer answers, nobody is there to track.
  void Prepare(Hub& hub) final { States(hub).Lost(); }
  void Run(Hub& hub) final;

 protected:
  enum class Outcome {
    Unreachable,  // it never answered: back off further
    Served,       // it answered, then went: back off from the start again
    Stopping,     // the engine is ending
  };
  // One attempt: reach the peer and serve it until it goes or the hub stops.
  // `why` says what went wrong, for the log.
  virtual Outcome Attempt(Hub& hub, States& states, std::string& why) = 0;

  // Between attempts: waits `wait`, false when the engine is stopping. Only
  // a test's bridge, which counts the waits, has another.
  virtual bool Pause(Hub& hub, std::chrono::milliseconds wait);

  // For Attempt: the peer answers; `what` is logged if it is news.
  void Up(const std::string& what);
  SkippedRecords& skipped() { return skipped_; }
  const std::string& name() const { return name_; }

 private:
  void Report(const std::string& line);

  std::string name_;
  SkippedRecords skipped_;
  std::string last_reported_;  // the last line Up said, or the last cause of a retry
};

}  // namespace gazeengine::service::bridge
