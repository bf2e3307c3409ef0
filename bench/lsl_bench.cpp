// The LSL side of the bridge and outlet benchmarks, built only where the
// build has liblsl. The harness keeps LSL on the loopback (LSLAPICFG).
//
//   gazerelay-lsl-bench outlet NAME COUNT RATE OUT
//       A tracker's app: the stream NAME (type Gaze, channels x y in pixels,
//       float32). Says "outlet" once it is announced; until a line "go" on
//       standard input it pushes samples of NaN ten times a second (gaze not
//       tracked: no point). Then sample n = 1..COUNT, paced at RATE, (n,
//       n mod 1080), each stamped on CLOCK_MONOTONIC just before its push.
//       The send times go to OUT as little-endian 64-bit ns, then "sent"; the
//       stream stays up until standard input ends.
//   gazerelay-lsl-bench inlet NAME COUNT OUT [IDLE_MS]
//       The LSL bridge's transport floor: a bare inlet of NAME that pulls
//       each sample and stamps it, output as floor_output.h says.
//   gazerelay-lsl-bench recorder NAME fast|slow
//       A recorder of the engine's outlet NAME: says "recording" once the
//       stream is open, then pulls every sample as it comes (fast) or one
//       every 10 ms (slow, far below the engine's rate), until killed.

#include <lsl_cpp.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "floor_output.h"

namespace {

using Clock = std::chrono::steady_clock;

lsl::stream_info Resolve(const std::string& name) {
  for (;;) {
    const std::vector<lsl::stream_info> found = lsl::resolve_stream("name", name, 1, 5.0);
    if (!found.empty()) return found.front();
  }
}

bool LineWaiting(int timeout_ms) {
  pollfd in{0, POLLIN, 0};
  return poll(&in, 1, timeout_ms) > 0;
}

int Outlet(const std::string& name, std::uint64_t count, double rate, const std::string& out) {
  lsl::stream_info info(name, "Gaze", 2, rate, lsl::cf_float32, name + "-bench");
  lsl::xml_element channels = info.desc().append_child("channels");
  for (const char* label : {"x", "y"})
    channels.append_child("channel").append_child_value("label", label);
  lsl::stream_outlet outlet(info);
  std::cout << "outlet" << std::endl;
  const float not_tracked[2] = {std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::quiet_NaN()};
  while (!LineWaiting(100)) outlet.push_sample(not_tracked);
  std::string line;
  std::getline(std::cin, line);

  std::vector<std::uint64_t> sent(static_cast<std::size_t>(count));
  const Clock::time_point start = Clock::now();
  for (std::uint64_t n = 1; n <= count; ++n) {
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(n - 1) / rate)));
    const float sample[2] = {static_cast<float>(n), static_cast<float>(n % 1080)};
    sent[n - 1] = floor_output::NowNs();
    outlet.push_sample(sample);
  }
  if (!floor_output::WriteWords(sent, out)) return 1;
  std::cout << "sent" << std::endl;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int Inlet(const std::string& name, std::uint64_t count, const std::string& out, int idle_ms) {
  lsl::stream_inlet inlet(Resolve(name));
  inlet.open_stream(10);
  std::cout << "subscribed" << std::endl;
  floor_output::Points points(count);
  float sample[2];
  while (inlet.pull_sample(sample, 2, idle_ms / 1000.0) != 0.0) {
    const std::uint64_t at = floor_output::NowNs();
    if (!std::isfinite(sample[0])) continue;  // the warm-up samples
    const auto n = static_cast<std::uint64_t>(std::llround(sample[0]));
    points.Add(n, at);
    if (n == count) break;
  }
  return points.Finish(out);
}

int Recorder(const std::string& name, bool slow) {
  lsl::stream_inlet inlet(Resolve(name));
  inlet.open_stream(10);
  std::cout << "recording" << std::endl;
  // Whatever the outlet's channels (x, y and a confidence, as doubles).
  std::vector<double> sample(static_cast<std::size_t>(inlet.info().channel_count()));
  for (;;) {
    inlet.pull_sample(sample);
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "outlet" && argc == 6) {
      return Outlet(argv[2], std::strtoull(argv[3], nullptr, 10), std::atof(argv[4]), argv[5]);
    }
    if (mode == "inlet" && argc >= 5) {
      return Inlet(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4],
                   argc > 5 ? std::atoi(argv[5]) : 3000);
    }
    if (mode == "recorder" && argc == 4) {
      return Recorder(argv[2], std::string_view(argv[3]) == "slow");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gazerelay-lsl-bench: %s\n", e.what());
    return 1;
  }
  std::fputs(
      "usage: gazerelay-lsl-bench outlet NAME COUNT RATE OUT\n"
      "       gazerelay-lsl-bench inlet NAME COUNT OUT [IDLE_MS]\n"
      "       gazerelay-lsl-bench recorder NAME fast|slow\n",
      stderr);
  return 2;
}
