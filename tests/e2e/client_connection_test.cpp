// The client's connection as the real relay handles it at its edges: a run
// that ends while a line is only half sent, a client whose host vanishes
// without a word, and a host name that nothing resolves. Some of these need
// namespaces of their own (root); without them they are skipped.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "support/relay_session.h"

namespace e2e {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

using namespace relay_console;

using ClientConnection = RelayAndEngine;

TEST_F(ClientConnection, EndingWhileALineIsHalfSentResetsTheConnection) {
  RawClient client;
  ASSERT_NO_FATAL_FAILURE(StallTheRelaysSend(client));

  // Nothing after the X: bytes left unread would make the relay's close a
  // reset whatever it decided.
  const std::size_t before = Console().Text().size();
  ASSERT_TRUE(client.Send("X\r\n"));
  ASSERT_TRUE(Console().WaitFor(CommandEcho("X") + "\n", kPatience, before)) << Console().Text();
  ASSERT_EQ(relay_->WaitForExit(30s), 0) << Console().Text().substr(before);

  // Only now does the client read: everything the relay let go, then the end.
  const auto [bytes, error] = client.ReadToTheEnd();
  ASSERT_FALSE(bytes.empty());
  if (error == 0) {
    EXPECT_TRUE(WholeReportLines(bytes))
        << "an orderly end after a cut line; the last bytes: "
        << bytes.substr(bytes.size() - std::min<std::size_t>(bytes.size(), 24));
  } else {
    EXPECT_EQ(error, ECONNRESET) << std::strerror(error);
  }
}

// Switches loopback on or off in this test's network namespace.
bool SetLoopback(bool up) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool done = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (done) {
    if (up) {
      request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    } else {
      request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
    }
    done = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  close(fd);
  return done;
}

// Each test runs in a process of its own, so a namespace entered here holds
// for this test, the programs it starts and nothing else.
TEST_F(ClientConnection, ClientWhoseHostVanishesEndsTheServiceAsADisconnection) {
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << std::strerror(errno);
  ASSERT_TRUE(SetLoopback(true)) << std::strerror(errno);
  StartEngine();
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  RawClient client;
  ASSERT_TRUE(client.Connect());
  ASSERT_NO_FATAL_FAILURE(WaitForService());
  ASSERT_NO_FATAL_FAILURE(Command(client, "E+"));

  // From here on nothing reaches the client and nothing comes back from it,
  // as when its host loses power: no end of stream, no reset.
  const std::size_t before = Console().Text().size();
  ASSERT_TRUE(SetLoopback(false)) << std::strerror(errno);
  ASSERT_TRUE(Console().WaitFor(kClientGone, 120s, before)) << Console().Text().substr(before);
  ASSERT_EQ(relay_->WaitForExit(), 0) << Console().Text().substr(before);
  const std::string console = Console().Text();
  EXPECT_EQ(console.substr(console.size() - kEnding.size()), kEnding);
}

TEST_F(ClientConnection, HostNameThatDoesNotResolveStillServes) {
  if (unshare(CLONE_NEWUTS) != 0) GTEST_SKIP() << "no UTS namespace: " << std::strerror(errno);
  const std::string name = "gazerelay-unresolvable-host.invalid";
  ASSERT_EQ(sethostname(name.c_str(), name.size()), 0) << std::strerror(errno);

  StartEngine();
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  EXPECT_EQ(Console().Text(),
            std::string(kServerStarting) + HostName(name) + std::string(kAwaitingConnection));
  RawClient client;
  ASSERT_TRUE(client.Connect());
  ASSERT_NO_FATAL_FAILURE(WaitForService());
  ASSERT_NO_FATAL_FAILURE(Command(client, "X"));
  ASSERT_EQ(relay_->WaitForExit(), 0) << Console().Text();
}

}  // namespace
}  // namespace e2e
