/*
 * Bounds stream socket calls by time: a receive waits for readiness first, a send waits only once
 * the socket stops taking bytes, and a connection object holds one socket at a time.
 */
#include "gazeengine/tcp.h"

#include <string>

namespace gazeengine::tcp {
namespace {

// True when `socket` is ready as asked within `timeout_ms`; false on a
// time-out, and on a failed wait with `why`.
bool ReadyWithin(SocketHandle socket, bool write, int timeout_ms, std::string& why,
                 bool& wait_failed) {
  SocketWatch watch{socket, !write, write, false};
  wait_failed = !WaitForSockets(std::span<SocketWatch>(&watch, 1), timeout_ms);
  if (wait_failed) why = LastErrorText();
  return !wait_failed && watch.ready;
}

}  // namespace

// A time-out returns kWouldBlock and leaves `why` alone; only kFailed fills it.
long ReceiveWithin(SocketHandle socket, char* buffer, std::size_t size, int timeout_ms,
                   std::string& why) {
  bool wait_failed = false;
  if (!ReadyWithin(socket, false, timeout_ms, why, wait_failed)) {
    return wait_failed ? stream_io::kFailed : stream_io::kWouldBlock;
  }
  const long got = ReceiveSome(socket, buffer, size);
  if (got == stream_io::kFailed) why = LastErrorText();
  return got;
}

// `timeout_ms` limits each wait, not the whole call, so a slow peer that keeps taking bytes can
// hold it longer. On false, part of `bytes` may already be sent.
bool SendAllWithin(SocketHandle socket, std::string_view bytes, int timeout_ms, std::string& why) {
  while (!bytes.empty()) {
    const long sent = SendSome(socket, bytes.data(), bytes.size());
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent == stream_io::kFailed) {
      why = LastErrorText();
      return false;
    }
    bool wait_failed = false;
    if (!ReadyWithin(socket, true, timeout_ms, why, wait_failed)) {
      // A failed wait has already put its own error in `why`.
      if (!wait_failed) why = "the peer takes nothing";
      return false;
    }
  }
  return true;
}

bool Connection::Connect(const std::string& host, std::uint16_t port, int timeout_ms,
                         std::string& why) {
  // Closes the old socket before its handle is overwritten, even if the new attempt then fails.
  Close();
  socket_ = tcp::Connect(host, port, timeout_ms, why);
  return socket_ != kNoSocket;
}

void Connection::Close() {
  CloseSocket(socket_);
  // Keeps a second Close from reusing a handle the system may have given out again.
  socket_ = kNoSocket;
}

}  // namespace gazeengine::tcp
