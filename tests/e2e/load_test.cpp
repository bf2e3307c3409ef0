// Gaze at a high rate through the whole relay for a while: the real engine
// streams, the relay relays, a client that keeps up checks every line. No line
// may be lost or come out of order, and the relay's memory and descriptors
// must stay flat. scripts/soak runs the same test for an hour.
//
// GAZERELAY_LOAD_SECONDS and GAZERELAY_LOAD_RATE change the run (default 60 s
// at 2,000 Hz); GAZERELAY_LOAD_REPORT names a file for the report as well.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/relay_session.h"

namespace e2e {
namespace {

using namespace testing_support;

using namespace std::chrono_literals;

struct LoadSettings {
  std::int64_t rate_hz = 2000;
  std::int64_t seconds = 60;
  std::string report_path;
};

std::int64_t FromEnvironment(const char* name, std::int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text, text + std::strlen(text), value);
  return error == std::errc() && *end == '\0' && value > 0 ? value : fallback;
}

LoadSettings Settings() {
  LoadSettings settings;
  settings.rate_hz = FromEnvironment("GAZERELAY_LOAD_RATE", settings.rate_hz);
  settings.seconds = FromEnvironment("GAZERELAY_LOAD_SECONDS", settings.seconds);
  if (const char* path = std::getenv("GAZERELAY_LOAD_REPORT")) settings.report_path = path;
  return settings;
}

long OpenDescriptors(pid_t pid) {
  std::error_code error;
  long count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    (void)entry;
    ++count;
  }
  return error ? -1 : count;
}

// The relay with its console kept only as a tail: at 2 kHz it prints a trace
// line per gaze event, which over an hour would not fit a transcript.
Process::Options RelayOptions(const std::string& endpoint) {
  Process::Options options = RelayProcessOptions(GAZERELAY_PATH, GAZE_ENGINE_PATH, endpoint);
  options.output_tail_bytes = 64 * 1024;
  return options;
}

// What the client saw of a stream whose point i is at (i mod 1920, i mod 1080).
struct Tally {
  std::uint64_t gaze_lines = 0;
  std::uint64_t next = 0;  // the index of the point due next
  std::uint64_t lost = 0;
  std::uint64_t reordered = 0;
  std::uint64_t malformed = 0;
  std::uint64_t user_absent_lines = 0;  // "UN": the engine's end-of-stream mark

  void Gaze(std::uint64_t x, std::uint64_t y) {
    ++gaze_lines;
    if (x == next % 1920 && y == next % 1080) {
      ++next;
      return;
    }
    // The first later index that has this point; the pattern repeats every
    // 17,280 points, so a point from more than half a period ahead is taken
    // for one from the past.
    if (x < 1920 && y < 1080) {
      std::uint64_t j = next + (x + 1920 - next % 1920) % 1920;
      for (int step = 0; step < 9; ++step, j += 1920) {
        if (j % 1080 == y && j - next < 17280 / 2) {
          lost += j - next;
          next = j + 1;
          return;
        }
      }
    }
    ++reordered;
  }
};

// A client that reads as fast as the relay sends and checks each line as it
// comes, so an hour of gaze costs no memory.
class CheckingClient {
 public:
  ~CheckingClient() {
    socket_.Shutdown();
    if (reader_.joinable()) reader_.join();
  }

  bool Connect() {
    if (!socket_.Connect()) return false;
    reader_ = std::thread([this] { Read(); });
    return true;
  }

  void Send(std::string_view bytes) { (void)socket_.Send(bytes); }

  Tally Snapshot() const {
    const std::lock_guard lock(mutex_);
    return tally_;
  }

 private:
  void Read() {
    char buffer[64 * 1024];
    std::string partial;
    for (;;) {
      const long n = socket_.Receive(buffer, sizeof buffer);
      if (n <= 0) break;
      partial.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      const std::lock_guard lock(mutex_);
      for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos;
           start = end + 1) {
        Line(std::string_view(partial).substr(start, end + 1 - start));
      }
      partial.erase(0, start);
    }
  }

  void Line(std::string_view line) {
    if (line.size() < 4 || line.substr(line.size() - 2) != "\r\n") {
      ++tally_.malformed;
      return;
    }
    line.remove_suffix(2);
    if (line == "UN") {
      ++tally_.user_absent_lines;
      return;
    }
    if (line == "UP" || line == "GT" || line == "GN") return;
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    if (line.substr(0, 3) != "GP ") {
      ++tally_.malformed;
      return;
    }
    const char* at = line.data() + 3;
    const char* end = line.data() + line.size();
    auto parsed = std::from_chars(at, end, x);
    if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != ' ') {
      ++tally_.malformed;
      return;
    }
    parsed = std::from_chars(parsed.ptr + 1, end, y);
    if (parsed.ec != std::errc() || parsed.ptr != end) {
      ++tally_.malformed;
      return;
    }
    tally_.Gaze(x, y);
  }

  RawClient socket_;
  std::thread reader_;
  mutable std::mutex mutex_;
  Tally tally_;
};

