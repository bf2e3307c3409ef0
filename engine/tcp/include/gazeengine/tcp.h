#pragma once
// TCP for the engine's bridges and servers: a client connection to a
// tracker's own server, and listeners on 127.0.0.1 with the connections they
// accept, all waited on together. The functions over handles are the system
// calls, one file per platform (posix/, windows/); Connection and the waits
// with a deadline are portable code over them (connection.cpp).
//
// Every socket made here is non-blocking and is not inherited by child
// processes. The results are the stream_io vocabulary.
//
// Threads: a socket belongs to one thread at a time; the functions keep no
// state of their own, so different threads may use different sockets.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "stream_io/result.h"

namespace gazeengine::tcp {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// Connects to `host` (a name or an address) at `port`, trying each address
// the lookup gives and waiting at most `timeout_ms` for each. Small writes
// leave at once (no Nagle), and a peer that vanished without a FIN (a
// tracker PC that lost power or the network) is found within seconds by
// keep-alive probes. kNoSocket with `why` in the system's words
// ("Connection refused") when no address takes the connection.
SocketHandle Connect(const std::string& host, std::uint16_t port, int timeout_ms, std::string& why);

// Whether `host` (a name or an address) gives at least one address, for a
// bridge whose connection library looks names up out of sight (ZeroMQ tries
// again in the background, so a name that never resolves looks like a peer
// that never answers). False with `why` in the resolver's words ("Temporary
// failure in name resolution"). Blocks as long as the system's resolver.
bool LookUpHost(const std::string& host, std::string& why);

// Listens on 127.0.0.1 `port` (0: a free port the system picks). A live
// listener on the port makes this fail; on POSIX the connections that linger
// after an earlier listener closed do not, while Windows, which keeps the
// port exclusive to one program, may wait for them. kNoSocket with `why`
// when it cannot.
SocketHandle ListenOnLoopback(std::uint16_t port, std::string& why);
// The port a listener is bound to; 0 when the system does not say.
std::uint16_t BoundPort(SocketHandle listener);
// A waiting connection, or kNoSocket when none waits.
SocketHandle AcceptConnection(SocketHandle listener);

// What the socket takes or gives now, never waiting: the count;
// stream_io::kEnded (a read only) when the peer closed; stream_io::kWouldBlock;
// stream_io::kFailed, with LastErrorText() saying why. A peer that is gone
// never raises a signal.
long ReceiveSome(SocketHandle socket, char* buffer, std::size_t size);
long SendSome(SocketHandle socket, const char* bytes, std::size_t size);
// Says this side will send no more (the peer reads the end), and keeps the
// socket open for reading.
void ShutdownSending(SocketHandle socket);
// Closes the socket; kNoSocket is passed over.
void CloseSocket(SocketHandle socket);

// The system's words for the last failure of a call above on this thread.
std::string LastErrorText();

struct SocketWatch {
  SocketHandle socket = kNoSocket;  // kNoSocket: passed over, never ready
  bool want_read = true;
  bool want_write = false;
  bool ready = false;  // readable or writable as wanted, or closed or failed
};
// Waits at most `timeout_ms` (negative: without limit) for one of `watches`
// to be ready, and marks each. Any number of sockets. False, with
// LastErrorText(), when the wait itself failed; a wait cut short by a signal
// is a wait that found nothing.
bool WaitForSockets(std::span<SocketWatch> watches, int timeout_ms);

// Waits at most `timeout_ms` for `socket` to be readable (or closed), then
// reads what is there: as ReceiveSome, with kWouldBlock when nothing came in
// time and `why` on kFailed.
long ReceiveWithin(SocketHandle socket, char* buffer, std::size_t size, int timeout_ms,
                   std::string& why);
// Sends all of `bytes`, waiting at most `timeout_ms` each time the peer has
// no room. False with `why` when the peer is gone or takes nothing in time.
bool SendAllWithin(SocketHandle socket, std::string_view bytes, int timeout_ms, std::string& why);

// A client connection that closes itself: a bridge's link to its peer.
class Connection {
 public:
  Connection() = default;
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // As tcp::Connect; an open connection is closed first.
  bool Connect(const std::string& host, std::uint16_t port, int timeout_ms, std::string& why);
  bool SendAll(std::string_view bytes, int timeout_ms, std::string& why) {
    return SendAllWithin(socket_, bytes, timeout_ms, why);
  }
  long Receive(char* buffer, std::size_t size, int timeout_ms, std::string& why) {
    return ReceiveWithin(socket_, buffer, size, timeout_ms, why);
  }
  void Close();

  SocketHandle socket() const { return socket_; }

 private:
  SocketHandle socket_ = kNoSocket;
};

}  // namespace gazeengine::tcp
