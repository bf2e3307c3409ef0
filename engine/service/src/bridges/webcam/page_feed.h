#pragma once
// The connected page's messages as the engine's states and points.
//
//   gaze X Y      present, tracked, the point (X, Y mapped to the screen)
//   face          present, not tracked
//   noface        not present, not tracked
//   calibrating   a calibration begins: not tracked until it passes
//   validation A P AD PD   the calibration's accuracy and precision, in
//                 pixels and degrees; it passes when AD is at most the
//                 limit (--max-error)
//   hidden        not present, not tracked, until the page says more
//   and a page that closes, or says nothing for a second: not present, not
//   tracked.
//
// No gaze is tracked before a calibration of this connection has passed:
// until then "gaze" and "tracked" mean present only, and their points are
// dropped. An estimator that has not been calibrated, or failed, points
// anywhere, and the client cannot tell such points from measured ones.
//
// A page that floods: every message is read, but points are published at
// most one per kMinPointInterval and state changes at most one per
// kMinStateInterval; a point or a state that comes sooner is held, and a
// newer one replaces it, so the newest is always what is published. Points
// replaced are counted, and the count logged at most once a second.
//
// Threads: the webcam source's thread only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "bridges/bridge.h"
#include "bridges/webcam/one_euro.h"
#include "bridges/webcam/page_message.h"
#include "gazeengine/service/hub.h"

namespace gazeengine::service::webcam {

inline constexpr auto kMinPointInterval = std::chrono::milliseconds(10);
// At most 20 state changes a second reach the client, however fast the page
// flips between face and no face.
inline constexpr auto kMinStateInterval = std::chrono::milliseconds(50);
// The page sends its status at least every 250 ms; this long without a word
// it is gone or paused.
inline constexpr auto kPageSilence = std::chrono::seconds(1);

class PageFeed {
 public:
  // `max_error_deg`: the largest validation accuracy that passes.
  PageFeed(Hub& hub, unsigned screen_width, unsigned screen_height, bool smooth,
           double max_error_deg);

  // A page connected at `now`, not yet calibrated; it must now speak within
  // kPageSilence.
  void Connected(Clock::time_point now);
  // One text message of the page; one it does not know is logged (the
  // first only) and otherwise ignored.
  void Take(std::string_view text, Clock::time_point now);
  // Publishes a held point that is due, applies the silence rule, logs the
  // dropped count.
  void Tick(Clock::time_point now);
  // The page closed, or its connection broke.
  void Gone();
  // When Tick has something to do next (a held state's or point's turn).
  std::optional<Clock::time_point> NextDue() const;

  std::uint64_t dropped() const { return dropped_total_; }

 private:
  struct Wanted {
    bool present = false;
    bool tracked = false;
    bool operator==(const Wanted&) const = default;
  };
  // The state the page's latest message means, told when its turn comes.
  void Want(Wanted wanted, Clock::time_point now);
  void TellWanted(Clock::time_point now);
  void Publish(bridge::Pixels point, Clock::time_point now);
  void DropHeld();
  void TakeValidation(const PageMessage& message, Clock::time_point now);
  // Not present, not tracked, told at once: the page has gone.
  void Lost();

  Hub& hub_;
  bridge::States states_;
  unsigned width_;
  unsigned height_;
  bool smooth_;
  double max_error_deg_;
  OneEuroFilter filter_x_;
  OneEuroFilter filter_y_;
  bool connected_ = false;
  bool calibrated_ = false;
  Wanted wanted_;
  Wanted told_;
  std::optional<Clock::time_point> told_at_;
  Clock::time_point heard_{};
  std::optional<Clock::time_point> published_at_;
  std::optional<bridge::Pixels> held_;
  std::uint64_t dropped_ = 0;  // since the last log line
  std::uint64_t dropped_total_ = 0;
  Clock::time_point dropped_logged_at_{};
  bool unknown_logged_ = false;
  // What the log has said, so that a page repeating itself cannot fill it.
  std::optional<bool> hidden_;
  std::optional<Clock::time_point> validation_logged_at_;
};

}  // namespace gazeengine::service::webcam
