// A relay stopped by a signal, the usual way a run ends under scripts/run:
// it still ends as the signal says, but a client holding the start of a line
// must get a reset, never an orderly end that makes the fragment look like
// the stream's last line. A client that has only whole lines keeps its
// orderly end.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "engine_process.h"
#include "support/process.h"
#include "support/temp_directory.h"

namespace e2e {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Whether one of the process's threads sits in a send on every look over half
// a second; one that merely passes through send is not caught on each.
bool BlockedInSend(pid_t pid) {
  for (int look = 0; look < 5; ++look) {
    bool sending = false;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream in(task.path() / "syscall");
      long number = -1;
      if (in >> number && number == SYS_sendto) sending = true;
    }
    if (!sending) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Whether `bytes` is a run of whole report lines. Line by line: a regular
// expression over the whole stream would recurse once per line.
bool WholeReportLines(std::string_view bytes) {
  static const std::regex kLine(R"(UP|UN|GT|GN|GP -?\d+ -?\d+)");
  while (!bytes.empty()) {
    const std::size_t end = bytes.find("\r\n");
    if (end == std::string_view::npos) return false;
    if (!std::regex_match(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end), kLine)) {
      return false;
    }
    bytes.remove_prefix(end + 2);
  }
  return true;
}

std::string LastBytes(const std::string& bytes) {
  return bytes.substr(bytes.size() - std::min<std::size_t>(bytes.size(), 24));
}

struct StopCase {
  const char* name;
  int signal_number;
};

void PrintTo(const StopCase& stop, std::ostream* out) { *out << stop.name; }

class SignalStopBase : public ::testing::Test {
 protected:
  void SetUp() override { engine_ = StartScriptedEngine(endpoint()); }

  // The relay, started through a shell when it is to begin with `ignored`
  // ignored (as nohup starts it for SIGHUP), and its client, served.
  void StartRelayAndClient(const char* ignored = nullptr) {
    Process::Options options = RelayProcessOptions(GAZERELAY_PATH, GAZE_ENGINE_PATH, endpoint());
    if (ignored != nullptr) {
      options.argv = {"/bin/sh", "-c", std::string("trap '' ") + ignored + "; exec \"$0\"",
                      GAZERELAY_PATH};
    }
    relay_ = std::make_unique<Process>(options);
    ASSERT_TRUE(Console().WaitFor("Aguardando conexao...\n")) << Console().Text();
    // A small receive buffer, so that the relay's send fills within seconds.
    ASSERT_TRUE(client_.Connect(4096));
    ASSERT_TRUE(Console().WaitFor("Cliente conectado!\n")) << Console().Text();
    ASSERT_TRUE(Console().WaitFor("Eye Tracking Device Status: 'TRACKING'.\n")) << Console().Text();
  }

  // Sends a command and waits for its echo.
  void Command(std::string_view line) {
    const std::size_t before = Console().Text().size();
    ASSERT_TRUE(client_.Send(std::string(line) + "\r\n"));
    ASSERT_TRUE(Console().WaitFor("Comando: '" + std::string(line) + "'", kPatience, before))
        << Console().Text();
  }

  // Stops the relay with `signal_number` and checks it died of it, as it
  // would without any handler of its own.
  void StopAndExpectDeathBy(int signal_number) {
    relay_->Signal(signal_number);
    EXPECT_EQ(relay_->WaitForExit(30s), 128 + signal_number) << Console().Text();
  }

  std::string endpoint() const { return directory_.path() + "/engine.sock"; }
  const Transcript& Console() const { return relay_->Output(); }

  TempDirectory directory_;
  std::unique_ptr<Process> engine_;
  std::unique_ptr<Process> relay_;
  RawClient client_;
};

class SignalStop : public SignalStopBase, public ::testing::WithParamInterface<StopCase> {
 protected:
  void SetUp() override {
#if GAZERELAY_UNDER_TSAN
    // ThreadSanitizer runs a signal's handler only once the thread it landed
    // on leaves its system call, and the relay's threads wait without end.
    GTEST_SKIP() << "ThreadSanitizer holds signal handlers back";
#endif
    SignalStopBase::SetUp();
  }
};

TEST_P(SignalStop, WhileALineIsHalfSentResetsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(StartRelayAndClient());
  ASSERT_NO_FATAL_FAILURE(Command("G+"));
  engine_->Write("stream 2000 100000000\n");

  // The client reads nothing, so the relay's send ends up blocked in the
  // middle of a line. A segment from the client can let the kernel grow the
  // relay's send buffer and the send go on, so the client nudges with empty
  // lines until one no longer does; the last nudge is read by the relay, so
  // no unread byte of ours can make its end a reset on its own.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool stuck = false;
  while (!stuck && std::chrono::steady_clock::now() < deadline) {
    if (!BlockedInSend(relay_->pid())) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    client_.Send("\r\n");
    std::this_thread::sleep_for(300ms);
    stuck = BlockedInSend(relay_->pid());
  }
  ASSERT_TRUE(stuck) << "the relay's send never stayed blocked";

  ASSERT_NO_FATAL_FAILURE(StopAndExpectDeathBy(GetParam().signal_number));

  // The send was still blocked, so its line was unfinished: only a reset
  // will do, whatever the bytes that came before it.
  const auto [bytes, error] = client_.ReadToTheEnd();
  EXPECT_EQ(error, ECONNRESET) << (error == 0 ? "an orderly end" : std::strerror(error))
                               << "; the last bytes: " << LastBytes(bytes);
}

TEST_P(SignalStop, WithOnlyWholeLinesSentEndsInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartRelayAndClient());
  ASSERT_NO_FATAL_FAILURE(Command("E+"));
  // The console narrates the change as the line goes out; a moment later the
  // relay is idle again with every line whole.
  engine_->Write("state status.gazeTracking 2\n");
  ASSERT_TRUE(Console().WaitFor("User's eye-gaze is NOT tracked\n")) << Console().Text();
  std::this_thread::sleep_for(200ms);

  ASSERT_NO_FATAL_FAILURE(StopAndExpectDeathBy(GetParam().signal_number));

  const auto [bytes, error] = client_.ReadToTheEnd();
  EXPECT_EQ(error, 0) << std::strerror(error);
  EXPECT_TRUE(WholeReportLines(bytes)) << "the last bytes: " << LastBytes(bytes);
  EXPECT_NE(bytes.find("GN\r\n"), std::string::npos) << bytes;
}

// nohup's promise: a signal the relay was started ignoring does not stop it.
TEST_F(SignalStopBase, HangUpIgnoredFromTheStartStaysIgnored) {
  ASSERT_NO_FATAL_FAILURE(StartRelayAndClient("HUP"));
  relay_->Signal(SIGHUP);
  ASSERT_NO_FATAL_FAILURE(Command("E+"));
  ASSERT_TRUE(client_.Send("X\r\n"));
  EXPECT_EQ(relay_->WaitForExit(30s), 0) << Console().Text();
}

constexpr StopCase kStops[] = {
    {"Terminate", SIGTERM},  // scripts/run on Ctrl-C, a service manager
    {"Interrupt", SIGINT},   // Ctrl-C at a terminal
    {"HangUp", SIGHUP},      // the terminal closed
};

INSTANTIATE_TEST_SUITE_P(Signals, SignalStop, ::testing::ValuesIn(kStops),
                         [](const ::testing::TestParamInfo<StopCase>& stop) {
                           return std::string(stop.param.name);
                         });

}  // namespace
}  // namespace e2e
