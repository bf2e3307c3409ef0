#pragma once
// The connected page's messages as the engine's states and points.
//
//   gaze X Y   present, tracked, the point (X, Y mapped to the screen)
//   face       present, not tracked
//   noface     not present, not tracked
//   and a page that closes, or says nothing for a second: not present, not
//   tracked.
//
// A page that floods: every message is read, but points are published at
// most one per kMinPointInterval; a point that comes sooner is held, and a
// newer one replaces it, so the newest is always what is published. What was
// replaced is counted, and the count logged at most once a second.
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
// The page sends its status at least every 250 ms; this long without a word
// it is gone or paused.
inline constexpr auto kPageSilence = std::chrono::seconds(1);

class PageFeed {
 public:
  PageFeed(Hub& hub, unsigned screen_width, unsigned screen_height, bool smooth);

  // A page connected at `now`; it must now speak within kPageSilence.
  void Connected(Clock::time_point now);
  // One text message of the page; one it does not know is logged (the
  // first only) and otherwise ignored.
  void Take(std::string_view text, Clock::time_point now);
  // Publishes a held point that is due, applies the silence rule, logs the
  // dropped count.
  void Tick(Clock::time_point now);
  // The page closed, or its connection broke.
  void Gone();
  // When Tick has something to do next (a held point's turn).
  std::optional<Clock::time_point> NextDue() const;

  std::uint64_t dropped() const { return dropped_total_; }

 private:
  void Publish(bridge::Pixels point, Clock::time_point now);
  void Lost();

  Hub& hub_;
  bridge::States states_;
  unsigned width_;
  unsigned height_;
  bool smooth_;
  OneEuroFilter filter_x_;
  OneEuroFilter filter_y_;
  bool connected_ = false;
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
