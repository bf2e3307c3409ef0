#pragma once
// Stream sockets with the semantics of Windows Sockets 1.1, which the relay is
// written against: blocking calls, one value for "no socket", -1 for a failed
// call (stream_io::kFailed, the engine's value for it too). Each platform file
// does only the system call and maps its errors here.
//
// Threads: any thread may call any function. One thread may receive on a socket
// while another sends on it.

#include <cstdint>
#include <string>

#include "stream_io/result.h"

namespace platform {

// A socket as the relay holds it. 0 never names an open socket (the relay
// uses 0 for "no client"), so the POSIX side keeps descriptors above 2.
using Socket = std::intptr_t;
inline constexpr Socket kInvalidSocket = -1;
// The relay's name for a failed call, after SOCKET_ERROR.
inline constexpr int kSocketError = static_cast<int>(stream_io::kFailed);

inline constexpr int kAddressFamilyInet = 2;  // AF_INET on every platform we build for
inline constexpr std::uint16_t kSocketsVersion11 = 0x0101;

// The part of a host entry that the relay uses.
struct HostEntry {
  int address_type = 0;
};

// An IPv4 socket address, all zero by default (family 0, port 0, any address).
struct SocketAddress {
  int family = 0;
  std::uint16_t port_network_order = 0;
  std::uint32_t address_network_order = 0;  // 0: every local interface
};

// Starts the sockets layer at `version` (major in the low byte). 0 on success,
// else a platform error code. POSIX has nothing to start and returns 0.
int StartSockets(std::uint16_t version);

// Writes the host name into buffer[0..size) NUL-terminated. 0 on success,
// kSocketError otherwise (the buffer then holds an empty string).
int GetHostName(char* buffer, int size);

// Looks the name up for its address type; false when the name has no IPv4
// entry. On POSIX a name that does not resolve at all gives an IPv4 entry
// instead: the relay binds to every interface and takes nothing but the type
// from the lookup, and host names that nothing resolves are common in
// containers. Windows keeps its own answer.
bool LookUpHost(const char* name, HostEntry* entry);

std::uint16_t HostToNetwork16(std::uint16_t value);

// A blocking TCP stream socket, or kInvalidSocket.
Socket CreateStreamSocket(int family);

int Bind(Socket socket, const SocketAddress& address);
int Listen(Socket socket, int backlog);

// Blocks until a client connects; the connected socket or kInvalidSocket.
Socket Accept(Socket listening);

// The keep-alive timings of a client connection: a peer silent for the idle
// time is probed every interval, and the connection ends after that many
// unanswered probes, so a client whose host vanished without a word is
// noticed within about a minute instead of holding the relay's only seat.
inline constexpr int kKeepAliveIdleSeconds = 20;
inline constexpr int kKeepAliveIntervalSeconds = 5;
inline constexpr int kKeepAliveProbeCount = 6;

// Turns TCP keep-alive on for the connected `socket` with the timings above,
// and, where the system has it, bounds how long sent data may stay
// unacknowledged by the same total (keep-alive probes only a connection with
// nothing in flight). 0, or kSocketError when an option was refused.
int KeepConnectionAlive(Socket socket);

// Connects a blocking TCP stream socket to `host` at `port` (each a name or a
// number), trying every address the lookup gives, of any family, in turn. The
// first socket that connects, or kInvalidSocket with `error` set to the
// system's own words for why the lookup or the last attempt failed.
Socket ConnectStream(const char* host, const char* port, std::string& error);

// Blocks until `socket` is readable or its connection ends (select on a read
// set holding only it, no time-out). 1 when the socket is in the returned set,
// 0 when it is not, kSocketError when the wait fails.
int WaitUntilReadable(Socket socket);

// Receives at most `size` bytes. The count, 0 when the peer closed the
// connection, kSocketError on a failure.
int Receive(Socket socket, char* buffer, int size);

// Sends all `size` bytes (as a blocking Windows socket does), never raising a
// signal when the peer has gone. The count sent, or kSocketError.
int Send(Socket socket, const char* data, int size);

// Ends a send or recv that another thread is blocked in on `socket`, and
// every later one, without closing it: the handle cannot be reused while that
// thread may still name it. 0, or kSocketError.
int ShutdownSocket(Socket socket);

int CloseSocket(Socket socket);

// Closes `socket` abortively (SO_LINGER {1, 0}): the connection is reset, what
// is still queued is dropped, and the peer gets an error rather than an end of
// stream, so it can tell a cut-off stream from a finished one. It sends no
// orderly end of its own; a call that another thread is blocked in is ended
// first with ShutdownSocket, whose end of stream cannot leave before the data
// queued ahead of it, which the reset then drops.
int CloseSocketWithReset(Socket socket);

}  // namespace platform
