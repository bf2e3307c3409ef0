/*
 * Tests whether a host name resolves for a stream socket, keeping none of the addresses.
 */
#include "bridges/host_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

namespace gazeengine::service::bridge {

bool LookUpHost(const std::string& host, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int looked_up = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (looked_up != 0) {
    why = gai_strerror(looked_up);
    return false;
  }
  // Only a successful lookup leaves a list to free, so the failure return skips this.
  freeaddrinfo(found);
  return true;
}

}  // namespace gazeengine::service::bridge
