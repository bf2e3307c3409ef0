#pragma once
// Plain stream sockets for tests, the same calls on every system: a connected
// pair standing in for a client connection, and a loopback TCP client.
// Winsock is started on first use.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// Two connected, blocking stream sockets (a Unix socket pair on POSIX, a
// loopback TCP pair on Windows).
bool CreateSocketPair(SocketHandle pair[2]);

// A TCP connection to 127.0.0.1:`port` with Nagle off, or kNoSocket with
// `*refused` telling whether the port refused it.
SocketHandle ConnectLoopback(std::uint16_t port, bool* refused = nullptr);

// A socket listening on every interface at `port` with SO_REUSEADDR, or
// kNoSocket.
SocketHandle ListenOnAllInterfaces(std::uint16_t port);

// Sends all of `bytes` (never raising SIGPIPE); false when the peer is gone.
bool SendAll(SocketHandle socket, std::string_view bytes);

// Waits for data: the count, 0 when the peer closed, -1 on a failure.
long ReceiveSome(SocketHandle socket, char* buffer, std::size_t size);

// Only what has already arrived: the count, 0 when the peer closed, -1 when
// nothing is there (or on a failure). Never waits.
long ReceiveReady(SocketHandle socket, char* buffer, std::size_t size);

// The local port a bound TCP socket has (also one that the platform layer
// made), or 0.
std::uint16_t LocalPort(SocketHandle socket);

void CloseSocket(SocketHandle socket);

// The name the system's socket layer gives this machine, or "" when it gives none.
std::string LocalHostName();

// The last socket failure as text.
std::string LastSocketError();

}  // namespace testing_support
