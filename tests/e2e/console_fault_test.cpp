// A console that fails the relay: standard output a pipe that nobody reads
// (as a paused terminal behaves) or one whose reader has gone (`gazerelay |
// head -c 10`). The client's stream and its commands must not notice: every
// point arrives, X ends the run, the process exits with status 0.

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "support/relay_session.h"

namespace e2e {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The relay as a shell starts it: standard output a pipe of the test's that
// only the test reads, SIGPIPE at its default action whatever the test
// program does with it, the engine found on the endpoint given.
Process::Options RelayOnPipe(const std::string& endpoint) {
  Process::Options options = RelayProcessOptions(GAZERELAY_PATH, GAZE_ENGINE_PATH, endpoint);
  options.read_output = false;
  options.default_sigpipe = true;
  return options;
}

// The gaze lines after the probes, checked against the stream's pattern:
// point i at (i mod 1920, i mod 1080). How many follow it, up to the first
// line that breaks it.
std::size_t PointsInOrder(const std::string& received, std::string_view probe) {
  std::size_t at = 0;
  std::size_t index = 0;
  bool past_probes = false;
  for (std::size_t end; (end = received.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string_view line = std::string_view(received).substr(at, end - at);
    if (line.substr(0, 3) != "GP ") continue;
    if (!past_probes && line == probe) continue;
    past_probes = true;
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    const char* const last = line.data() + line.size();
    auto parsed = std::from_chars(line.data() + 3, last, x);
    if (parsed.ec == std::errc() && parsed.ptr != last && *parsed.ptr == ' ') {
      parsed = std::from_chars(parsed.ptr + 1, last, y);
    }
    if (parsed.ec != std::errc() || parsed.ptr != last || x != index % 1920 || y != index % 1080) {
      break;
    }
    ++index;
  }
  return index;
}

enum class ConsoleReader { NeverReads, ClosesAfterTenBytes };

struct ConsoleCase {
  const char* name;
  ConsoleReader reader;
};

void PrintTo(const ConsoleCase& c, std::ostream* out) { *out << c.name; }

class ConsoleFault : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleFault, TheClientGetsEveryPointAndXEndsTheRun) {
  // Six seconds at 2 kHz: a trace line per point fills an unread pipe and
  // the console's queue together within the first few.
  constexpr int kRate = 2000;
  constexpr int kPoints = 12000;
  constexpr std::string_view kProbe = "GP 960 540";

  TempDirectory directory;
  const std::string endpoint = directory.path() + "/engine.sock";
  const std::unique_ptr<Process> engine = StartScriptedEngine(endpoint);
  Process relay(RelayOnPipe(endpoint));
  if (GetParam().reader == ConsoleReader::ClosesAfterTenBytes) {
    ASSERT_EQ(relay.ReadOutput(10).size(), 10u);
    relay.CloseOutput();
  }

  RelayClient client;
  ASSERT_TRUE(client.Connect());
  client.Send("G+\r\n");
  engine->Write("wait commit\n");
  // G+ has taken effect once a point comes back.
  bool probed = false;
  for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
       !probed && std::chrono::steady_clock::now() < deadline;) {
    engine->Write("gaze 960 540\n");
    probed = client.Received().WaitFor(std::string(kProbe) + "\r\n", 200ms);
  }
  ASSERT_TRUE(probed) << client.Received().Text();

  const std::size_t before_stream = client.Received().Text().size();
  engine->Write("stream " + std::to_string(kRate) + " " + std::to_string(kPoints) + "\n");
  // States follow the points in order: once this one is relayed, so is every
  // point before it.
  engine->Write("state userPresence 2\n");
  EXPECT_TRUE(client.Received().WaitFor("UN\r\n", 30s, before_stream))
      << "the stream stopped with " << client.Received().Text().size() << " bytes received";
  EXPECT_EQ(PointsInOrder(client.Received().Text(), kProbe), static_cast<std::size_t>(kPoints));

  client.Send("X\r\n");
  EXPECT_EQ(relay.WaitForExit(), 0);
  engine->CloseInput();
  EXPECT_EQ(engine->WaitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleFault,
                         ::testing::Values(ConsoleCase{"NeverRead", ConsoleReader::NeverReads},
                                           ConsoleCase{"ReaderGone",
                                                       ConsoleReader::ClosesAfterTenBytes}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace e2e
