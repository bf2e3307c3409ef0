// A console that fails the relay: standard output a pipe that nobody reads
// (as a paused terminal behaves) or one whose reader has gone (`gazerelay |
// head -c 10`). The client's stream and its commands must not notice: every
// point arrives, X ends the run, the process exits with status 0.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_directory.h"

extern char** environ;

namespace e2e {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The relay as a shell starts it: standard output a pipe of the test's,
// SIGPIPE at its default action whatever the test program does with it
// (Process ignores it, and an ignored signal would be inherited), the engine
// found on the endpoint given.
class RelayOnPipe {
 public:
  explicit RelayOnPipe(const std::string& endpoint) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_end_ = out[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const auto equals = text.find('=');
      if (equals != std::string_view::npos) {
        environment[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
      }
    }
    environment["GAZE_ENGINE_ENDPOINT"] = endpoint;
    environment["PATH"] = std::filesystem::path(GAZE_ENGINE_PATH).parent_path().string();
    std::vector<std::string> strings;
    for (const auto& [name, value] : environment) strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = GAZERELAY_PATH;
    char* argv[] = {program.data(), nullptr};

    const int rc = posix_spawn(&pid_, argv[0], &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out[1]);
    if (rc != 0) {
      close(read_end_);
      throw std::runtime_error("cannot start the relay");
    }
  }

  ~RelayOnPipe() {
    if (!status_) {
      kill(pid_, SIGKILL);
      (void)WaitForExit();
    }
    CloseReadEnd();
  }
  RelayOnPipe(const RelayOnPipe&) = delete;
  RelayOnPipe& operator=(const RelayOnPipe&) = delete;

  // Reads what the relay has written, up to `bytes`; less on time-out.
  std::string Read(std::size_t bytes) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    char buffer[256];
    while (text.size() < bytes && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{read_end_, POLLIN, 0};
      if (poll(&readable, 1, 100) <= 0) continue;
      const ssize_t n = read(read_end_, buffer, std::min(sizeof buffer, bytes - text.size()));
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  void CloseReadEnd() {
    if (read_end_ >= 0) close(read_end_);
    read_end_ = -1;
  }

  // The exit status (128 + signal for a killed process), or nullopt on time-out.
  std::optional<int> WaitForExit(milliseconds timeout = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        break;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int read_end_ = -1;
  std::optional<int> status_;
};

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
  Process engine(Process::Options{
      {GAZE_ENGINE_PATH, "--source", "script", "--file", "-", "--endpoint", endpoint}, {}, true});
  RelayOnPipe relay(endpoint);
  if (GetParam().reader == ConsoleReader::ClosesAfterTenBytes) {
    ASSERT_EQ(relay.Read(10).size(), 10u);
    relay.CloseReadEnd();
  }

  RelayClient client;
  ASSERT_TRUE(client.Connect());
  client.Send("G+\r\n");
  engine.Write("wait commit\n");
  // G+ has taken effect once a point comes back.
  bool probed = false;
  for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
       !probed && std::chrono::steady_clock::now() < deadline;) {
    engine.Write("gaze 960 540\n");
    probed = client.Received().WaitFor(std::string(kProbe) + "\r\n", 200ms);
  }
  ASSERT_TRUE(probed) << client.Received().Text();

  const std::size_t before_stream = client.Received().Text().size();
  engine.Write("stream " + std::to_string(kRate) + " " + std::to_string(kPoints) + "\n");
  // States follow the points in order: once this one is relayed, so is every
  // point before it.
  engine.Write("state userPresence 2\n");
  EXPECT_TRUE(client.Received().WaitFor("UN\r\n", 30s, before_stream))
      << "the stream stopped with " << client.Received().Text().size() << " bytes received";
  EXPECT_EQ(PointsInOrder(client.Received().Text(), kProbe), static_cast<std::size_t>(kPoints));

  client.Send("X\r\n");
  EXPECT_EQ(relay.WaitForExit(), 0);
  engine.CloseInput();
  EXPECT_EQ(engine.WaitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleFault,
                         ::testing::Values(ConsoleCase{"NeverRead", ConsoleReader::NeverReads},
                                           ConsoleCase{"ReaderGone",
                                                       ConsoleReader::ClosesAfterTenBytes}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace e2e
