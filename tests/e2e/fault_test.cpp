// Faults from both sides of the relay, with real processes: an engine that dies
// or sends garbage mid-stream, and TCP clients that stop reading, flood it,
// reset the connection or trickle their bytes. Plus the engine endpoint's
// guard against other local users. Every wait is bounded.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/relay_session.h"

namespace e2e {
namespace {

using namespace testing_support;

using namespace std::chrono_literals;
using namespace relay_console;

// Polls `done` until it holds, for what no transcript announces.
bool Eventually(const std::function<bool()>& done, milliseconds timeout = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class RelayFaults : public RelayAndEngine {
 protected:
  // After a fault on the engine side from console offset `from` on: the relay
  // narrates the loss and the return in that order, and once the state query
  // of the new link is answered, gaze points reach the client again.
  void ExpectLinkComesBack(std::size_t from, std::string_view point) {
    const std::string narration =
        std::string(kDisconnected) + std::string(kTrying) + std::string(kConnected);
    ASSERT_TRUE(Console().WaitFor(narration, kPatience, from)) << Console().Text().substr(from);
    const std::size_t up_at = Console().Text().find(narration, from);
    ASSERT_TRUE(Console().WaitFor(kTracking, kPatience, up_at)) << Console().Text().substr(from);
    const std::size_t received_before = Received().Text().size();
    Engine("gaze " + std::string(point));
    std::string line = "GP " + std::string(point) + "\r\n";
    ASSERT_TRUE(Received().WaitFor(line, kPatience, received_before));
  }

  // Every byte the client got forms whole report lines: a fault may lose
  // lines, never cut one.
  void ExpectOnlyWholeReportLines() {
    static const std::regex kReportLine(R"((UP|UN|GT|GN|GP -?\d+ -?\d+)\r)");
    const std::string received = Received().Text();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), '\n');
    std::istringstream lines(received);
    std::string line;
    std::size_t count = 0;
    while (std::getline(lines, line)) {
      ASSERT_TRUE(std::regex_match(line, kReportLine)) << "line " << count << ": " << line;
      ++count;
    }
  }

  void EndWithX() {
    Command("X");
    ASSERT_EQ(relay_->WaitForExit(), 0) << Console().Text() << relay_->Errors().Text();
    EXPECT_EQ(Console().Text().find(kClientGone), std::string::npos);
  }
};

// Waits until gaze lines arrive steadily: `bytes` more than there are now.
bool GazeFlows(const Transcript& received, std::size_t bytes) {
  const std::size_t from = received.Text().size();
  return received.WaitUntil([&](const std::string& text) { return text.size() >= from + bytes; });
}

TEST_F(RelayFaults, EngineKilledMidStreamIsFollowedAndItsStaleSocketReplaced) {
  ASSERT_NO_FATAL_FAILURE(StartSession());
  Command("G+");
  Engine("stream 2000 1000000");
  ASSERT_TRUE(GazeFlows(Received(), 4000)) << Console().Text();

  const std::size_t lost_at = Console().Text().size();
  engine_->Signal(SIGKILL);
  ASSERT_EQ(engine_->WaitForExit(), 128 + SIGKILL);
  // A killed engine cannot tidy up: its socket file stays, with nobody behind
  // it, and must not keep the next engine from starting there.
  ASSERT_TRUE(std::filesystem::is_socket(endpoint()));
  ASSERT_TRUE(
      Console().WaitFor(std::string(kDisconnected) + std::string(kTrying), kPatience, lost_at));
  StartEngine();
  ASSERT_NO_FATAL_FAILURE(ExpectLinkComesBack(lost_at, "7 8"));
  EXPECT_TRUE(engine_->Running()) << engine_->Errors().Text();

  Command("E+");  // still serving the client
  ASSERT_NO_FATAL_FAILURE(EndWithX());
  ExpectOnlyWholeReportLines();
}

TEST_F(RelayFaults, MalformedFrameDropsTheLinkWhichComesBack) {
  ASSERT_NO_FATAL_FAILURE(StartSession());
  Command("G+");
  const std::size_t lost_at = Console().Text().size();
  Engine("stream 2000 4000");
  Engine("malformed");
  ASSERT_NO_FATAL_FAILURE(ExpectLinkComesBack(lost_at, "9 10"));
  // The engine is the same one; only the relay's link was dropped and made
  // again, and a stream flows over the new link.
  Engine("stream 2000 2000 11 12");
  ASSERT_TRUE(Received().WaitUntil(
      [](const std::string& text) { return Count(text, "GP 11 12\r\n") == 2000; }));
  ASSERT_NO_FATAL_FAILURE(EndWithX());
  ExpectOnlyWholeReportLines();
}

TEST_F(RelayFaults, ClientThatStopsReadingCannotHoldUpTheEnd) {
  // The X that follows finds the relay's handler stuck in its send.
  RawClient client;
  ASSERT_NO_FATAL_FAILURE(StallTheRelaysSend(client));

  const std::size_t before = Console().Text().size();
  ASSERT_TRUE(client.Send("X\r\n"));
  ASSERT_TRUE(Console().WaitFor(CommandEcho("X") + "\n", kPatience, before)) << Console().Text();
  // Shutdown gives a stuck handler a bounded time, then the run ends as usual.
  ASSERT_EQ(relay_->WaitForExit(30s), 0)
      << Console().Text().substr(before) << relay_->Errors().Text();
  const std::string console = Console().Text();
  EXPECT_NE(console.find(kShutdownUnclean, before), std::string::npos)
      << "the stuck handler is reported: " << console.substr(before);
  EXPECT_EQ(console.substr(console.size() - kEnding.size()), kEnding);
}

// Random bytes with no X at a line start, so the relay must read them all.
std::string RandomBytesWithoutEnd(std::size_t size) {
  std::mt19937 random(20240301);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(byte(random));
    const bool line_start = i == 0 || (i >= 2 && bytes[i - 2] == '\r' && bytes[i - 1] == '\n');
    if (line_start && bytes[i] == 'X') bytes[i] = 'Y';
  }
  return bytes;
}