// The engine's exit summary: "... points produced N, points sent N, points dropped N, ...".
std::int64_t SummaryCount(const std::string& summary, const std::string& what) {
  const auto at = summary.find(what + " ");
  return at == std::string::npos ? -1 : std::atoll(summary.c_str() + at + what.size() + 1);
}

TEST(Load, EveryGazeLineArrivesInOrderWithFlatMemoryAndDescriptors) {
  const LoadSettings settings = Settings();
  const std::int64_t points = settings.rate_hz * settings.seconds;

  TempDirectory directory;
  const std::string endpoint = directory.path() + "/engine.sock";
  const std::unique_ptr<Process> engine = StartScriptedEngine(endpoint);
  Process relay(RelayOptions(endpoint));
  const Transcript& console = relay.Output();
  ASSERT_TRUE(console.WaitFor(relay_console::kAwaitingConnection)) << console.Text();
  CheckingClient client;
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(console.WaitFor(relay_console::kTrackingFirstLine)) << console.Text();
  const long descriptors_at_start = OpenDescriptors(relay.pid());
  // The E+ echo shows that the G+ before it has been carried out.
  client.Send("G+\r\nE+\r\n");
  ASSERT_TRUE(console.WaitFor(relay_console::CommandEcho("E+") + "\n")) << console.Text();

  const auto started = std::chrono::steady_clock::now();
  engine->Write("stream " + std::to_string(settings.rate_hz) + " " + std::to_string(points) + "\n");
  // States are never dropped and follow the points in order: once this one is
  // relayed, so is every point the engine sent before it.
  engine->Write("state userPresence 2\n");

  // Warm-up: the first tenth of the run, at most five seconds.
  const auto warm_up_points =
      static_cast<std::uint64_t>(std::min(points / 10, settings.rate_hz * 5));
  const auto deadline = started + std::chrono::seconds(settings.seconds) + 60s;
  long rss_after_warm_up = -1;
  long descriptors_after_warm_up = -1;
  Tally tally;
  while (std::chrono::steady_clock::now() < deadline) {
    tally = client.Snapshot();
    if (rss_after_warm_up < 0 && tally.gaze_lines >= warm_up_points) {
      rss_after_warm_up = StatusKiB(relay.pid(), "VmRSS");
      descriptors_after_warm_up = OpenDescriptors(relay.pid());
    }
    if (tally.user_absent_lines > 0) break;
    std::this_thread::sleep_for(100ms);
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long rss_at_end = StatusKiB(relay.pid(), "VmRSS");
  const long peak_rss = StatusKiB(relay.pid(), "VmHWM");
  const long descriptors_at_end = OpenDescriptors(relay.pid());
  ASSERT_GT(tally.user_absent_lines, 0u) << "the stream did not end in time";
  tally = client.Snapshot();
  if (tally.next < static_cast<std::uint64_t>(points)) {
    tally.lost += static_cast<std::uint64_t>(points) - tally.next;
  }

  client.Send("X\r\n");
  EXPECT_EQ(relay.WaitForExit(), 0) << console.Text() << relay.Errors().Text();
  engine->CloseInput();
  EXPECT_EQ(engine->WaitForExit(), 0);
  const std::string summary = engine->Errors().Text();

  std::ostringstream report;
  report << "rate_hz " << settings.rate_hz << "\n"
         << "duration_s " << settings.seconds << " (stream took " << elapsed << " s)\n"
         << "lines_sent " << points << " (engine: points produced "
         << SummaryCount(summary, "points produced") << ", sent "
         << SummaryCount(summary, "points sent") << ", dropped "
         << SummaryCount(summary, "points dropped") << ")\n"
         << "lines_received " << tally.gaze_lines << "\n"
         << "lost " << tally.lost << "\n"
         << "reordered " << tally.reordered << "\n"
         << "malformed " << tally.malformed << "\n"
         << "rss_after_warm_up_kib " << rss_after_warm_up << "\n"
         << "rss_at_end_kib " << rss_at_end << "\n"
         << "peak_rss_kib " << peak_rss << "\n"
         << "descriptors_start " << descriptors_at_start << " after_warm_up "
         << descriptors_after_warm_up << " end " << descriptors_at_end << "\n";
  std::cout << report.str();
  if (!settings.report_path.empty()) std::ofstream(settings.report_path) << report.str();

  EXPECT_EQ(tally.gaze_lines, static_cast<std::uint64_t>(points));
  EXPECT_EQ(tally.lost, 0u);
  EXPECT_EQ(tally.reordered, 0u);
  EXPECT_EQ(tally.malformed, 0u);
  ASSERT_GT(rss_after_warm_up, 0);
  // Flat: whatever the relay needs per line it gives back.
  EXPECT_LE(rss_at_end, rss_after_warm_up + 4 * 1024);
  EXPECT_EQ(descriptors_at_end, descriptors_after_warm_up);
  EXPECT_EQ(descriptors_at_end, descriptors_at_start);
}

}  // namespace
}  // namespace e2e
