// What the listener asks of POSIX sockets beyond the Windows Sockets calls:
// a host name that does not resolve must not stop the relay, and the accepted
// connection must notice a client whose host vanished without a word.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "client/listener.h"
#include "client/protocol.h"
#include "platform/net.h"
#include "support/patience.h"
#include "support/sockets.h"

namespace {

using std::chrono::milliseconds;
using testing_support::kNoSocket;
using testing_support::SocketHandle;

using testing_support::kPatience;

struct LookUpCase {
  const char* name;
  const char* host;
};

// The relay takes only the address type from the lookup and binds to every
// interface, so every name gives IPv4, resolvable or not.
const LookUpCase kLookUpCases[] = {
    {"a name that resolves", "localhost"},
    {"a name nothing resolves", "gazerelay-test-host.invalid"},
    {"an empty name", ""},
};

TEST(HostLookUp, GivesIPv4WhetherOrNotTheNameResolves) {
  for (const LookUpCase& c : kLookUpCases) {
    SCOPED_TRACE(c.name);
    platform::HostEntry entry;
    ASSERT_TRUE(platform::LookUpHost(c.host, &entry));
    EXPECT_EQ(entry.address_type, AF_INET);
  }
}

int IntOption(platform::Socket socket, int level, int option) {
  int value = -1;
  socklen_t size = sizeof value;
  if (getsockopt(static_cast<int>(socket), level, option, &value, &size) != 0) return -1;
  return value;
}

// The accepted socket itself, as the listener hands it to the run.
TEST(ListenerKeepAlive, AcceptedClientIsProbedAndDroppedWithinAboutAMinute) {
  std::future<platform::Socket> served = std::async(std::launch::async, StartServer);
  SocketHandle client = kNoSocket;
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  bool refused = true;
  while (client == kNoSocket && refused && std::chrono::steady_clock::now() < give_up) {
    client = testing_support::ConnectLoopback(ServerPort, &refused);
    if (client == kNoSocket) std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_NE(client, kNoSocket) << testing_support::LastSocketError();
  ASSERT_EQ(served.wait_for(kPatience), std::future_status::ready);
  const platform::Socket socket = served.get();
  ASSERT_NE(socket, 0);

  EXPECT_EQ(IntOption(socket, SOL_SOCKET, SO_KEEPALIVE), 1);
  const int idle = IntOption(socket, IPPROTO_TCP, TCP_KEEPIDLE);
  const int interval = IntOption(socket, IPPROTO_TCP, TCP_KEEPINTVL);
  const int probes = IntOption(socket, IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_EQ(idle, platform::kKeepAliveIdleSeconds);
  EXPECT_EQ(interval, platform::kKeepAliveIntervalSeconds);
  EXPECT_EQ(probes, platform::kKeepAliveProbeCount);
  const int noticed_within_s = idle + interval * probes;
  EXPECT_GT(idle, 0);
  EXPECT_GT(probes, 0);
  EXPECT_LE(noticed_within_s, 60) << "a vanished client is noticed within about a minute";
  // Keep-alive waits while lines are unacknowledged; the user time-out covers
  // a client that vanished in the middle of a stream, in the same time.
  EXPECT_EQ(IntOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT), 1000 * noticed_within_s);

  (void)platform::CloseSocket(socket);
  testing_support::CloseSocket(client);
}

}  // namespace
