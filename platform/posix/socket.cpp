// Windows Sockets 1.1 semantics on POSIX sockets: blocking calls, a signal
// never interrupts a call, a vanished peer never raises SIGPIPE.

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/net.h"
#include "stream_io/posix_descriptor.h"

namespace platform {

static_assert(kAddressFamilyInet == AF_INET, "the relay's address family is the system's AF_INET");

namespace {

// A Socket that cannot be a descriptor gives -1, which every call rejects.
int Native(Socket socket) {
  return socket > 2 && socket <= INT_MAX ? static_cast<int>(socket) : -1;
}

// 0 means "no client" to the relay and 1 would receive console text.
Socket SocketAboveStandardStreams(int fd) {
  const int kept = stream_io::AboveStandardStreams(fd);
  return kept < 0 ? kInvalidSocket : kept;
}

int Result(int status) { return status < 0 ? kSocketError : 0; }

}  // namespace

int StartSockets(std::uint16_t /*version*/) { return 0; }

int GetHostName(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return kSocketError;
  const auto capacity = static_cast<std::size_t>(size);
  // A truncated name need not be terminated, so only a name that ends inside
  // the buffer counts.
  if (gethostname(buffer, capacity) != 0 || std::memchr(buffer, '\0', capacity) == nullptr) {
    buffer[0] = '\0';
    return kSocketError;
  }
  return 0;
}

bool LookUpHost(const char* name, HostEntry* entry) {
  if (name == nullptr || entry == nullptr) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The relay binds to every interface and wants only the address type, so a
  // name that nothing resolves (usual in containers) must not stop it.
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
    entry->address_type = AF_INET;
    return true;
  }
  entry->address_type = found->ai_family;
  freeaddrinfo(found);
  return true;
}

std::uint16_t HostToNetwork16(std::uint16_t value) { return htons(value); }

Socket CreateStreamSocket(int family) {
  return SocketAboveStandardStreams(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

int Bind(Socket socket, const SocketAddress& address) {
  const int fd = Native(socket);
  // Linux alone refuses the port for about a minute after the relay closed a
  // connection on it (TIME_WAIT); Windows does not. An active listener still
  // makes bind fail.
  const int reuse = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in native{};
  native.sin_family = static_cast<sa_family_t>(address.family);
  native.sin_port = address.port_network_order;
  native.sin_addr.s_addr = address.address_network_order;
  return Result(bind(fd, reinterpret_cast<const sockaddr*>(&native), sizeof native));
}

int Listen(Socket socket, int backlog) { return Result(listen(Native(socket), backlog)); }

Socket Accept(Socket listening) {
  const int fd = Native(listening);
  int connected;
  do {
    connected = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (connected < 0 && errno == EINTR);
  return SocketAboveStandardStreams(connected);
}

int KeepConnectionAlive(Socket socket) {
  const int fd = Native(socket);
  const int on = 1;
  // Keep-alive probes only a connection with nothing in flight; while lines
  // wait to be acknowledged Linux would retry for about a quarter of an hour,
  // so the user time-out bounds that case by the same total.
  const unsigned user_timeout_ms =
      1000u * (kKeepAliveIdleSeconds + kKeepAliveIntervalSeconds * kKeepAliveProbeCount);
  const bool set =
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof(int)) == 0 &&
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof(int)) == 0 &&
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbeCount, sizeof(int)) == 0 &&
      setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms) == 0;
  return set ? 0 : kSocketError;
}

Socket ConnectStream(const char* host, const char* port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host, port, &hints, &found); rc != 0) {
    error = gai_strerror(rc);
    return kInvalidSocket;
  }
  Socket connected = kInvalidSocket;
  for (const addrinfo* a = found; a != nullptr && connected == kInvalidSocket; a = a->ai_next) {
    const Socket s = SocketAboveStandardStreams(
        socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (s == kInvalidSocket) {
      error = std::strerror(errno);
    } else if (connect(Native(s), a->ai_addr, a->ai_addrlen) != 0) {
      error = std::strerror(errno);
      close(Native(s));
    } else {
      connected = s;
    }
  }
  freeaddrinfo(found);
  return connected;
}

int WaitUntilReadable(Socket socket) {
  const int fd = Native(socket);
  if (fd < 0) {
    errno = EBADF;
    return kSocketError;
  }
  if (fd >= FD_SETSIZE) {
    // An fd_set cannot hold this descriptor; poll answers the same question.
    pollfd entry{fd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&entry, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0 || (entry.revents & POLLNVAL) != 0) return kSocketError;
    return (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? 1 : 0;
  }
  fd_set read_set;
  int ready;
  do {
    FD_ZERO(&read_set);
    FD_SET(fd, &read_set);
    ready = select(fd + 1, &read_set, nullptr, nullptr, nullptr);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return kSocketError;
  return FD_ISSET(fd, &read_set) ? 1 : 0;
}

int Receive(Socket socket, char* buffer, int size) {
  if (size < 0) return kSocketError;
  ssize_t received;
  do {
    received = recv(Native(socket), buffer, static_cast<std::size_t>(size), 0);
  } while (received < 0 && errno == EINTR);
  return received < 0 ? kSocketError : static_cast<int>(received);
}

int Send(Socket socket, const char* data, int size) {
  if (size < 0) return kSocketError;
  const int fd = Native(socket);
  const auto total = static_cast<std::size_t>(size);
  std::size_t sent = 0;
  while (sent < total) {
    // MSG_NOSIGNAL: a client that has gone must not end the process with SIGPIPE.
    const ssize_t n = send(fd, data + sent, total - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kSocketError;
    }
    sent += static_cast<std::size_t>(n);
  }
  return size;
}

int ShutdownSocket(Socket socket) { return Result(shutdown(Native(socket), SHUT_RDWR)); }

int CloseSocket(Socket socket) {
  const int fd = Native(socket);
  // Like closesocket, this must also wake a thread blocked in send or recv on
  // the socket; Linux close() alone leaves such a thread blocked.
  (void)shutdown(fd, SHUT_RDWR);
  return Result(close(fd));
}

int CloseSocketWithReset(Socket socket) {
  const int fd = Native(socket);
  // No shutdown here, unlike CloseSocket: its end of stream could reach the
  // peer ahead of the reset and pass for a finished stream.
  const linger abort_at_once{1, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
  return Result(close(fd));
}

}  // namespace platform
