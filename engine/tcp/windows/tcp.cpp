#include "gazeengine/tcp.h"

#include <winsock2.h>
// After winsock2.h, which they need.
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <climits>
#include <vector>

#include "gazeengine/windows_sockets.h"

namespace gazeengine::tcp {
namespace {

SOCKET Native(SocketHandle handle) { return static_cast<SOCKET>(handle); }

int Capped(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

bool NonBlockingAndPrivate(SOCKET socket) {
  // Not inherited: a child process must not keep a port or a connection of
  // the engine alive.
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  u_long non_blocking = 1;
  // FIONBIO is an unsigned constant that the header's own macros build; the
  // call takes it as a long.
  return ioctlsocket(socket, static_cast<long>(FIONBIO), &non_blocking) == 0;
}

// 0 when connected, else the Windows Sockets error of the attempt.
int TryConnect(const addrinfo& address, int timeout_ms, SOCKET& out) {
  out = INVALID_SOCKET;
  const SOCKET created = socket(address.ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (created == INVALID_SOCKET) return WSAGetLastError();
  if (!NonBlockingAndPrivate(created)) {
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
  // Probes after 2 s idle, one a second.
  tcp_keepalive keep_alive{1, 2000, 1000};
  DWORD returned = 0;
  (void)WSAIoctl(created, SIO_KEEPALIVE_VALS, &keep_alive, sizeof keep_alive, nullptr, 0, &returned,
                 nullptr, nullptr);
  out = created;
  return 0;
}

// The stream addresses of `host`, for freeaddrinfo; null with `why` in the
// system's words.
addrinfo* LookUp(const std::string& host, const char* service, std::string& why) {
  if (!transport::StartWindowsSockets()) {
    why = "Windows Sockets cannot start";
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), service, &hints, &found) != 0) {
    why = transport::WindowsErrorText(WSAGetLastError());
    return nullptr;
  }
  return found;
}

}  // namespace

SocketHandle Connect(const std::string& host, std::uint16_t port, int timeout_ms,
                     std::string& why) {
  addrinfo* found = LookUp(host, std::to_string(port).c_str(), why);
  if (found == nullptr) return kNoSocket;
  int error = WSAECONNREFUSED;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    SOCKET connected = INVALID_SOCKET;
    error = TryConnect(*address, timeout_ms, connected);
    if (error == 0) {
      freeaddrinfo(found);
      return static_cast<SocketHandle>(connected);
    }
  }
  freeaddrinfo(found);
  why = transport::WindowsErrorText(error);
  return kNoSocket;
}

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
  const int got = recv(Native(socket), buffer, Capped(size), 0);
  if (got >= 0) return got;
  return WSAGetLastError() == WSAEWOULDBLOCK ? stream_io::kWouldBlock : stream_io::kFailed;
}

long SendSome(SocketHandle socket, const char* bytes, std::size_t size) {
  const int sent = send(Native(socket), bytes, Capped(size), 0);
  if (sent >= 0) return sent;
  return WSAGetLastError() == WSAEWOULDBLOCK ? stream_io::kWouldBlock : stream_io::kFailed;
}

void ShutdownSending(SocketHandle socket) { (void)shutdown(Native(socket), SD_SEND); }

void CloseSocket(SocketHandle socket) {
  if (socket != kNoSocket) closesocket(Native(socket));
}

std::string LastErrorText() { return transport::WindowsErrorText(WSAGetLastError()); }

bool WaitForSockets(std::span<SocketWatch> watches, int timeout_ms) {
  std::vector<WSAPOLLFD> entries;
  std::vector<std::size_t> watch_of;
  entries.reserve(watches.size());
  watch_of.reserve(watches.size());
  for (std::size_t i = 0; i < watches.size(); ++i) {
    SocketWatch& watch = watches[i];
    watch.ready = false;
    // WSAPoll reports a socket that is not there as invalid, where poll
    // passes over it; so it is left out.
    if (watch.socket == kNoSocket) continue;
    // WSAPoll takes only the normal-data flags.
    const short events = static_cast<short>((watch.want_read ? POLLRDNORM : 0) |
                                            (watch.want_write ? POLLWRNORM : 0));
    entries.push_back(WSAPOLLFD{Native(watch.socket), events, 0});
    watch_of.push_back(i);
  }
  if (entries.empty()) {
    // WSAPoll refuses an empty set, where poll just waits.
    Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return true;
  }
  if (WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeout_ms) == SOCKET_ERROR) {
    return false;
  }
  for (std::size_t j = 0; j < entries.size(); ++j) {
    watches[watch_of[j]].ready = entries[j].revents != 0;
  }
  return true;
}

bool LookUpHost(const std::string& host, std::string& why) {
  addrinfo* found = LookUp(host, nullptr, why);
  if (found == nullptr) return false;
  freeaddrinfo(found);
  return true;
}

}  // namespace gazeengine::tcp
