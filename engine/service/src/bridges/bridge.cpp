#include "bridges/bridge.h"

#include <gazeengine/states.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "log.h"
#include "parse.h"

namespace gazeengine::service::bridge {
namespace {

constexpr auto kSkipLogInterval = std::chrono::seconds(10);

bool ParseWhole(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& value) {
  // ParseInteger takes a sign; a port or a screen side is digits only.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         ParseInteger(text, min, max, value);
}

}  // namespace

std::string FormatRemote(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool ParseRemote(std::string_view text, std::string& host, std::uint16_t& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  std::string_view name = text.substr(0, colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  } else if (name.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address needs its brackets, or the port is ambiguous
  }
  std::int64_t number = 0;
  if (name.empty() || !ParseWhole(text.substr(colon + 1), 1, 65535, number)) {
    return false;
  }
  host = name;
  port = static_cast<std::uint16_t>(number);
  return true;
}

bool ParseScreen(std::string_view text, unsigned& width, unsigned& height) {
  const auto by = text.find_first_of("xX");
  if (by == std::string_view::npos) {
    return false;
  }
  std::int64_t w = 0;
  std::int64_t h = 0;
  if (!ParseWhole(text.substr(0, by), 1, kMaxScreenSide, w) ||
      !ParseWhole(text.substr(by + 1), 1, kMaxScreenSide, h)) {
    return false;
  }
  width = static_cast<unsigned>(w);
  height = static_cast<unsigned>(h);
  return true;
}

bool PlausibleFraction(double fraction) {
  return std::isfinite(fraction) && fraction >= -kFractionSlack && fraction <= 1 + kFractionSlack;
}

std::optional<Pixels> ToPixels(double fx, double fy, unsigned width, unsigned height,
                               Origin origin) {
  if (!std::isfinite(fx) || !std::isfinite(fy)) {
    return std::nullopt;
  }
  fx = std::clamp(fx, 0.0, 1.0);
  fy = std::clamp(fy, 0.0, 1.0);
  if (origin == Origin::BottomLeft) {
    fy = 1.0 - fy;
  }
  return Pixels{std::min(fx * width, width - 1.0), std::min(fy * height, height - 1.0)};
}

double PeerClock::ToSteadyMs(double peer_seconds, double arrival_ms) {
  const double peer_ms = peer_seconds * 1000;
  const double offset = arrival_ms - peer_ms;
  if (!known_ || offset - std::min(current_min_, previous_min_) > kJumpMs) {
    known_ = true;
    window_start_ms_ = arrival_ms;
    current_min_ = previous_min_ = offset;
  } else if (arrival_ms - window_start_ms_ >= kWindowMs) {
    window_start_ms_ = arrival_ms;
    previous_min_ = current_min_;
    current_min_ = offset;
  } else {
    current_min_ = std::min(current_min_, offset);
  }
  return peer_ms + std::min(current_min_, previous_min_);
}

bool TrackingFilter::Take(bool good) {
  if (good) {
    bad_ = 0;
    tracked_ = true;
  } else if (tracked_ && ++bad_ >= bad_in_a_row_) {
    tracked_ = false;
  }
  return tracked_;
}

std::chrono::milliseconds Backoff::Next() {
  const auto wait = next_;
  next_ = std::min(next_ * 2, kLimit);
  return wait;
}

void States::Present(bool present) {
  if (present_ != present) {
    present_ = present;
    hub_.SetState(GZ_STATE_USER_PRESENCE,
                  present ? GZ_USER_PRESENCE_PRESENT : GZ_USER_PRESENCE_AWAY);
  }
}

void States::Tracked(bool tracked) {
  if (tracked_ != tracked) {
    tracked_ = tracked;
    hub_.SetState(GZ_STATE_GAZE_TRACKING,
                  tracked ? GZ_GAZE_TRACKING_TRACKED : GZ_GAZE_TRACKING_NOT_TRACKED);
  }
}

void SkippedRecords::Skip(std::string_view why) {
  ++count_;
  const Clock::time_point now = Clock::now();
  if (count_ == 1) {
    log::Error("%s: skipped a bad record (%.*s); later ones are counted", source_.c_str(),
               static_cast<int>(why.size()), why.data());
  } else if (now - logged_at_ < kSkipLogInterval) {
    return;
  } else {
    log::Error("%s: %llu bad records skipped so far (the latest: %.*s)", source_.c_str(),
               static_cast<unsigned long long>(count_), static_cast<int>(why.size()), why.data());
  }
  logged_at_ = now;
}

void SkippedRecords::Summarize() const {
  if (count_ > 0) {
    log::Error("%s: %llu bad records skipped in all", source_.c_str(),
               static_cast<unsigned long long>(count_));
  }
}

void Bridge::Run(Hub& hub) {
  States states(hub);
  states.Lost();  // as Prepare said; the engine passes on changes only
  Backoff backoff;
  for (;;) {
    std::string why;
    const Outcome outcome = Attempt(hub, states, why);
    if (outcome == Outcome::Stopping || hub.Stopping()) {
      break;
    }
    states.Lost();
    if (outcome == Outcome::Served) {
      backoff.Reset();
    }
    const std::chrono::milliseconds wait = backoff.Next();
    // The first wait after a cause is said with it: a peer that was served
    // and went is tried again at once, one never reached ever more slowly,
    // and the log shows which the bridge took it for.
    if (why != last_reported_) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(wait.count()) / 1000);
      log::Error("%s: %s; retrying in %s s", name_.c_str(), why.c_str(), seconds);
      last_reported_ = why;
    }
    if (!Pause(hub, wait)) {
      break;
    }
  }
  skipped_.Summarize();
}

bool Bridge::Pause(Hub& hub, std::chrono::milliseconds wait) {
  return hub.SleepUntil(Clock::now() + wait);
}

void Bridge::Up(const std::string& what) { Report(what); }

void Bridge::Report(const std::string& line) {
  if (line != last_reported_) {
    log::Error("%s: %s", name_.c_str(), line.c_str());
    last_reported_ = line;
  }
}

}  // namespace gazeengine::service::bridge
