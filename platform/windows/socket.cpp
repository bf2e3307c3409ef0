// Windows Sockets 1.1, which the relay's socket semantics are taken from: each
// function is the system call itself, with SOCKET mapped to platform::Socket.

#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstring>
#include <string>

#include "platform/net.h"

namespace platform {

static_assert(kAddressFamilyInet == AF_INET, "the relay's address family is the system's AF_INET");
static_assert(sizeof(Socket) >= sizeof(SOCKET), "a Socket holds every SOCKET value");

namespace {

// SOCKET is unsigned and INVALID_SOCKET is its largest value; the relay's
// "no socket" is -1 of a signed type, the same bits.
SOCKET Native(Socket socket) {
  return socket == kInvalidSocket ? INVALID_SOCKET : static_cast<SOCKET>(socket);
}

Socket Portable(SOCKET socket) {
  return socket == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(socket);
}

int Result(int status) { return status == SOCKET_ERROR ? kSocketError : 0; }

// The system's message for the last Windows Sockets error, without the line
// break and full stop that FormatMessage ends it with, so that it can sit
// inside a sentence.
std::string LastErrorText() {
  const int code = WSAGetLastError();
  char text[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  std::string message(text, n);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return message.empty() ? "socket error " + std::to_string(code) : message;
}

}  // namespace

int StartSockets(std::uint16_t version) {
  WSADATA description;
  return WSAStartup(version, &description);
}

int GetHostName(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return kSocketError;
  // A name that does not fit need not come back terminated; only one that
  // ends inside the buffer counts.
  if (gethostname(buffer, size) != 0 ||
      std::memchr(buffer, '\0', static_cast<std::size_t>(size)) == nullptr) {
    buffer[0] = '\0';
    return kSocketError;
  }
  return 0;
}

bool LookUpHost(const char* name, HostEntry* entry) {
  if (name == nullptr || entry == nullptr) return false;
  const hostent* found = gethostbyname(name);
  if (found == nullptr || found->h_addrtype != AF_INET) return false;
  entry->address_type = found->h_addrtype;
  return true;
}

std::uint16_t HostToNetwork16(std::uint16_t value) { return htons(value); }

Socket CreateStreamSocket(int family) { return Portable(socket(family, SOCK_STREAM, 0)); }

int Bind(Socket socket, const SocketAddress& address) {
  // No SO_REUSEADDR here: on Windows it would let another program bind the
  // same port and take the relay's client.
  sockaddr_in native{};
  native.sin_family = static_cast<decltype(native.sin_family)>(address.family);
  native.sin_port = address.port_network_order;
  native.sin_addr.s_addr = address.address_network_order;
  return Result(bind(Native(socket), reinterpret_cast<const sockaddr*>(&native), sizeof native));
}

int Listen(Socket socket, int backlog) { return Result(listen(Native(socket), backlog)); }

Socket Accept(Socket listening) { return Portable(accept(Native(listening), nullptr, nullptr)); }

int KeepConnectionAlive(Socket socket) {
  // SIO_KEEPALIVE_VALS turns keep-alive on with its idle time and interval on
  // every Windows; the probe count is an option of newer systems only (the
  // value of TCP_KEEPCNT, which MinGW's headers lack), and where it is
  // refused the system's own count of ten gives a little over a minute.
  constexpr int kTcpKeepCount = 16;
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = 1000u * kKeepAliveIdleSeconds;
  settings.keepaliveinterval = 1000u * kKeepAliveIntervalSeconds;
  DWORD returned = 0;
  if (WSAIoctl(Native(socket), SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0,
               &returned, nullptr, nullptr) == SOCKET_ERROR) {
    return kSocketError;
  }
  const DWORD count = kKeepAliveProbeCount;
  (void)setsockopt(Native(socket), IPPROTO_TCP, kTcpKeepCount,
                   reinterpret_cast<const char*>(&count), sizeof count);
  return 0;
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
    const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      error = LastErrorText();
    } else if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      error = LastErrorText();
      closesocket(s);
    } else {
      connected = Portable(s);
    }
  }
  freeaddrinfo(found);
  return connected;
}

int WaitUntilReadable(Socket socket) {
  fd_set read_set;
  FD_ZERO(&read_set);
  FD_SET(Native(socket), &read_set);
  // The first argument is ignored by Windows Sockets.
  if (select(0, &read_set, nullptr, nullptr, nullptr) == SOCKET_ERROR) return kSocketError;
  return FD_ISSET(Native(socket), &read_set) ? 1 : 0;
}

int Receive(Socket socket, char* buffer, int size) {
  if (size < 0) return kSocketError;
  const int received = recv(Native(socket), buffer, size, 0);
  return received == SOCKET_ERROR ? kSocketError : received;
}

int Send(Socket socket, const char* data, int size) {
  if (size < 0) return kSocketError;
  // A blocking send normally takes everything at once; the loop covers the
  // rare partial send so that a line never leaves cut short.
  int sent = 0;
  while (sent < size) {
    const int n = send(Native(socket), data + sent, size - sent, 0);
    if (n == SOCKET_ERROR || n == 0) return kSocketError;
    sent += n;
  }
  return size;
}

int ShutdownSocket(Socket socket) {
  const int result = Result(shutdown(Native(socket), SD_BOTH));
  // Wine's shutdown may leave a blocked call waiting; cancelling it does not.
  (void)CancelIoEx(reinterpret_cast<HANDLE>(Native(socket)), nullptr);
  return result;
}

int CloseSocket(Socket socket) {
  // Closing must end a send or recv that another thread is blocked in (a
  // client that stopped reading must not hold up the shutdown). Windows'
  // closesocket does that alone, Wine's does not; cancelling the socket's
  // pending calls first works on both.
  (void)CancelIoEx(reinterpret_cast<HANDLE>(Native(socket)), nullptr);
  return Result(closesocket(Native(socket)));
}

int CloseSocketWithReset(Socket socket) {
  const linger abort_at_once{1, 0};
  (void)setsockopt(Native(socket), SOL_SOCKET, SO_LINGER,
                   reinterpret_cast<const char*>(&abort_at_once), sizeof abort_at_once);
  (void)CancelIoEx(reinterpret_cast<HANDLE>(Native(socket)), nullptr);
  return Result(closesocket(Native(socket)));
}

}  // namespace platform
