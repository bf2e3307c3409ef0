#include "bridges/webcam/page_feed.h"

#include <cmath>

#include "log.h"

namespace gazeengine::service::webcam {
namespace {

constexpr auto kDroppedLogInterval = std::chrono::seconds(1);
constexpr auto kValidationLogInterval = std::chrono::seconds(1);

double Seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

PageFeed::PageFeed(Hub& hub, unsigned screen_width, unsigned screen_height, bool smooth)
    : hub_(hub), states_(hub), width_(screen_width), height_(screen_height), smooth_(smooth) {
  states_.Lost();
}

void PageFeed::Connected(Clock::time_point now) {
  connected_ = true;
  hidden_.reset();
  heard_ = now;
}

void PageFeed::Take(std::string_view text, Clock::time_point now) {
  heard_ = now;
  const PageMessage message = ParsePageMessage(text);
  using Kind = PageMessage::Kind;
  switch (message.kind) {
    case Kind::Gaze: {
      states_.Present(true);
      states_.Tracked(true);
      const auto pixels = bridge::ToPixels(message.x, message.y, width_, height_);
      if (!pixels) return;  // the parser passes only finite numbers
      if (published_at_ && now - *published_at_ < kMinPointInterval) {
        if (held_) {
          ++dropped_;
          ++dropped_total_;
        }
        held_ = *pixels;
      } else {
        Publish(*pixels, now);
      }
      return;
    }
    case Kind::Tracked:
      // The page's status between predictions: repeating the last point
      // instead would hand the client a gaze sample nobody measured.
      states_.Present(true);
      states_.Tracked(true);
      return;
    case Kind::Face:
      // A point held from before would now come after "not tracked".
      if (held_) {
        ++dropped_;
        ++dropped_total_;
        held_.reset();
      }
      states_.Present(true);
      states_.Tracked(false);
      filter_x_.Reset();
      filter_y_.Reset();
      return;
    case Kind::NoFace:
      Lost();
      return;
    case Kind::Validation:
      // A validation takes seconds; more than one a second is a page gone
      // wrong, and the log is not for it to fill.
      if (!validation_logged_at_ || now - *validation_logged_at_ >= kValidationLogInterval) {
        validation_logged_at_ = now;
        log::Error("webcam: validation error %.0f px", std::round(message.pixels));
      }
      return;
    case Kind::Hidden:
    case Kind::Visible:
      if (hidden_ != (message.kind == Kind::Hidden)) {
        hidden_ = message.kind == Kind::Hidden;
        log::Error(*hidden_ ? "webcam: the page is hidden" : "webcam: the page is visible again");
      }
      return;
    case Kind::Unknown:
      if (!unknown_logged_) {
        unknown_logged_ = true;
        log::Error(
            "webcam: ignored a message the engine does not know ('%s'); later ones are "
            "ignored without a word",
            Printable(text).c_str());
      }
      return;
  }
}

void PageFeed::Tick(Clock::time_point now) {
  if (held_ && published_at_ && now - *published_at_ >= kMinPointInterval) {
    const bridge::Pixels point = *held_;
    held_.reset();
    Publish(point, now);
  }
  if (connected_ && now - heard_ >= kPageSilence) {
    Lost();
    heard_ = now;  // said once per silence, not every tick
  }
  if (dropped_ > 0 && now - dropped_logged_at_ >= kDroppedLogInterval) {
    log::Error(
        "webcam: the page sends points faster than one per %lld ms; %llu dropped since the last "
        "report (the newest is always kept)",
        static_cast<long long>(kMinPointInterval.count()),
        static_cast<unsigned long long>(dropped_));
    dropped_ = 0;
    dropped_logged_at_ = now;
  }
}

void PageFeed::Gone() {
  connected_ = false;
  Lost();
}

std::optional<Clock::time_point> PageFeed::NextDue() const {
  if (held_ && published_at_) return *published_at_ + kMinPointInterval;
  return std::nullopt;
}

void PageFeed::Publish(bridge::Pixels point, Clock::time_point now) {
  published_at_ = now;
  if (smooth_) {
    point.x = filter_x_.Filter(point.x, Seconds(now));
    point.y = filter_y_.Filter(point.y, Seconds(now));
  }
  hub_.Gaze(point.x, point.y);
}

void PageFeed::Lost() {
  if (held_) {
    ++dropped_;
    ++dropped_total_;
    held_.reset();
  }
  states_.Lost();
  filter_x_.Reset();
  filter_y_.Reset();
}

}  // namespace gazeengine::service::webcam
