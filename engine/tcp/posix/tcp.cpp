#include "gazeengine/tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "stream_io/posix_descriptor.h"

namespace gazeengine::tcp {
namespace {

// Above 2: the engine's log goes to standard error, which may be closed.
int NewSocket(int family) {
  return stream_io::AboveStandardStreams(
      socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

// Probes after 2 s idle, one a second, three unanswered: about 5 s to find a
// peer that vanished. The bridges' own silence limits catch a peer that is
// reachable but mute.
void KeepAlive(int fd) {
  const int on = 1;
  const int idle_s = 2;
  const int interval_s = 1;
  const int probes = 3;
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// The connected descriptor, or -1 with errno set.
int TryConnect(const addrinfo& address, int timeout_ms) {
  const int fd = NewSocket(address.ai_family);
  if (fd < 0) return -1;
  if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) return fd;
  if (errno == EINPROGRESS) {
    pollfd entry{fd, POLLOUT, 0};
    int ready = 0;
    while ((ready = poll(&entry, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    int status = 0;
    socklen_t size = sizeof status;
    if (ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &size) == 0) {
      if (status == 0) return fd;
      errno = status;
    } else if (ready == 0) {
      errno = ETIMEDOUT;
    }
  }
  const int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

// The stream addresses of `host`, for freeaddrinfo; null with `why` in the
// resolver's words.
addrinfo* LookUp(const std::string& host, const char* service, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int looked_up = getaddrinfo(host.c_str(), service, &hints, &found);
  if (looked_up != 0) {
    why = gai_strerror(looked_up);
    return nullptr;
  }
  return found;
}

}  // namespace

SocketHandle Connect(const std::string& host, std::uint16_t port, int timeout_ms,
                     std::string& why) {
  addrinfo* found = LookUp(host, std::to_string(port).c_str(), why);
  if (found == nullptr) return kNoSocket;
  int error = ECONNREFUSED;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    const int fd = TryConnect(*address, timeout_ms);
    if (fd >= 0) {
      freeaddrinfo(found);
      const int no_delay = 1;
      (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
      KeepAlive(fd);
      return fd;
    }
    error = errno;
  }
  freeaddrinfo(found);
  why = std::strerror(error);
  return kNoSocket;
}

SocketHandle ListenOnLoopback(std::uint16_t port, std::string& why) {
  const int fd = NewSocket(AF_INET);
  if (fd < 0) {
    why = std::strerror(errno);
    return kNoSocket;
  }
  // A browser's connections linger in TIME_WAIT after the engine ends; a new
  // engine must still get the port at once. A live listener still blocks it.
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 16) != 0) {
    why = std::strerror(errno);
    close(fd);
    return kNoSocket;
  }
  return fd;
}

std::uint16_t BoundPort(SocketHandle listener) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (getsockname(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

SocketHandle AcceptConnection(SocketHandle listener) {
  const int fd = stream_io::AboveStandardStreams(
      accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  return fd < 0 ? kNoSocket : fd;
}

long ReceiveSome(SocketHandle socket, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = recv(static_cast<int>(socket), buffer, size, 0);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? stream_io::kWouldBlock : stream_io::kFailed;
  }
}

long SendSome(SocketHandle socket, const char* bytes, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL: a peer that vanished must not end the engine with SIGPIPE.
    const ssize_t sent = send(static_cast<int>(socket), bytes, size, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<long>(sent);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? stream_io::kWouldBlock : stream_io::kFailed;
  }
}

void ShutdownSending(SocketHandle socket) { (void)shutdown(static_cast<int>(socket), SHUT_WR); }

void CloseSocket(SocketHandle socket) {
  if (socket != kNoSocket) close(static_cast<int>(socket));
}

std::string LastErrorText() { return std::strerror(errno); }

bool WaitForSockets(std::span<SocketWatch> watches, int timeout_ms) {
  std::vector<pollfd> entries;
  entries.reserve(watches.size());
  for (SocketWatch& watch : watches) {
    watch.ready = false;
    // poll passes over a negative descriptor, as the contract asks of kNoSocket.
    entries.push_back(pollfd{
        static_cast<int>(watch.socket),
        static_cast<short>((watch.want_read ? POLLIN : 0) | (watch.want_write ? POLLOUT : 0)), 0});
  }
  const int ready = poll(entries.data(), entries.size(), timeout_ms);
  if (ready < 0) return errno == EINTR;
  for (std::size_t i = 0; i < watches.size(); ++i) watches[i].ready = entries[i].revents != 0;
  return true;
}

bool LookUpHost(const std::string& host, std::string& why) {
  addrinfo* found = LookUp(host, nullptr, why);
  if (found == nullptr) return false;
  freeaddrinfo(found);
  return true;
}

}  // namespace gazeengine::tcp
