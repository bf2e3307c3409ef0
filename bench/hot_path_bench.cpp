// The relay's hot path, piece by piece and whole, so a slowdown shows where
// it comes from. The console goes to /dev/null (a trace line per gaze event
// still costs its write) and ClientSocket is one end of a socket pair that a
// thread drains, so a send costs what a send to a reading client costs,
// without TCP's loopback in the figure.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <thread>

#include "client/protocol.h"
#include "common/console.h"
#include "common/state.h"
#include "gazeengine/service/engine.h"
#include "gazeengine/transport.h"
#include "gazeengine/wire.h"
#include "gazeengine/service/hub.h"
#include "tracker/tracker.h"

namespace wire = gazeengine::wire;
namespace gs = gazeengine::service;

namespace {

// Reads the far end of the client socket and counts the lines that arrive.
class DrainedClient {
 public:
  DrainedClient() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) std::abort();
    reader_ = std::thread([this] {
      std::array<char, 64 * 1024> buffer{};
      for (;;) {
        const ssize_t n = read(fds_[1], buffer.data(), buffer.size());
        if (n <= 0) return;
        const auto at = std::chrono::steady_clock::now();
        const auto arrived = std::count(buffer.data(), buffer.data() + n, '\n');
        if (arrived == 0) continue;
        last_arrival_.store(at);
        lines_.fetch_add(static_cast<std::uint64_t>(arrived));
        // Only a waiter pays for the wake; a benchmark that just sends does not.
        if (waiting_.load()) lines_.notify_one();
      }
    });
    ClientSocket.store(fds_[0]);
  }
  ~DrainedClient() {
    ClientSocket.store(0);
    shutdown(fds_[0], SHUT_RDWR);
    reader_.join();
    close(fds_[0]);
    close(fds_[1]);
  }
  std::uint64_t lines() const { return lines_.load(); }
  // When the read that brought the latest lines returned; set before the
  // count grows, so a waiter that sees the count sees this time too.
  std::chrono::steady_clock::time_point last_arrival() const { return last_arrival_.load(); }

  // Sleeps until more than `seen` lines have arrived. Spinning instead would
  // take a core from the threads on the road: on two cores the figure would be
  // the scheduler's time slice, not the road.
  void WaitForMoreThan(std::uint64_t seen) {
    waiting_.store(true);
    // waiting_ is published before lines_ is read again, and the reader adds
    // before it reads waiting_: one of the two sees the other, so no wake is
    // lost between the check and the sleep.
    for (std::uint64_t now = lines_.load(); now == seen; now = lines_.load()) lines_.wait(now);
    waiting_.store(false);
  }

 private:
  int fds_[2] = {-1, -1};
  std::atomic<std::uint64_t> lines_{0};
  std::atomic<bool> waiting_{false};
  std::atomic<std::chrono::steady_clock::time_point> last_arrival_{};
  std::thread reader_;
};

std::string GazePointFrame() {
  std::string frame;
  wire::Encode(wire::GazePoint{12345.678, 42, 1234.4, 567.6}, frame);
  return frame;
}

void BM_DecodeGazePoint(benchmark::State& state) {
  const std::string frame = GazePointFrame();
  wire::Message message;
  for (auto _ : state) {
    const auto r = wire::Decode(std::as_bytes(std::span(frame)), message);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_DecodeGazePoint);

void BM_FormatGazePointLine(benchmark::State& state) {
  ReportLineBuffer buffer;
  double x = 1234.4;
  for (auto _ : state) {
    benchmark::DoNotOptimize(x);
    auto line = FormatGazePointLine(buffer, x, 567.6);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatGazePointLine);

// The trace line as a handler pays for it: queued for the console's writer
// thread, which writes the bursts to /dev/null beside it.
void BM_TraceLineToDevNull(benchmark::State& state) {
  for (auto _ : state) Print(TextId::StateReceivedTrace);
}
BENCHMARK(BM_TraceLineToDevNull);

void BM_SendReportLine(benchmark::State& state) {
  DrainedClient client;
  for (auto _ : state) SendReportLine("GP 1234 568\r\n");
}
BENCHMARK(BM_SendReportLine);

// The whole road inside the relay's process: the engine's loop (in this
// process, on its own endpoint) sends a frame, the library's link thread
// decodes it and calls OnAsyncData, which prints the trace line and sends the
// line. One point at a time, timed from the hand-over to the drain thread's
// read of its line: the latency of the road. The benchmark's thread sleeps
// meanwhile, so every core is left to the threads on the road.
void BM_GazePointRoadOneByOne(benchmark::State& state) {
  const std::string endpoint = "/tmp/gazerelay-hotpath-" + std::to_string(getpid()) + "/e.sock";
  setenv(gazeengine::transport::kEndpointVariable, endpoint.c_str(), 1);
  gs::Hub hub;
  std::string error;
  if (!hub.Open(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto listener = gazeengine::transport::Listen(endpoint, &error);
  if (listener == gazeengine::transport::kInvalidHandle) {
    state.SkipWithError(error.c_str());
    return;
  }
  gs::Engine engine(hub);
  engine.Adopt(listener);
  std::atomic<bool> stop{false};
  std::thread loop([&] { engine.Run(stop); });

  DrainedClient client;
  ReportSwitches.GazePointSwitch.store(true);
  if (InitializeTracker() == 1) {
    // Wait until the relay's snapshot asks for points: the first point that
    // comes through says the link is up.
    while (client.lines() == 0) {
      hub.Gaze(1, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto _ : state) {
      const std::uint64_t before = client.lines();
      const auto sent = std::chrono::steady_clock::now();
      hub.Gaze(1234.4, 567.6);
      client.WaitForMoreThan(before);
      // Up to the drain thread's read: the benchmark thread's own wake-up is
      // not part of the road.
      state.SetIterationTime(std::chrono::duration<double>(client.last_arrival() - sent).count());
    }
    ShutdownTracker();
  } else {
    state.SkipWithError("the tracker did not start");
  }
  ReportSwitches.GazePointSwitch.store(false);
  stop.store(true);
  hub.WakeFromSignal();
  loop.join();
  hub.Stop();
  gazeengine::transport::RemoveEndpoint(endpoint);
}
BENCHMARK(BM_GazePointRoadOneByOne)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // The relay's console is standard output, sent to /dev/null; the report
  // goes to where standard output was.
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);
  std::ofstream report("/dev/fd/" + std::to_string(saved));
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_None);
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&report);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
