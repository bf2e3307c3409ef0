#pragma once
// TCP on 127.0.0.1 for the webcam page's server: the listener, the
// connections it accepts and a wait over all of them. The same functions on
// each platform, one file each (posix/, windows/); everything else of the
// server is portable.
//
// Threads: the webcam source's thread only.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "stream_io/result.h"

namespace gazeengine::service::webcam {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// Listens on 127.0.0.1 `port` (0: a free port the system picks). kNoSocket
// with `why` in the system's words when it cannot.
SocketHandle ListenOnLoopback(std::uint16_t port, std::string& why);
// The port a listener is bound to.
std::uint16_t BoundPort(SocketHandle listener);
// A waiting connection, non-blocking, or kNoSocket when none waits.
SocketHandle AcceptConnection(SocketHandle listener);

// What the socket takes or gives now: the count; stream_io::kEnded (a read
// only) when the peer closed; stream_io::kWouldBlock; stream_io::kFailed.
long ReceiveSome(SocketHandle socket, char* buffer, std::size_t size);
long SendSome(SocketHandle socket, const char* bytes, std::size_t size);
// Says the engine will send no more (the peer reads the end), and keeps
// the socket open for reading.
void ShutdownSending(SocketHandle socket);
void CloseSocket(SocketHandle socket);

struct SocketWatch {
  SocketHandle socket = kNoSocket;
  bool want_read = true;
  bool want_write = false;
  bool ready = false;  // readable or writable as wanted, or closed or failed
};
// The most sockets one wait takes (Windows' select has a fixed set size).
inline constexpr std::size_t kMaxWatched = 48;
// Waits at most `timeout_ms` for one of `watches` to be ready; marks them.
// False when the wait itself failed.
bool WaitForSockets(std::span<SocketWatch> watches, int timeout_ms);

}  // namespace gazeengine::service::webcam
