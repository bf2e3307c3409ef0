// The Lab Streaming Layer bridge: an inlet of the tracker app's gaze stream.
//
// Each attempt resolves the stream afresh, so a tracker app that restarts,
// whether with its old source id or a new one, is found again; the inlet
// itself never recovers on its own, or a stream with a new id would leave it
// waiting forever.

#include <lsl_cpp.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridges/bridge.h"
#include "bridges/lsl/lsl_source.h"
#include "log.h"

namespace gazeengine::service {
namespace {

// How long one look for the stream lasts before the bridge checks whether
// the engine is stopping; the retry loop's back-off comes on top. liblsl
// asks the known peers (this machine's outlets, each on a port of its own)
// only once its first multicast wave has had half a second: a look shorter
// than that reaches just one outlet of the machine, whichever socket the
// system hands the multicast query on this machine's address, and misses
// every stream of a process with several outlets, such as another engine.
constexpr double kResolveSeconds = 1.5;
// How long after the stream is found the bridge looks again for other
// streams that match as well, which it names in the log.
constexpr auto kTwinLookAfter = std::chrono::seconds(3);
// An app that closes its outlet does not always close the connection: liblsl
// may leave the socket open as the outlet goes, and the inlet then waits on
// it for as long as the app runs. So while the stream is silent the bridge
// asks whether it is still announced; once the announcements have had this
// long to arrive and it is not among them, it has gone.
constexpr auto kAnnouncedWithin = std::chrono::milliseconds(2500);
// liblsl forgets a stream that has not answered for 5 s; a stream missing
// that long is gone, even with no other stream to take its place.
constexpr auto kForgottenAfter = std::chrono::seconds(6);
// How long the stream may take to send its description and first data.
constexpr double kOpenSeconds = 2.0;
// How long one wait for a sample may last before the bridge looks at the
// presence watchdog and at whether the engine is stopping.
constexpr double kWaitSeconds = 0.05;
// Samples the inlet keeps while the engine is busy: seconds at the stream's
// rate (hundreds of samples for an irregular stream). What is older than
// kStaleSeconds is dropped anyway; the rest of the buffer rides out a stall.
constexpr int kBufferSeconds = 5;
// A sample older than this (its stamp, corrected to this machine's clock,
// against now) is not current gaze: after a stall the engine would replay
// seconds of old points as live. Such samples are dropped, the newest kept.
constexpr double kStaleSeconds = 0.25;
// How often a silent stream's announcement is looked for.
constexpr auto kWaitBetweenChecks = std::chrono::milliseconds(500);
// How often the clock offset to the stream's machine is read again.
constexpr auto kCorrectionEvery = std::chrono::seconds(5);

std::string Describe(const lsl::stream_info& info) {
  return "stream '" + info.name() + "' (type " + info.type() + ", host " + info.hostname() +
         ", source id '" + info.source_id() + "')";
}

std::vector<lsl_gaze::ChannelInfo> Channels(const lsl::stream_info& info) {
  std::vector<lsl_gaze::ChannelInfo> channels;
  lsl::stream_info full = info;
  for (lsl::xml_element channel = full.desc().child("channels").child("channel"); !channel.empty();
       channel = channel.next_sibling("channel")) {
    channels.push_back(
        {channel.child_value("label"), channel.child_value("type"), channel.child_value("eye")});
  }
  return channels;
}

// Dropped stale samples, said once per run of them.
class StaleSamples {
 public:
  void Drop(double age_s) {
    ++count_;
    oldest_s_ = std::max(oldest_s_, age_s);
  }
  // A sample is kept: the run of dropped ones, if any, is over.
  void Kept(const std::string& where) {
    if (count_ == 0) return;
    log::Error(
        "lsl: fell behind %s: %llu samples older than %.0f ms dropped (the oldest %.0f ms old); "
        "reading the newest",
        where.c_str(), static_cast<unsigned long long>(count_), kStaleSeconds * 1000,
        oldest_s_ * 1000);
    count_ = 0;
    oldest_s_ = 0;
  }

 private:
  std::uint64_t count_ = 0;
  double oldest_s_ = 0;
};

// The offset from the stream's clock to ours, without waiting; nullopt
// while liblsl has not measured it yet.
std::optional<double> Correction(lsl::stream_inlet& inlet) {
  try {
    return inlet.time_correction(0.0);
  } catch (const lsl::timeout_error&) {
    return std::nullopt;
  }
}

class LslSource final : public bridge::Bridge {
 public:
  LslSource(const LslOptions& options, unsigned width, unsigned height,
            std::chrono::milliseconds away_after)
      : Bridge("lsl"),
        options_(options),
        mapping_{options.units, options.origin, width, height},
        away_after_(away_after),
        wanted_(options.stream.empty() ? "a stream of type " + options.type
                                       : "the stream named " + options.stream) {}

 protected:
  Outcome Attempt(Hub& hub, bridge::States& states, std::string& why) override {
    try {
      return Serve(hub, states, why);
    } catch (const lsl::lost_error&) {
      why = where_ + " went away";
      return Outcome::Served;
    } catch (const std::exception& e) {
      why = where_.empty() ? std::string("cannot resolve: ") + e.what()
                           : "lost " + where_ + ": " + e.what();
      return Outcome::Unreachable;
    }
  }

