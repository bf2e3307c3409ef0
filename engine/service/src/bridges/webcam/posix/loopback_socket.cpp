#include "bridges/webcam/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "stream_io/posix_descriptor.h"

namespace gazeengine::service::webcam {

SocketHandle ListenOnLoopback(std::uint16_t port, std::string& why) {
  // Above 2: the engine's log goes to standard error, which may be closed.
  const int fd = stream_io::AboveStandardStreams(
      socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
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
    // MSG_NOSIGNAL: a browser tab that closed must not end the engine.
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

bool WaitForSockets(std::span<SocketWatch> watches, int timeout_ms) {
  std::vector<pollfd> entries;
  entries.reserve(watches.size());
  for (const SocketWatch& watch : watches) {
    entries.push_back(pollfd{
        static_cast<int>(watch.socket),
        static_cast<short>((watch.want_read ? POLLIN : 0) | (watch.want_write ? POLLOUT : 0)), 0});
  }
  const int ready = poll(entries.data(), entries.size(), timeout_ms);
  if (ready < 0) return errno == EINTR;
  for (std::size_t i = 0; i < watches.size(); ++i) watches[i].ready = entries[i].revents != 0;
  return true;
}

}  // namespace gazeengine::service::webcam
