// The LSL outlet over liblsl.
//
// Threads: the engine's calls (OnState, OnGaze; one at a time, see
// observer.h) and the outlet's own watcher, which re-sends the current states
// whenever the marker stream goes from no recorder to one.
// Shared: the markers and the marker stream under mutex_, which the gaze
// path never takes: it reads whether gaze is tracked from an atomic, and
// push_sample only copies the sample into each recorder's queue, so a slow
// or absent recorder never holds up the engine.
// Never: wait for a recorder on the engine's calls.

#include <lsl_cpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gazeengine/service/hub.h"
#include "log.h"
#include "outlets/lsl_outlet.h"

namespace gazeengine::service {
namespace {

// How soon a recorder that connects gets the current states.
constexpr auto kWatchEvery = std::chrono::milliseconds(50);

lsl::stream_info GazeInfo(const LslOutletSettings& s) {
  lsl::stream_info info(s.name, "Gaze", 2, s.nominal_rate_hz, lsl::cf_float32, s.source_id);
  lsl::xml_element channels = info.desc().append_child("channels");
  for (const char* label : {"x", "y"}) {
    lsl::xml_element channel = channels.append_child("channel");
    channel.append_child_value("label", label);
    channel.append_child_value("unit", "pixels");
    channel.append_child_value("type", "Screen");
  }
  lsl::xml_element screen = info.desc().append_child("screen");
  screen.append_child_value("width", std::to_string(s.screen_width));
  screen.append_child_value("height", std::to_string(s.screen_height));
  screen.append_child_value("origin", "top-left");
  info.desc().append_child("acquisition").append_child_value("software", "gaze-engine");
  return info;
}

lsl::stream_info MarkerInfo(const LslOutletSettings& s) {
  lsl::stream_info info(s.name + "-states", "Markers", 1, lsl::IRREGULAR_RATE, lsl::cf_string,
                        s.source_id + ":states");
  info.desc().append_child("channels").append_child("channel").append_child_value("label", "state");
  return info;
}

class LslOutlet final : public EngineObserver {
 public:
  explicit LslOutlet(const LslOutletSettings& settings)
      : gaze_(GazeInfo(settings)),
        markers_(MarkerInfo(settings)),
        // Both clocks are monotonic and tick alike; only their zero differs.
        clock_offset_s_(lsl::local_clock() - SteadyMilliseconds(Clock::now()) / 1000.0) {
    watcher_ = std::thread([this] { WatchRecorders(); });
  }

  ~LslOutlet() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    watcher_.join();
  }

  void OnState(const std::string& path, std::int32_t value) override {
    const std::lock_guard lock(mutex_);
    const char* marker = states_.Apply(path, value);
    tracked_.store(states_.GazeTracked(), std::memory_order_relaxed);
    if (marker != nullptr) Push(marker);
  }

  void OnGaze(double x, double y, double timestamp_ms) override {
    constexpr float kNotTracked = std::numeric_limits<float>::quiet_NaN();
    const bool tracked = tracked_.load(std::memory_order_relaxed);
    const float sample[2] = {tracked ? static_cast<float>(x) : kNotTracked,
                             tracked ? static_cast<float>(y) : kNotTracked};
    try {
      gaze_.push_sample(sample, timestamp_ms / 1000.0 + clock_offset_s_);
    } catch (const std::exception& e) {
      log::Error("lsl outlet: a gaze sample was not sent (%s)", e.what());
    }
  }

 private:
  // With mutex_ held.
  void Push(const char* marker) {
    try {
      const std::string text = marker;
      markers_.push_sample(&text, lsl::local_clock());
    } catch (const std::exception& e) {
      log::Error("lsl outlet: a state was not sent (%s)", e.what());
    }
  }

  // liblsl tells a new recorder nothing sent before it came, and has no word
  // for one arriving; a first recorder shows as have_consumers turning true.
  // One that joins another already reading gets the changes from then on,
  // and liblsl notices a recorder that has gone only when a marker or two
  // fail to reach it.
  void WatchRecorders() {
    bool had_recorder = false;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      const bool has_recorder = markers_.have_consumers();
      if (has_recorder && !had_recorder) {
        log::Info("lsl outlet: a recorder connected; sending the current states");
        for (const char* marker : states_.Current()) Push(marker);
      } else if (had_recorder && !has_recorder) {
        log::Info("lsl outlet: no recorder connected");
      }
      had_recorder = has_recorder;
      stop_.wait_for(lock, kWatchEvery, [this] { return stopping_; });
    }
  }

  lsl::stream_outlet gaze_;
  lsl::stream_outlet markers_;
  const double clock_offset_s_;
  std::atomic<bool> tracked_{false};
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  StateMarkers states_;
  std::thread watcher_;
};

class LslMarkerOutlet final : public MarkerOutlet {
 public:
  explicit LslMarkerOutlet(const LslOutletSettings& s)
      : markers_([&] {
          lsl::stream_info info(s.name + "-markers", "Markers", 1, lsl::IRREGULAR_RATE,
                                lsl::cf_string, s.source_id + ":markers");
          info.desc()
              .append_child("channels")
              .append_child("channel")
              .append_child_value("label", "marker");
          return info;
        }()) {}

  void Push(const std::string& marker) override {
    try {
      markers_.push_sample(&marker, lsl::local_clock());
    } catch (const std::exception& e) {
      log::Error("lsl outlet: a marker was not sent (%s)", e.what());
    }
  }

 private:
  lsl::stream_outlet markers_;
};

}  // namespace

std::unique_ptr<MarkerOutlet> MakeLslMarkerOutlet(const LslOutletSettings& settings,
                                                  std::string& error) {
  try {
    auto outlet = std::make_unique<LslMarkerOutlet>(settings);
    log::Info("lsl outlet: publishing '%s-markers'", settings.name.c_str());
    return outlet;
  } catch (const std::exception& e) {
    error = std::string("--lsl-outlet: cannot open the LSL marker stream (") + e.what() + ")";
    return nullptr;
  }
}

std::unique_ptr<EngineObserver> MakeLslOutlet(const LslOutletSettings& settings,
                                              std::string& error) {
  try {
    auto outlet = std::make_unique<LslOutlet>(settings);
    log::Info("lsl outlet: publishing '%s' and '%s-states'", settings.name.c_str(),
              settings.name.c_str());
    return outlet;
  } catch (const std::exception& e) {
    error = std::string("--lsl-outlet: cannot open the LSL streams (") + e.what() + ")";
    return nullptr;
  }
}

}  // namespace gazeengine::service
