// A relay stopped by a signal, the usual way a run ends under scripts/run:
// it still ends as the signal says, but a client holding the start of a line
// must get a reset, never an orderly end that makes the fragment look like
// the stream's last line. A client that has only whole lines keeps its
// orderly end.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "support/relay_session.h"

namespace e2e {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

std::string LastBytes(const std::string& bytes) {
  return bytes.substr(bytes.size() - std::min<std::size_t>(bytes.size(), 24));
}

struct StopCase {
  const char* name;
  int signal_number;
};

void PrintTo(const StopCase& stop, std::ostream* out) { *out << stop.name; }

class SignalStopBase : public RelayAndEngine {
 protected:
  // The relay, started through a shell when it is to begin with `ignored`
  // ignored (as nohup starts it for SIGHUP), and the test's own client,
  // served.
  void StartRelayFor(RawClient& client, const char* ignored) {
    StartEngine();
    Process::Options options = RelayOptions();
    options.argv = {"/bin/sh", "-c", std::string("trap '' ") + ignored + "; exec \"$0\"",
                    GAZERELAY_PATH};
    ASSERT_NO_FATAL_FAILURE(StartRelay(options));
    ASSERT_TRUE(client.Connect());
    ASSERT_NO_FATAL_FAILURE(WaitForService());
  }

  // Stops the relay with `signal_number` and checks it died of it, as it
  // would without any handler of its own.
  void StopAndExpectDeathBy(int signal_number) {
    relay_->Signal(signal_number);
    EXPECT_EQ(relay_->WaitForExit(30s), 128 + signal_number) << Console().Text();
  }

  RawClient raw_client_;
};

class SignalStop : public SignalStopBase, public ::testing::WithParamInterface<StopCase> {
 protected:
  void SetUp() override {
#if GAZERELAY_UNDER_TSAN
    // ThreadSanitizer runs a signal's handler only once the thread it landed
    // on leaves its system call, and the relay's threads wait without end.
    GTEST_SKIP() << "ThreadSanitizer holds signal handlers back";
#endif
  }
};

TEST_P(SignalStop, WhileALineIsHalfSentResetsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(StallTheRelaysSend(raw_client_));

  ASSERT_NO_FATAL_FAILURE(StopAndExpectDeathBy(GetParam().signal_number));

  // The send was still blocked, so its line was unfinished: only a reset
  // will do, whatever the bytes that came before it.
  const auto [bytes, error] = raw_client_.ReadToTheEnd();
  EXPECT_EQ(error, ECONNRESET) << (error == 0 ? "an orderly end" : std::strerror(error))
                               << "; the last bytes: " << LastBytes(bytes);
}

TEST_P(SignalStop, WithOnlyWholeLinesSentEndsInOrder) {
  StartEngine();
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  ASSERT_TRUE(raw_client_.Connect());
  ASSERT_NO_FATAL_FAILURE(WaitForService());
  ASSERT_NO_FATAL_FAILURE(Command(raw_client_, "E+"));
  // The console narrates the change as the line goes out; a moment later the
  // relay is idle again with every line whole.
  Engine("state status.gazeTracking 2");
  ASSERT_TRUE(Console().WaitFor(relay_console::kGazeNotTracked)) << Console().Text();
  std::this_thread::sleep_for(200ms);

  ASSERT_NO_FATAL_FAILURE(StopAndExpectDeathBy(GetParam().signal_number));

  const auto [bytes, error] = raw_client_.ReadToTheEnd();
  EXPECT_EQ(error, 0) << std::strerror(error);
  EXPECT_TRUE(WholeReportLines(bytes)) << "the last bytes: " << LastBytes(bytes);
  EXPECT_NE(bytes.find("GN\r\n"), std::string::npos) << bytes;
}

// nohup's promise: a signal the relay was started ignoring does not stop it.
TEST_F(SignalStopBase, HangUpIgnoredFromTheStartStaysIgnored) {
  ASSERT_NO_FATAL_FAILURE(StartRelayFor(raw_client_, "HUP"));
  relay_->Signal(SIGHUP);
  ASSERT_NO_FATAL_FAILURE(Command(raw_client_, "E+"));
  ASSERT_TRUE(raw_client_.Send("X\r\n"));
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
