// What only the POSIX file of the engine's TCP seam can show.

#include <gtest/gtest.h>

#include <string>

#include "gazeengine/tcp.h"

namespace {

using namespace gazeengine::tcp;

TEST(TcpListenPosix, AListenerGetsThePortBackWhileAnEarlierOnesConnectionLingers) {
  std::string why;
  const SocketHandle first = ListenOnLoopback(0, why);
  ASSERT_NE(first, kNoSocket) << why;
  const std::uint16_t port = BoundPort(first);
  Connection client;
  ASSERT_TRUE(client.Connect("127.0.0.1", port, 10000, why)) << why;
  SocketWatch watch{first, true, false, false};
  ASSERT_TRUE(WaitForSockets(std::span<SocketWatch>(&watch, 1), 10000) && watch.ready);
  const SocketHandle served = AcceptConnection(first);
  ASSERT_NE(served, kNoSocket);
  // The side that closes first keeps the connection in TIME_WAIT, as an
  // engine that ends keeps a browser's.
  CloseSocket(served);
  client.Close();
  CloseSocket(first);
  const SocketHandle again = ListenOnLoopback(port, why);
  EXPECT_NE(again, kNoSocket) << why;
  CloseSocket(again);
}

}  // namespace
