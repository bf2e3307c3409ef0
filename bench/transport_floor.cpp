// The floor of a tracker bridge's transport: the peer the bridge reads, read
// by a bare reader of the same transport that only decodes each message with
// the bridge's own decoder and stamps it. What a bridge adds beyond this is
// the bridge's (and the engine's and relay's) own cost.
//
//   gazerelay-transport-floor pupil REMOTE_PORT COUNT OUT [IDLE_MS]
//   gazerelay-transport-floor oga PORT COUNT OUT [IDLE_MS]
//
// Output as floor_output.h says. The point's number is its x (norm_pos x, or
// BPOGX) times 100000, as the bench peers send it. The LSL bridge's floor is a
// mode of gazerelay-lsl-bench, which exists only where liblsl does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "bridges/oga/oga_record.h"
#include "bridges/pupil/pupil_datum.h"
#include "floor_output.h"

namespace {

namespace oga = gazeengine::service::oga;
namespace pupil = gazeengine::service::pupil;
using floor_output::NowNs;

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

  floor_output::Points points(count);
  std::vector<pupil::Datum> datums;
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
    points.Add(n, at);
    if (n == count) break;
  }
  return points.Finish(out_path);
}

// A plain blocking TCP reader: one recv per wake-up, every record in it
// stamped at its arrival, as the bridge could at best.
int Oga(int port, std::uint64_t count, const std::string& out_path, int idle_ms) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("gazerelay-transport-floor: connect");
    return 1;
  }
  const int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval idle{idle_ms / 1000, (idle_ms % 1000) * 1000};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  const std::string enable = oga::EnableCommands(gazeengine::service::OgaPoint::Best);
  if (send(fd, enable.data(), enable.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(enable.size())) {
    return 1;
  }
  std::cout << "subscribed" << std::endl;

  floor_output::Points points(count);
  oga::RecordReader reader;
  std::array<char, 16 * 1024> chunk{};
  bool last = false;
  while (!last) {
    const ssize_t got = recv(fd, chunk.data(), chunk.size(), 0);
    if (got <= 0) break;
    const std::uint64_t at = NowNs();
    reader.Feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    oga::GazeRecord record;
    std::string_view why;
    for (oga::Result r; (r = reader.Next(record, why)) != oga::Result::NeedMore;) {
      if (r != oga::Result::Record || !record.valid) continue;  // ACKs, the warm-up records
      const auto n = static_cast<std::uint64_t>(std::llround(record.x * 100000.0));
      points.Add(n, at);
      last = last || n == count;
    }
  }
  close(fd);
  return points.Finish(out_path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string_view(argv[1]) == "pupil") {
    return Pupil(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10), argv[4],
                 argc > 5 ? std::atoi(argv[5]) : 3000);
  }
  if (argc >= 5 && std::string_view(argv[1]) == "oga") {
    return Oga(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10), argv[4],
               argc > 5 ? std::atoi(argv[5]) : 3000);
  }
  std::fputs(
      "usage: gazerelay-transport-floor pupil REMOTE_PORT COUNT OUT [IDLE_MS]\n"
      "       gazerelay-transport-floor oga PORT COUNT OUT [IDLE_MS]\n",
      stderr);
  return 2;
}
