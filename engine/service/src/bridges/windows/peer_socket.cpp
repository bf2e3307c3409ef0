#include "bridges/peer_socket.h"

#include <winsock2.h>
// After winsock2.h, which it needs.
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <climits>

#include "gazeengine/windows_sockets.h"

namespace gazeengine::service {
namespace {

// 1 when ready, 0 on time-out, SOCKET_ERROR on failure.
int WaitFor(SOCKET socket, bool writable, int timeout_ms) {
  fd_set wanted;
  fd_set errors;
  FD_ZERO(&wanted);
  FD_ZERO(&errors);
  FD_SET(socket, &wanted);
  FD_SET(socket, &errors);
  const int wait_ms = timeout_ms < 0 ? 0 : timeout_ms;
  timeval limit{wait_ms / 1000, (wait_ms % 1000) * 1000};
  return select(0, writable ? nullptr : &wanted, writable ? &wanted : nullptr, &errors, &limit);
}

// 0 when connected, else the Windows Sockets error of the attempt.
int TryConnect(const addrinfo& address, int timeout_ms, SOCKET& out) {
  out = INVALID_SOCKET;
  const SOCKET created = socket(address.ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (created == INVALID_SOCKET) return WSAGetLastError();
  // Not inherited: a child process must not keep the peer's connection alive.
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(created), HANDLE_FLAG_INHERIT, 0);
  u_long non_blocking = 1;
  // FIONBIO is an unsigned constant that the header's own macros build; the
  // call takes it as a long.
  if (ioctlsocket(created, static_cast<long>(FIONBIO), &non_blocking) != 0) {
    const int error = WSAGetLastError();
    closesocket(created);
    return error;
  }
  const int error = transport::ConnectWithin(created, address.ai_addr,
                                             static_cast<int>(address.ai_addrlen), timeout_ms);
  if (error != 0) {
    closesocket(created);
    return error;
  }
  const BOOL no_delay = TRUE;
  (void)setsockopt(created, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay),
                   sizeof no_delay);
  // A peer that vanished without a FIN (a tracker PC that lost power or the
  // network) is found within seconds: probes after 2 s idle, one a second.
  tcp_keepalive keep_alive{1, 2000, 1000};
  DWORD returned = 0;
  (void)WSAIoctl(created, SIO_KEEPALIVE_VALS, &keep_alive, sizeof keep_alive, nullptr, 0, &returned,
                 nullptr, nullptr);
  out = created;
  return 0;
}

SOCKET Native(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

}  // namespace

bool PeerSocket::Connect(const std::string& host, std::uint16_t port, int timeout_ms,
                         std::string& why) {
  Close();
  if (!transport::StartWindowsSockets()) {
    why = "Windows Sockets cannot start";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    why = transport::WindowsErrorText(WSAGetLastError());
    return false;
  }
  int error = WSAECONNREFUSED;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    SOCKET connected = INVALID_SOCKET;
    error = TryConnect(*address, timeout_ms, connected);
    if (error == 0) {
      freeaddrinfo(found);
      handle_ = static_cast<std::intptr_t>(connected);
      return true;
    }
  }
  freeaddrinfo(found);
  why = transport::WindowsErrorText(error);
  return false;
}

bool PeerSocket::SendAll(std::string_view bytes, int timeout_ms, std::string& why) {
  const SOCKET socket = Native(handle_);
  while (!bytes.empty()) {
    const int chunk = bytes.size() > INT_MAX ? INT_MAX : static_cast<int>(bytes.size());
    const int sent = send(socket, bytes.data(), chunk, 0);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK && WaitFor(socket, true, timeout_ms) > 0) continue;
    why = error == WSAEWOULDBLOCK ? "the peer takes nothing" : transport::WindowsErrorText(error);
    return false;
  }
  return true;
}

long PeerSocket::Receive(char* buffer, std::size_t size, int timeout_ms, std::string& why) {
  const SOCKET socket = Native(handle_);
  const int ready = WaitFor(socket, false, timeout_ms);
  if (ready == 0) return stream_io::kWouldBlock;
  if (ready == SOCKET_ERROR) {
    why = transport::WindowsErrorText(WSAGetLastError());
    return stream_io::kFailed;
  }
  const int capped = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  const int got = recv(socket, buffer, capped, 0);
  if (got >= 0) return got;  // 0: stream_io::kEnded
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return stream_io::kWouldBlock;
  why = transport::WindowsErrorText(error);
  return stream_io::kFailed;
}

void PeerSocket::Close() {
  if (handle_ != -1) {
    closesocket(Native(handle_));
    handle_ = -1;
  }
}

}  // namespace gazeengine::service
