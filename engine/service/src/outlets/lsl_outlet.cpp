// The LSL outlet over liblsl.
//
// Threads: the engine's calls (OnState, OnGaze; one at a time and never under
// the engine's lock, see observer.h) and the outlet's own watcher, which
// re-sends the current states whenever the marker stream goes from no
// recorder to one, and fills the ticks of a stream with a declared rate while
// gaze is not tracked.
// Shared: the markers and the marker stream under markers_mutex_; the gaze
// stream's tick bookkeeping under gaze_mutex_. push_sample only copies the
// sample into each recorder's queue, so a slow or absent recorder never holds
// up the engine.
// Never: wait for a recorder on the engine's calls; take markers_mutex_ while
// asking liblsl whether a recorder is there.

#include <lsl_cpp.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cmath>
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
// While gaze is not tracked the watcher fills the ticks up to this long ago:
// far enough back that no point still on its way from the source (stamped
// with its own time) lands on a tick already filled.
constexpr double kFillBehindSeconds = 0.5;
// How long the last samples get to reach the recorders before the process
// ends: liblsl's sender threads write each one within a few milliseconds,
// more on a loaded machine.
constexpr auto kFlushGrace = std::chrono::milliseconds(300);

constexpr double kNoPoint = std::numeric_limits<double>::quiet_NaN();

void AddGazeChannel(lsl::xml_element channels, const char* label, const char* type,
                    const char* unit) {
  lsl::xml_element channel = channels.append_child("channel");
  channel.append_child_value("label", label);
  channel.append_child_value("eye", "both");
  channel.append_child_value("type", type);
  channel.append_child_value("unit", unit);
}

lsl::stream_info GazeInfo(const LslOutletSettings& s) {
  // Doubles, so a recording holds exactly the point the relay's client was
  // sent, rounded as the relay rounds it.
  lsl::stream_info info(s.name, "Gaze", 3, s.nominal_rate_hz, lsl::cf_double64, s.source_id);
  lsl::xml_element desc = info.desc();
  lsl::xml_element channels = desc.append_child("channels");
  AddGazeChannel(channels, "x", "ScreenX", "pixels");
  AddGazeChannel(channels, "y", "ScreenY", "pixels");
  AddGazeChannel(channels, "confidence", "Confidence", "normalized");
  lsl::xml_element screen = desc.append_child("screen");
  screen.append_child_value("width", std::to_string(s.screen_width));
  screen.append_child_value("height", std::to_string(s.screen_height));
  screen.append_child_value("origin", "top-left");
  lsl::xml_element acquisition = desc.append_child("acquisition");
  acquisition.append_child_value("software", "gaze-engine");
  acquisition.append_child_value("version", GAZE_ENGINE_VERSION);
  acquisition.append_child_value("source", s.source);
  acquisition.append_child_value("timestamps", s.source_times ? "source" : "arrival");
  lsl::xml_element sync = desc.append_child("synchronization");
  // At a declared rate every tick has a sample (NaN where no point came).
  sync.append_child_value("can_drop_samples", s.nominal_rate_hz > 0 ? "false" : "true");
  if (s.source_times) sync.append_child_value("offset_mean", "0");
  return info;
}

lsl::stream_info MarkerInfo(const LslOutletSettings& s) {
  lsl::stream_info info(s.name + "-states", "Markers", 1, lsl::IRREGULAR_RATE, lsl::cf_string,
                        s.source_id + ":states");
  info.desc().append_child("channels").append_child("channel").append_child_value("label", "state");
  return info;
}

class LiblslOutlet final : public LslOutlet {
 public:
  explicit LiblslOutlet(const LslOutletSettings& settings)
      : gaze_(std::make_unique<lsl::stream_outlet>(GazeInfo(settings))),
        markers_(std::make_unique<lsl::stream_outlet>(MarkerInfo(settings))),
        period_s_(settings.nominal_rate_hz > 0 ? 1.0 / settings.nominal_rate_hz : 0),
        // Both clocks are monotonic and tick alike; only their zero differs.
        clock_offset_s_(lsl::local_clock() - SteadyMilliseconds(Clock::now()) / 1000.0),
        last_marker_(Clock::now()),
        last_push_(last_marker_) {
    watcher_ = std::thread([this] { Watch(); });
  }

  ~LiblslOutlet() override {
    StopWatching();
    // Reached only when the process did not end through FlushBeforeExit
    // (which leaves the streams open), as when the engine could not start.
  }

  void FlushBeforeExit() override {
    StopWatching();
    Clock::time_point last;
    {
      const std::lock_guard lock(gaze_mutex_);
      last = last_push_;
    }
    {
      const std::lock_guard lock(markers_mutex_);
      last = std::max(last, last_marker_);
    }
    std::this_thread::sleep_until(last + kFlushGrace);
    // liblsl's outlet destructor races with its own senders (see the header).
    (void)gaze_.release();
    (void)markers_.release();
  }

