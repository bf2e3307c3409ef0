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

PageFeed::PageFeed(Hub& hub, unsigned screen_width, unsigned screen_height, bool smooth,
                   double max_error_deg)
    : hub_(hub),
      states_(hub),
      width_(screen_width),
      height_(screen_height),
      smooth_(smooth),
      max_error_deg_(max_error_deg) {
  states_.Lost();
}

void PageFeed::Connected(Clock::time_point now) {
  connected_ = true;
  calibrated_ = false;
  hidden_.reset();
  validation_logged_at_.reset();  // each connection's calibration is news
  heard_ = now;
}

void PageFeed::Take(std::string_view text, Clock::time_point now) {
  heard_ = now;
  const PageMessage message = ParsePageMessage(text);
  using Kind = PageMessage::Kind;
  switch (message.kind) {
    case Kind::Gaze: {
      Want({true, calibrated_}, now);
      if (!calibrated_) return;
      const auto pixels = bridge::ToPixels(message.x, message.y, width_, height_);
      if (!pixels) return;  // the parser passes only finite numbers
      if (!told_.tracked || (published_at_ && now - *published_at_ < kMinPointInterval)) {
        // Its turn comes after the state's, or after the last point's.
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
      Want({true, calibrated_}, now);
      return;
    case Kind::Face:
      Want({true, false}, now);
      return;
    case Kind::NoFace:
      Want({false, false}, now);
      return;
    case Kind::Calibrating:
      if (calibrated_) log::Error("webcam: recalibrating; no points until it passes");
      calibrated_ = false;
      Want({wanted_.present, false}, now);
      return;
    case Kind::Validation:
      TakeValidation(message, now);
      return;
    case Kind::Hidden:
    case Kind::Visible:
      if (hidden_ != (message.kind == Kind::Hidden)) {
        hidden_ = message.kind == Kind::Hidden;
        log::Error(*hidden_ ? "webcam: the page is hidden" : "webcam: the page is visible again");
      }
      // A hidden page's estimator stops: nobody is seen until it says more.
      if (*hidden_) Want({false, false}, now);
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

void PageFeed::TakeValidation(const PageMessage& message, Clock::time_point now) {
  const bool passed = message.accuracy_deg <= max_error_deg_;
  // A validation takes seconds; more than one a second is a page gone
  // wrong, and the log is not for it to fill.
  if (!validation_logged_at_ || now - *validation_logged_at_ >= kValidationLogInterval) {
    validation_logged_at_ = now;
    log::Error(
        "webcam: validation: accuracy %.0f px (%.1f deg), precision %.0f px (%.1f deg); %s "
        "(the limit is %.1f deg)",
        std::round(message.accuracy_px), message.accuracy_deg, std::round(message.precision_px),
        message.precision_deg,
        passed ? "passed, points go to the client" : "failed, no points until a calibration passes",
        max_error_deg_);
  }
  calibrated_ = passed;
  Want({wanted_.present, wanted_.tracked && passed}, now);
}

void PageFeed::Want(Wanted wanted, Clock::time_point now) {
  if (!wanted.tracked) DropHeld();
  wanted_ = wanted;
  TellWanted(now);
}

void PageFeed::TellWanted(Clock::time_point now) {
  if (wanted_ == told_ || (told_at_ && now - *told_at_ < kMinStateInterval)) return;
  // Losing comes in the contract's order (gaze first), finding the other way.
  if (!wanted_.tracked) states_.Tracked(false);
  states_.Present(wanted_.present);
  if (wanted_.tracked) states_.Tracked(true);
  if (!wanted_.tracked || !wanted_.present) {
    filter_x_.Reset();
    filter_y_.Reset();
  }
  told_ = wanted_;
  told_at_ = now;
}

void PageFeed::Tick(Clock::time_point now) {
  TellWanted(now);
  if (held_ && told_.tracked && (!published_at_ || now - *published_at_ >= kMinPointInterval)) {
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
  calibrated_ = false;
  Lost();
}

std::optional<Clock::time_point> PageFeed::NextDue() const {
  std::optional<Clock::time_point> due;
  if (wanted_ != told_ && told_at_) due = *told_at_ + kMinStateInterval;
  if (held_ && told_.tracked && published_at_) {
    const auto point_due = *published_at_ + kMinPointInterval;
    if (!due || point_due < *due) due = point_due;
  }
  return due;
}

void PageFeed::Publish(bridge::Pixels point, Clock::time_point now) {
  published_at_ = now;
  if (smooth_) {
    point.x = filter_x_.Filter(point.x, Seconds(now));
    point.y = filter_y_.Filter(point.y, Seconds(now));
  }
  hub_.Gaze(point.x, point.y);
}

void PageFeed::DropHeld() {
  // A point held from before would now come after "not tracked".
  if (held_) {
    ++dropped_;
    ++dropped_total_;
    held_.reset();
  }
}

void PageFeed::Lost() {
  DropHeld();
  wanted_ = told_ = Wanted{};
  states_.Lost();
  filter_x_.Reset();
  filter_y_.Reset();
}

}  // namespace gazeengine::service::webcam
