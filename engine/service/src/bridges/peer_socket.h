#pragma once
// A TCP connection from a bridge to its peer (the Open Gaze API server):
// connect with a time-out, send a command whole, wait for what arrives. The
// same class on each platform, one file each (posix/, windows/).
//
// Threads: one socket belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stream_io/result.h"

namespace gazeengine::service {

class PeerSocket {
 public:
  PeerSocket() = default;
  ~PeerSocket() { Close(); }
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  // Connects to `host` (a name or an address) at `port`, trying each address
  // the lookup gives and waiting at most `timeout_ms` for each. False with
  // `why` in the system's words ("Connection refused").
  bool Connect(const std::string& host, std::uint16_t port, int timeout_ms, std::string& why);

  // Sends all of `bytes`, waiting at most `timeout_ms` for room. False with
  // `why` when the peer is gone or does not take them.
  bool SendAll(std::string_view bytes, int timeout_ms, std::string& why);

  // What has arrived, waiting at most `timeout_ms` for something: the count;
  // stream_io::kWouldBlock when nothing came in time; stream_io::kEnded when
  // the peer closed the connection; stream_io::kFailed (with `why`) when the
  // connection broke.
  long Receive(char* buffer, std::size_t size, int timeout_ms, std::string& why);

  void Close();

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace gazeengine::service