TEST_F(RelayFaults, FloodOfRandomBytesKeepsMemoryBoundedAndTheServiceGoing) {
#if GAZERELAY_UNDER_TSAN
  constexpr std::size_t kFlood = 1 << 20;  // a system call per byte is slow there
#else
  constexpr std::size_t kFlood = 10 << 20;
#endif
  ASSERT_NO_FATAL_FAILURE(StartSession());
  const long peak_before = StatusKiB(relay_->pid(), "VmHWM");
  ASSERT_GT(peak_before, 0);

  const std::string flood = RandomBytesWithoutEnd(kFlood);
  client_.Send(flood);
  // Whatever line the flood left open ends here; then a real command.
  client_.Send("\r\n");
  // The relay takes a byte per call, so what the socket buffers still holds
  // may take a while.
  const std::size_t before = Console().Text().size();
  client_.Send("E+\r\n");
  ASSERT_TRUE(Console().WaitFor(CommandEcho("E+") + "\n", 90s, before));
  Engine("state status.gazeTracking 2");
  ASSERT_TRUE(Received().WaitFor("GN\r\n")) << "the relay serves on after the flood";

  const long peak_after = StatusKiB(relay_->pid(), "VmHWM");
  std::cout << "relay VmHWM before the flood " << peak_before << " KiB, after " << peak_after
            << " KiB\n";
  // The relay holds one line's capacity whatever the client sends; the flood
  // must not show in its peak memory.
  EXPECT_LT(peak_after - peak_before, 8 * 1024)
      << "VmHWM " << peak_before << " -> " << peak_after << " KiB";
#if !GAZERELAY_UNDER_ASAN && !GAZERELAY_UNDER_TSAN  // their shadow memory counts too
  EXPECT_LT(peak_after, 64 * 1024) << "VmHWM " << peak_after << " KiB";
#endif
  ASSERT_NO_FATAL_FAILURE(EndWithX());
}

TEST_F(RelayFaults, ResetInTheMiddleOfALineEndsTheRunInOrder) {
  StartEngine();
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  RawClient client;
  ASSERT_TRUE(client.Connect());
  ASSERT_NO_FATAL_FAILURE(WaitForService());
  ASSERT_TRUE(client.Send("G+"));
  client.Reset();
  ASSERT_EQ(relay_->WaitForExit(), 0) << Console().Text() << relay_->Errors().Text();
  const std::string console = Console().Text();
  EXPECT_NE(console.find(kClientGone), std::string::npos) << console;
  EXPECT_EQ(console.find(kCommandEchoStart), std::string::npos)
      << "a partial line is never carried out";
  EXPECT_EQ(console.substr(console.size() - kEnding.size()), kEnding);
}

TEST_F(RelayFaults, CommandTrickledOneByteASecondTakesEffectOnce) {
  ASSERT_NO_FATAL_FAILURE(StartSession());
  const std::size_t before = Console().Text().size();
  for (const char byte : std::string_view("G+\r\n")) {
    client_.Send(std::string_view(&byte, 1));
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(Console().WaitFor(CommandEcho("G+") + "\n", kPatience, before));
  Engine("gaze 5 6");
  ASSERT_TRUE(Received().WaitFor("GP 5 6\r\n"));
  EXPECT_EQ(Count(Console().Text().substr(before), "Comando"), 1u) << Console().Text();
  ASSERT_NO_FATAL_FAILURE(EndWithX());
}

// connect() to the engine's socket as user `uid`: 0 when it connects, else the errno.
int ConnectAsUser(const std::string& endpoint, uid_t uid, gid_t gid) {
  const pid_t child = fork();
  if (child == 0) {
    // Only system calls here: the parent has threads, the child has one.
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setgid, gid) != 0 ||
        syscall(SYS_setuid, uid) != 0) {
      _exit(255);
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, endpoint.c_str(), endpoint.size() + 1);
    const int result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    _exit(result == 0 ? 0 : (errno & 0x7F));
  }
  int status = 0;
  for (int i = 0; i < 1000 && waitpid(child, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EngineEndpoint, OtherLocalUsersCannotConnect) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  TempDirectory directory;
  const std::string endpoint = directory.path() + "/engine.sock";
  const std::unique_ptr<Process> engine = StartScriptedEngine(endpoint);
  ASSERT_TRUE(Eventually([&] { return ConnectAsUser(endpoint, 0, 0) == 0; }))
      << "the owner connects: " << engine->Errors().Text();

  EXPECT_EQ(ConnectAsUser(endpoint, kNobody, kNobody), EACCES) << "the directory keeps others out";
  // And were the directory opened to others, the socket itself still would.
  ASSERT_EQ(chmod(directory.path().c_str(), 0711), 0);
  EXPECT_EQ(ConnectAsUser(endpoint, kNobody, kNobody), EACCES) << "the socket keeps others out";
  chmod(directory.path().c_str(), 0700);
}

}  // namespace
}  // namespace e2e
