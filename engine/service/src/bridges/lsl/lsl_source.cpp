// The Lab Streaming Layer bridge: an inlet of the tracker app's gaze stream.
//
// Each attempt resolves the stream afresh, so a tracker app that restarts,
// whether with its old source id or a new one, is found again; the inlet
// itself never recovers on its own, or a stream with a new id would leave it
// waiting forever.

#include <lsl_cpp.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bridges/bridge.h"
#include "bridges/lsl/lsl_source.h"
#include "log.h"

namespace gazeengine::service {
namespace {

// How long one look for the stream lasts before the bridge checks whether
// the engine is stopping; the retry loop's back-off comes on top.
constexpr double kResolveSeconds = 0.5;
// How long the stream may take to send its description and first data.
constexpr double kOpenSeconds = 2.0;
// How long one wait for a sample may last before the bridge looks at the
// presence watchdog and at whether the engine is stopping.
constexpr double kWaitSeconds = 0.05;
// Samples the inlet keeps while the engine is busy: seconds at the stream's
// rate (hundreds of samples for an irregular stream).
constexpr int kBufferSeconds = 5;

std::string Describe(const lsl::stream_info& info) {
  return "stream '" + info.name() + "' (type " + info.type() + ", " + info.hostname() + ")";
}

std::vector<std::string> Labels(const lsl::stream_info& info) {
  std::vector<std::string> labels;
  lsl::stream_info full = info;
  for (lsl::xml_element channel = full.desc().child("channels").child("channel"); !channel.empty();
       channel = channel.next_sibling("channel")) {
    labels.emplace_back(channel.child_value("label"));
  }
  return labels;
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
    const std::vector<lsl::stream_info> found =
        options_.stream.empty() ? lsl::resolve_stream("type", options_.type, 1, kResolveSeconds)
                                : lsl::resolve_stream("name", options_.stream, 1, kResolveSeconds);
    if (found.empty()) {
      why = "no LSL stream found: waiting for " + wanted_;
      return Outcome::Unreachable;
    }
    if (hub.Stopping()) return Outcome::Stopping;
    for (std::size_t i = 1; i < found.size(); ++i) {
      log::Error("lsl: also found %s (%s); using the first", Describe(found[i]).c_str(),
                 found[i].source_id().c_str());
    }
    where_ = Describe(found.front());
    if (found.front().channel_format() == lsl::cf_string) {
      why = where_ + " is refused: its channels are strings, not numbers";
      return Outcome::Unreachable;
    }
    lsl::stream_inlet inlet(found.front(), kBufferSeconds, 0, false);
    const lsl::stream_info full = inlet.info(kOpenSeconds);
    const std::size_t count = static_cast<std::size_t>(full.channel_count());
    const std::vector<std::string> labels = Labels(full);
    std::string missing;
    const auto x = lsl_gaze::FindChannel(options_.x, count, labels, missing);
    const auto y = x ? lsl_gaze::FindChannel(options_.y, count, labels, missing) : std::nullopt;
    if (!x || !y) {
      why = where_ + " is refused: it " + missing;
      return Outcome::Unreachable;
    }
    inlet.open_stream(kOpenSeconds);
    Up("reading " + where_ + ", channels " + std::to_string(*x) + " and " + std::to_string(*y));

    bridge::PresenceWatchdog watchdog(away_after_);
    std::vector<double> sample(count);
    while (!hub.Stopping()) {
      const double stamp = inlet.pull_sample(sample, kWaitSeconds);
      const Clock::time_point now = Clock::now();
      if (stamp != 0.0) {
        Take(hub, states, sample[*x], sample[*y]);
        watchdog.Seen(now);
      }
      if (!watchdog.Present(now)) states.Lost();
    }
    return Outcome::Stopping;
  }

  void Take(Hub& hub, bridge::States& states, double x, double y) {
    const lsl_gaze::Reading reading = lsl_gaze::Read(x, y, mapping_);
    if (reading.kind == lsl_gaze::Reading::Kind::Bad) {
      skipped().Skip("x or y far outside the screen's fractions 0..1");
      return;
    }
    states.Present(true);
    states.Tracked(reading.kind == lsl_gaze::Reading::Kind::Point);
    if (reading.kind == lsl_gaze::Reading::Kind::Point) hub.Gaze(reading.at.x, reading.at.y);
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