 private:
  Outcome Serve(Hub& hub, bridge::States& states, std::string& why) {
    where_.clear();
    const char* property = options_.stream.empty() ? "type" : "name";
    const std::string& value = options_.stream.empty() ? options_.type : options_.stream;
    const std::vector<lsl::stream_info> found =
        lsl::resolve_stream(property, value, 1, kResolveSeconds);
    if (found.empty()) {
      why = "no LSL stream found: waiting for " + wanted_;
      return Outcome::Unreachable;
    }
    if (hub.Stopping()) return Outcome::Stopping;
    // The look ends at the first answer; twins answer a moment later and are
    // named once the stream is being read.
    lsl::continuous_resolver announced(property, value);
    const std::string chosen_uid = found.front().uid();
    for (std::size_t i = 1; i < found.size(); ++i) {
      log::Error("lsl: also found %s; reading the first", Describe(found[i]).c_str());
    }
    where_ = Describe(found.front());
    if (found.front().channel_format() == lsl::cf_string) {
      why = where_ + " is refused: its channels are strings, not numbers";
      return Outcome::Unreachable;
    }
    lsl::stream_inlet inlet(found.front(), kBufferSeconds, 0, false);
    const lsl::stream_info full = inlet.info(kOpenSeconds);
    const std::size_t count = static_cast<std::size_t>(full.channel_count());
    const std::vector<lsl_gaze::ChannelInfo> channels = Channels(full);
    std::optional<std::size_t> x;
    std::optional<std::size_t> y;
    const char* chosen_by = "";
    if (const auto typed =
            options_.channels_given ? std::nullopt : lsl_gaze::ScreenChannels(channels);
        typed && typed->x < count && typed->y < count) {
      x = typed->x;
      y = typed->y;
      chosen_by = " (typed ScreenX and ScreenY)";
    } else {
      std::vector<std::string> labels;
      for (const lsl_gaze::ChannelInfo& c : channels) labels.push_back(c.label);
      std::string missing;
      x = lsl_gaze::FindChannel(options_.x, count, labels, missing);
      y = x ? lsl_gaze::FindChannel(options_.y, count, labels, missing) : std::nullopt;
      if (!x || !y) {
        why = where_ + " is refused: it " + missing;
        return Outcome::Unreachable;
      }
    }
    inlet.open_stream(kOpenSeconds);
    // The stream's stamps are on its own machine's clock; liblsl measures
    // the offset to ours in the background. Until it has, a sample counts as
    // taken when it arrives and none is taken for stale.
    std::optional<double> correction = Correction(inlet);
    Up("reading " + where_ + ", channels " + std::to_string(*x) + " and " + std::to_string(*y) +
       chosen_by);

    bridge::PresenceWatchdog watchdog(away_after_);
    StaleSamples stale;
    std::vector<double> sample(count);
    const Clock::time_point opened = Clock::now();
    Clock::time_point corrected_at = opened;
    bool twins_looked = false;
    Clock::time_point checked_at = opened;
    while (!hub.Stopping()) {
      const double stamp = inlet.pull_sample(sample, kWaitSeconds);
      const Clock::time_point now = Clock::now();
      if (stamp != 0.0) {
        const double age = correction ? lsl::local_clock() - (stamp + *correction) : 0.0;
        if (age > kStaleSeconds && inlet.samples_available() > 0) {
          stale.Drop(age);
        } else {
          stale.Kept(where_);
          // A stamp ahead of now (a clock stepped on the stream's machine)
          // is taken as now.
          const double taken_ms =
              SteadyMilliseconds(now) - std::max(0.0, std::min(age, 1e9)) * 1000;
          Take(hub, states, sample[*x], sample[*y], taken_ms);
        }
        watchdog.Seen(now);
      }
      if (!watchdog.Present(now)) {
        states.Lost();
        if (now - opened >= kAnnouncedWithin && now - checked_at >= kWaitBetweenChecks) {
          checked_at = now;
          const std::vector<lsl::stream_info> streams = announced.results();
          const bool listed = std::any_of(streams.begin(), streams.end(),
                                          [&](const auto& s) { return s.uid() == chosen_uid; });
          if (!listed && (!streams.empty() || now - opened >= kForgottenAfter)) {
            why = where_ + " is no longer announced";
            return Outcome::Served;
          }
        }
      }
      if (!correction || now - corrected_at >= kCorrectionEvery) {
        corrected_at = now;
        if (const std::optional<double> measured = Correction(inlet)) correction = measured;
      }
      if (!twins_looked && now - opened >= kTwinLookAfter) {
        twins_looked = true;
        for (const lsl::stream_info& other : announced.results()) {
          if (other.uid() != chosen_uid) {
            log::Error("lsl: also found %s; reading %s", Describe(other).c_str(), where_.c_str());
          }
        }
      }
    }
    return Outcome::Stopping;
  }

  void Take(Hub& hub, bridge::States& states, double x, double y, double taken_ms) {
    const lsl_gaze::Reading reading = lsl_gaze::Read(x, y, mapping_);
    if (reading.kind == lsl_gaze::Reading::Kind::Bad) {
      skipped().Skip("x or y far outside the screen's fractions 0..1");
      return;
    }
    states.Present(true);
    states.Tracked(reading.kind == lsl_gaze::Reading::Kind::Point);
    if (reading.kind == lsl_gaze::Reading::Kind::Point) {
      hub.Gaze(reading.at.x, reading.at.y, taken_ms);
    }
  }

  LslOptions options_;
  lsl_gaze::Mapping mapping_;
  std::chrono::milliseconds away_after_;
  std::string wanted_;
  std::string where_;  // the stream being read, for the log
};

}  // namespace

std::unique_ptr<Source> MakeLslSource(const LslOptions& options, unsigned screen_width,
                                      unsigned screen_height, std::chrono::milliseconds away_after,
                                      std::string& /*error*/) {
  return std::make_unique<LslSource>(options, screen_width, screen_height, away_after);
}

}  // namespace gazeengine::service
