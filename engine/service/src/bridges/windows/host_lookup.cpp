/*
 * Tests whether a host name resolves, keeping none of the addresses. Windows Sockets must be
 * started first, as getaddrinfo fails without it; the list it allocates on success is freed at
 * once.
 */
#include "bridges/host_lookup.h"

#include <winsock2.h>
// After winsock2.h, which it needs.
#include <ws2tcpip.h>

#include "gazeengine/windows_sockets.h"

namespace gazeengine::service::bridge {

bool LookUpHost(const std::string& host, std::string& why) {
  if (!transport::StartWindowsSockets()) {
    why = "Windows Sockets cannot start";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
    why = transport::WindowsErrorText(WSAGetLastError());
    return false;
  }
  freeaddrinfo(found);
  return true;
}

}  // namespace gazeengine::service::bridge
