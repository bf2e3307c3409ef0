#pragma once
// What the Windows link's test files share: Winsock started for the tests'
// own sockets, and loopback addresses to bind or connect them to.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "gazeengine/transport.h"

namespace transport_testing {

// The test's own sockets need Winsock started, whatever the link does for its
// own; once per test program, however many files include this.
class WinsockStarted : public ::testing::Environment {
 public:
  void SetUp() override {
    WSADATA description;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &description), 0);
  }
  void TearDown() override { WSACleanup(); }
};
inline ::testing::Environment* const kWinsockStarted =
    ::testing::AddGlobalTestEnvironment(new WinsockStarted);

inline sockaddr_in LoopbackAddress(u_short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The address a link socket is bound to.
inline sockaddr_in LocalAddress(gazeengine::transport::Handle handle) {
  sockaddr_in address{};
  int size = sizeof address;
  getsockname(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(&address), &size);
  return address;
}

}  // namespace transport_testing
