#include "support/sockets.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace testing_support {

namespace {

#ifdef _WIN32
using Native = SOCKET;
using Length = int;
constexpr Native kNativeInvalid = INVALID_SOCKET;
constexpr int kNoSignal = 0;  // Windows has no SIGPIPE

void StartOnce() {
  static const bool started = [] {
    WSADATA description;
    return WSAStartup(MAKEWORD(2, 2), &description) == 0;
  }();
  (void)started;
}
bool Refused() { return WSAGetLastError() == WSAECONNREFUSED; }
void CloseNative(Native s) { closesocket(s); }
#else
using Native = int;
using Length = std::size_t;
constexpr Native kNativeInvalid = -1;
constexpr int kNoSignal = MSG_NOSIGNAL;  // a peer that has gone must not kill the test

void StartOnce() {}
bool Refused() { return errno == ECONNREFUSED; }
void CloseNative(Native s) { close(s); }
#endif

Native ToNative(SocketHandle s) { return static_cast<Native>(s); }
SocketHandle FromNative(Native s) {
  return s == kNativeInvalid ? kNoSocket : static_cast<SocketHandle>(s);
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

bool CreateSocketPair(SocketHandle pair[2]) {
  StartOnce();
  pair[0] = pair[1] = kNoSocket;
#ifdef _WIN32
  const Native listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in address = Loopback(0);
  int size = sizeof address;
  Native ends[2] = {INVALID_SOCKET, INVALID_SOCKET};
  bool ok = bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (ok) {
    ends[1] = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ok = ends[1] != INVALID_SOCKET &&
         connect(ends[1], reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  if (ok) {
    ends[0] = accept(listener, nullptr, nullptr);
    ok = ends[0] != INVALID_SOCKET;
  }
  closesocket(listener);
  if (!ok) {
    for (const Native end : ends) {
      if (end != INVALID_SOCKET) closesocket(end);
    }
    return false;
  }
  pair[0] = FromNative(ends[0]);
  pair[1] = FromNative(ends[1]);
  return true;
#else
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  pair[0] = fds[0];
  pair[1] = fds[1];
  return true;
#endif
}

SocketHandle ConnectLoopback(std::uint16_t port, bool* refused) {
  StartOnce();
  if (refused != nullptr) *refused = false;
  const Native s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNativeInvalid) return kNoSocket;
  const sockaddr_in address = Loopback(port);
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (refused != nullptr) *refused = Refused();
    CloseNative(s);
    return kNoSocket;
  }
  const int one = 1;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return FromNative(s);
}

SocketHandle ListenOnAllInterfaces(std::uint16_t port) {
  StartOnce();
  const Native s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNativeInvalid) return kNoSocket;
  const int one = 1;
  sockaddr_in address = Loopback(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one) !=
          0 ||
      bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(s, 1) != 0) {
    CloseNative(s);
    return kNoSocket;
  }
  return FromNative(s);
}

bool SendAll(SocketHandle socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto chunk = static_cast<Length>(bytes.size() > 0x10000 ? 0x10000 : bytes.size());
    const auto n = send(ToNative(socket), bytes.data(), chunk, kNoSignal);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long ReceiveSome(SocketHandle socket, char* buffer, std::size_t size) {
  const auto chunk = static_cast<Length>(size > 0x10000 ? 0x10000 : size);
  const auto n = recv(ToNative(socket), buffer, chunk, 0);
  return n < 0 ? -1 : static_cast<long>(n);
}

long ReceiveReady(SocketHandle socket, char* buffer, std::size_t size) {
  // select with no wait instead of MSG_DONTWAIT, which Windows lacks; the
  // socket's own blocking mode stays as its owner set it.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(ToNative(socket), &readable);
  timeval now{0, 0};
  if (select(static_cast<int>(ToNative(socket)) + 1, &readable, nullptr, nullptr, &now) != 1)
    return -1;
  return ReceiveSome(socket, buffer, size);
}

std::uint16_t LocalPort(SocketHandle socket) {
  sockaddr_in address{};
  auto size = static_cast<socklen_t>(sizeof address);
  if (getsockname(ToNative(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

void CloseSocket(SocketHandle socket) {
  if (socket != kNoSocket) CloseNative(ToNative(socket));
}

std::string LocalHostName() {
  StartOnce();
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string LastSocketError() {
#ifdef _WIN32
  return "socket error " + std::to_string(WSAGetLastError());
#else
  return std::strerror(errno);
#endif
}

}  // namespace testing_support
