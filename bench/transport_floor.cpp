// The floor of a tracker bridge's transport: the peer the bridge reads, read
// by a bare reader of the same transport that only decodes each message with
// the bridge's own decoder and stamps it. What a bridge adds beyond this is
// the bridge's (and the engine's and relay's) own cost.
//
//   gazerelay-transport-floor pupil REMOTE_PORT COUNT OUT [IDLE_MS]
//
// Output as gazerelay-bench client's: "subscribed" once it listens, "first"
// at the first point, "done" at point COUNT (or after IDLE_MS of silence);
// then, after a line on standard input, OUT gets (point, CLOCK_MONOTONIC ns)
// pairs as little-endian 64-bit words. The point's number is its norm_pos x
// times 100000, as the bench peer publishes it.
//
// Other transports (a line reader for a TCP text peer, a stream inlet) get a
// mode here of their own, with the same output.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "bridges/pupil/pupil_datum.h"

namespace {

namespace pupil = gazeengine::service::pupil;

std::uint64_t NowNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

bool WritePairs(const std::vector<std::uint64_t>& pairs, const std::string& path) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  std::vector<unsigned char> bytes(pairs.size() * 8);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    for (std::size_t b = 0; b < 8; ++b) {
      bytes[i * 8 + b] = static_cast<unsigned char>(pairs[i] >> (8 * b));
    }
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && ok;
}

int Pupil(int remote_port, std::uint64_t count, const std::string& out_path, int idle_ms) {
  zmq::context_t context;
  zmq::socket_t remote(context, zmq::socket_type::req);
  remote.set(zmq::sockopt::linger, 0);
  remote.connect("tcp://127.0.0.1:" + std::to_string(remote_port));
  remote.send(zmq::str_buffer("SUB_PORT"), zmq::send_flags::none);
  zmq::message_t answer;
  if (!remote.recv(answer)) return 1;
  zmq::socket_t sub(context, zmq::socket_type::sub);
  sub.set(zmq::sockopt::linger, 0);
  sub.set(zmq::sockopt::rcvhwm, 0);
  sub.set(zmq::sockopt::rcvtimeo, idle_ms);
  sub.set(zmq::sockopt::subscribe, "gaze.");
  sub.connect("tcp://127.0.0.1:" + answer.to_string());
  std::cout << "subscribed" << std::endl;

  std::vector<std::uint64_t> pairs;
  pairs.reserve(static_cast<std::size_t>(count) * 2);
  std::vector<pupil::Datum> datums;
  bool first = true;
  for (;;) {
    zmq::message_t topic;
    zmq::message_t payload;
    if (!sub.recv(topic) || !topic.more() || !sub.recv(payload)) break;
    const std::uint64_t at = NowNs();
    datums.clear();
    std::string_view why;
    if (!pupil::DecodePayload(pupil::Topic::Gaze, payload.to_string_view(), datums, why) ||
        datums.empty() || datums[0].confidence <= 0) {
      continue;  // the peer's warm-up gaze, which carries no point
    }
    const auto n = static_cast<std::uint64_t>(std::llround(datums[0].x * 100000.0));
    pairs.push_back(n);
    pairs.push_back(at);
    if (first) {
      std::cout << "first" << std::endl;
      first = false;
    }
    if (n == count) break;
  }
  std::cout << "done" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  return WritePairs(pairs, out_path) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string_view(argv[1]) == "pupil") {
    return Pupil(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10), argv[4],
                 argc > 5 ? std::atoi(argv[5]) : 3000);
  }
  std::fputs("usage: gazerelay-transport-floor pupil REMOTE_PORT COUNT OUT [IDLE_MS]\n", stderr);
  return 2;
}