  void OnState(const std::string& path, std::int32_t value, double timestamp_ms) override {
    assert(!EngineLockHeldByThisThread());
    const std::lock_guard lock(markers_mutex_);
    const char* marker = states_.Apply(path, value);
    tracked_.store(states_.GazeTracked(), std::memory_order_relaxed);
    if (marker != nullptr) Push(marker, ToLsl(timestamp_ms));
  }

  void OnGaze(double x, double y, double timestamp_ms) override {
    assert(!EngineLockHeldByThisThread());
    const double confidence = tracked_.load(std::memory_order_relaxed) ? 1.0 : 0.0;
    const double sample[3] = {x, y, confidence};
    const std::lock_guard lock(gaze_mutex_);
    const double stamp = ToLsl(timestamp_ms);
    FillTicksBefore(stamp);
    PushGaze(sample, stamp);
    next_tick_ = stamp + period_s_;
  }

 private:
  double ToLsl(double steady_ms) const { return steady_ms / 1000.0 + clock_offset_s_; }

  // With markers_mutex_ held.
  void Push(const char* marker, double stamp) {
    try {
      const std::string text = marker;
      markers_->push_sample(&text, stamp);
    } catch (const std::exception& e) {
      log::Error("lsl outlet: a state was not sent (%s)", e.what());
    }
    last_marker_ = Clock::now();
  }

  // With gaze_mutex_ held.
  void PushGaze(const double* sample, double stamp) {
    try {
      gaze_->push_sample(sample, stamp);
    } catch (const std::exception& e) {
      log::Error("lsl outlet: a gaze sample was not sent (%s)", e.what());
    }
    last_push_ = Clock::now();
  }

  // A declared rate is a promise of a sample per tick, which the recorders'
  // readers rely on to place the samples in time: a tick no point came for
  // gets one with no point. With gaze_mutex_ held.
  void FillTicksBefore(double stamp) {
    if (period_s_ == 0 || next_tick_ == 0) return;
    // A point up to half a tick late is the tick's own.
    for (; next_tick_ < stamp - period_s_ / 2; next_tick_ += period_s_) {
      const double empty[3] = {kNoPoint, kNoPoint, 0.0};
      PushGaze(empty, next_tick_);
    }
  }

  void StopWatching() {
    {
      const std::lock_guard lock(stop_mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    stop_.notify_all();
    watcher_.join();
  }

  // liblsl tells a new recorder nothing sent before it came, and has no word
  // for one arriving; a first recorder shows as have_consumers turning true.
  // One that joins another already reading gets the changes from then on,
  // and liblsl notices a recorder that has gone only when a marker or two
  // fail to reach it.
  void Watch() {
    bool had_recorder = false;
    std::unique_lock stop_lock(stop_mutex_);
    while (!stopping_) {
      stop_lock.unlock();
      const bool has_recorder = markers_->have_consumers();
      if (has_recorder && !had_recorder) {
        log::Info("lsl outlet: a recorder connected; sending the current states");
        const std::lock_guard lock(markers_mutex_);
        for (const char* marker : states_.Current()) Push(marker, lsl::local_clock());
      } else if (had_recorder && !has_recorder) {
        log::Info("lsl outlet: no recorder connected");
      }
      had_recorder = has_recorder;
      if (period_s_ > 0 && !tracked_.load(std::memory_order_relaxed)) {
        const std::lock_guard lock(gaze_mutex_);
        FillTicksBefore(lsl::local_clock() - kFillBehindSeconds);
      }
      stop_lock.lock();
      stop_.wait_for(stop_lock, kWatchEvery, [this] { return stopping_; });
    }
  }

  std::unique_ptr<lsl::stream_outlet> gaze_;
  std::unique_ptr<lsl::stream_outlet> markers_;
  const double period_s_;  // 0: irregular
  const double clock_offset_s_;
  std::atomic<bool> tracked_{false};
  std::mutex markers_mutex_;
  StateMarkers states_;
  Clock::time_point last_marker_;  // under markers_mutex_
  std::mutex gaze_mutex_;
  double next_tick_ = 0;         // on LSL's clock; 0 before the first point
  Clock::time_point last_push_;  // under gaze_mutex_
  std::mutex stop_mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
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
    last_push_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  void FlushBeforeExit() override {
    const Clock::time_point last{Clock::duration(last_push_.load(std::memory_order_relaxed))};
    std::this_thread::sleep_until(last + kFlushGrace);
  }

 private:
  lsl::stream_outlet markers_;
  std::atomic<Clock::rep> last_push_{0};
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

std::unique_ptr<LslOutlet> MakeLslOutlet(const LslOutletSettings& settings, std::string& error) {
  try {
    auto outlet = std::make_unique<LiblslOutlet>(settings);
    log::Info("lsl outlet: publishing '%s' and '%s-states'", settings.name.c_str(),
              settings.name.c_str());
    return outlet;
  } catch (const std::exception& e) {
    error = std::string("--lsl-outlet: cannot open the LSL streams (") + e.what() + ")";
    return nullptr;
  }
}

}  // namespace gazeengine::service
