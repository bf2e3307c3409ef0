#include "bridges/peer_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "stream_io/posix_descriptor.h"

namespace gazeengine::service {
namespace {

// 1 when `fd` has the event, 0 on time-out, -1 on failure.
int WaitFor(int fd, short event, int timeout_ms) {
  pollfd entry{fd, event, 0};
  for (;;) {
    const int ready = poll(&entry, 1, timeout_ms);
    if (ready >= 0) return ready;
    if (errno != EINTR) return -1;
  }
}

// A peer that vanished without a FIN (a tracker PC that lost power or the
// network) is found by the kernel within about 5 s: probes after 2 s idle,
// one a second, three unanswered. The bridges' own silence limits catch a
// peer that is reachable but mute.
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
  // Above 2: the engine's log goes to standard error, which may be closed.
  const int fd = stream_io::AboveStandardStreams(
      socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd < 0) return -1;
  if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) return fd;
  if (errno == EINPROGRESS) {
    const int ready = WaitFor(fd, POLLOUT, timeout_ms);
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

}  // namespace

bool PeerSocket::Connect(const std::string& host, std::uint16_t port, int timeout_ms,
                         std::string& why) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int looked_up = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (looked_up != 0) {
    why = gai_strerror(looked_up);
    return false;
  }
  int error = ECONNREFUSED;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    const int fd = TryConnect(*address, timeout_ms);
    if (fd >= 0) {
      freeaddrinfo(found);
      const int no_delay = 1;
      (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
      KeepAlive(fd);
      handle_ = fd;
      return true;
    }
    error = errno;
  }
  freeaddrinfo(found);
  why = std::strerror(error);
  return false;
}

bool PeerSocket::SendAll(std::string_view bytes, int timeout_ms, std::string& why) {
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that vanished must not end the engine with SIGPIPE.
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLOUT, timeout_ms) > 0) continue;
    why = errno == EAGAIN || errno == EWOULDBLOCK ? "the peer takes nothing" : std::strerror(errno);
    return false;
  }
  return true;
}

long PeerSocket::Receive(char* buffer, std::size_t size, int timeout_ms, std::string& why) {
  const int fd = static_cast<int>(handle_);
  const int ready = WaitFor(fd, POLLIN, timeout_ms);
  if (ready == 0) return stream_io::kWouldBlock;
  if (ready < 0) {
    why = std::strerror(errno);
    return stream_io::kFailed;
  }
  for (;;) {
    const ssize_t got = recv(fd, buffer, size, 0);
    if (got >= 0) return static_cast<long>(got);  // 0: stream_io::kEnded
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return stream_io::kWouldBlock;
    why = std::strerror(errno);
    return stream_io::kFailed;
  }
}

void PeerSocket::Close() {
  if (handle_ >= 0) {
    close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

}  // namespace gazeengine::service
