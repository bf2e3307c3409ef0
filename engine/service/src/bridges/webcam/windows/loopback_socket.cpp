#include "bridges/webcam/loopback_socket.h"

#include <winsock2.h>
// After winsock2.h, which it needs.
#include <ws2tcpip.h>

#include <climits>

#include "gazeengine/windows_sockets.h"

namespace gazeengine::service::webcam {
namespace {

SOCKET Native(SocketHandle handle) { return static_cast<SOCKET>(handle); }

bool NonBlockingAndPrivate(SOCKET socket) {
  // Not inherited: a child process must not keep the page's port or
  // connection alive.
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  u_long non_blocking = 1;
  // FIONBIO is an unsigned constant that the header's own macros build; the
  // call takes it as a long.
  return ioctlsocket(socket, static_cast<long>(FIONBIO), &non_blocking) == 0;
}

}  // namespace

SocketHandle ListenOnLoopback(std::uint16_t port, std::string& why) {
  if (!transport::StartWindowsSockets()) {
    why = "Windows Sockets cannot start";
    return kNoSocket;
  }
  const SOCKET created = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (created == INVALID_SOCKET) {
    why = transport::WindowsErrorText(WSAGetLastError());
    return kNoSocket;
  }
  // Exclusive: without it another program could bind the same port over
  // ours (Windows' SO_REUSEADDR would even invite that).
  const BOOL exclusive = TRUE;
  (void)setsockopt(created, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!NonBlockingAndPrivate(created) ||
      bind(created, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(created, 16) != 0) {
    why = transport::WindowsErrorText(WSAGetLastError());
    closesocket(created);
    return kNoSocket;
  }
  return static_cast<SocketHandle>(created);
}

std::uint16_t BoundPort(SocketHandle listener) {
  sockaddr_in address{};
  int size = sizeof address;
  if (getsockname(Native(listener), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

SocketHandle AcceptConnection(SocketHandle listener) {
  const SOCKET accepted = accept(Native(listener), nullptr, nullptr);
  if (accepted == INVALID_SOCKET) return kNoSocket;
  if (!NonBlockingAndPrivate(accepted)) {
    closesocket(accepted);
    return kNoSocket;
  }
  return static_cast<SocketHandle>(accepted);
}

long ReceiveSome(SocketHandle socket, char* buffer, std::size_t size) {
  const int capped = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  const int got = recv(Native(socket), buffer, capped, 0);
  if (got >= 0) return got;
  return WSAGetLastError() == WSAEWOULDBLOCK ? stream_io::kWouldBlock : stream_io::kFailed;
}

long SendSome(SocketHandle socket, const char* bytes, std::size_t size) {
  const int capped = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  const int sent = send(Native(socket), bytes, capped, 0);
  if (sent >= 0) return sent;
  return WSAGetLastError() == WSAEWOULDBLOCK ? stream_io::kWouldBlock : stream_io::kFailed;
}

void ShutdownSending(SocketHandle socket) { (void)shutdown(Native(socket), SD_SEND); }

void CloseSocket(SocketHandle socket) {
  if (socket != kNoSocket) closesocket(Native(socket));
}

bool WaitForSockets(std::span<SocketWatch> watches, int timeout_ms) {
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (const SocketWatch& watch : watches) {
    if (watch.want_read) FD_SET(Native(watch.socket), &readable);
    FD_SET(Native(watch.socket), &failed);
    if (watch.want_write) FD_SET(Native(watch.socket), &writable);
  }
  const int wait_ms = timeout_ms < 0 ? 0 : timeout_ms;
  timeval limit{wait_ms / 1000, (wait_ms % 1000) * 1000};
  if (select(0, &readable, &writable, &failed, &limit) == SOCKET_ERROR) return false;
  for (SocketWatch& watch : watches) {
    const SOCKET s = Native(watch.socket);
    watch.ready = (watch.want_read && FD_ISSET(s, &readable)) || FD_ISSET(s, &failed) ||
                  (watch.want_write && FD_ISSET(s, &writable));
  }
  return true;
}

}  // namespace gazeengine::service::webcam
