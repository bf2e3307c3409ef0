// The native pieces of the end-to-end benchmark (POSIX only):
//   floor    the least a relay can do: one client on TCP 3491, one engine
//            link, and for every gaze-point frame one "GP x y" line in one send
//   client   the far end: connects to 127.0.0.1:3491, asks for gaze points,
//            stamps every line on arrival and writes (point, time) pairs
//   produce  a line source for byte relays (socat): listens on a Unix socket
//            and sends ready-made "GP n m" lines, paced or back to back
// Every time is CLOCK_MONOTONIC in nanoseconds, the clock the engine's bench
// source stamps its points with, so the figures are one-way latencies.

#include <gazeengine/wire.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace wire = gazeengine::wire;

namespace {

constexpr std::uint16_t kRelayPort = 3491;

std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "gazerelay-bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    Fail("socket path");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

int ListenTcp() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Fail("socket");
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kRelayPort);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("bind 3491");
  if (listen(fd, 1) != 0) Fail("listen");
  return fd;
}

// floor ENDPOINT: the minimal blocking relay.
int Floor(const std::string& endpoint) {
  const int listener = ListenTcp();
  const int client = accept(listener, nullptr, nullptr);
  if (client < 0) Fail("accept");
  close(listener);

  const int engine = socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = UnixAddress(endpoint);
  if (connect(engine, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Fail("connect to the engine");
  }
  std::string hello;
  wire::Encode(wire::Hello{wire::kWireVersion, "floor"}, hello);
  wire::Encode(wire::CommitSnapshot{1, "floor", {1}, 1}, hello);
  if (!SendAll(engine, hello.data(), hello.size())) Fail("send to the engine");

  std::vector<unsigned char> in(64 * 1024);
  std::size_t begin = 0;
  std::size_t end = 0;
  for (;;) {
    const ssize_t got = recv(engine, in.data() + end, in.size() - end, 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return 0;
    }
    end += static_cast<std::size_t>(got);
    // Frames are read in place; only gaze points become lines.
    while (end - begin >= wire::kHeaderSize) {
      const unsigned char* h = in.data() + begin;
      const std::size_t body = h[4] | (h[5] << 8) | (h[6] << 16) | (std::size_t{h[7]} << 24);
      if (body > wire::kMaxBodySize) return 1;
      if (end - begin < wire::kHeaderSize + body) break;
      if (h[1] == static_cast<unsigned char>(wire::FrameType::GazePoint) && body == 32) {
        double x = 0;
        double y = 0;
        std::memcpy(&x, h + wire::kHeaderSize + 16, 8);
        std::memcpy(&y, h + wire::kHeaderSize + 24, 8);
        char line[180];
        const int n = std::snprintf(line, sizeof line, "GP %.0f %.0f\r\n", x, y);
        if (n > 0 && !SendAll(client, line, static_cast<std::size_t>(n))) return 0;
      }
      begin += wire::kHeaderSize + body;
    }
    if (begin == end) {
      begin = end = 0;
    } else if (in.size() - end < wire::kHeaderSize + wire::kMaxBodySize) {
      std::memmove(in.data(), in.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
  }
}

// client COUNT OUT [IDLE_MS]: reads until the line of point COUNT arrives or
// nothing has come for IDLE_MS; prints "first" at the first line and "done"
// at the end, so the harness can sample the relay around the stream.
int Client(std::uint64_t count, const std::string& out_path, int idle_ms) {
  int fd = -1;
  for (int attempt = 0; attempt < 200; ++attempt) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kRelayPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    close(fd);
    fd = -1;
    usleep(25'000);
  }
  if (fd < 0) Fail("connect to 127.0.0.1:3491");
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (!SendAll(fd, "G+\r\n", 4)) Fail("send G+");
  timeval tv{idle_ms / 1000, (idle_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::vector<std::uint64_t> pairs;
  pairs.reserve(static_cast<std::size_t>(count) * 2);
  std::string pending;
  std::array<char, 64 * 1024> buffer{};
  bool first = true;
  bool last_seen = false;
  while (!last_seen) {
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      break;  // idle time-out or the relay closed
    }
    const std::uint64_t at = NowNs();
    pending.append(buffer.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line(pending.data() + start, nl - start);
      if (!line.starts_with("GP ")) continue;
      const std::uint64_t seq = std::strtoull(line.data() + 3, nullptr, 10);
      pairs.push_back(seq);
      pairs.push_back(at);
      if (first) {
        std::puts("first");
        std::fflush(stdout);
        first = false;
      }
      if (seq == count) last_seen = true;
    }
    pending.erase(0, start);
  }
  std::puts("done");
  std::fflush(stdout);
  // The connection stays up until the harness has sampled the relay: a relay
  // that ends its run on the disconnection must not lose its threads' times.
  (void)std::getchar();
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  if (out == nullptr) Fail("open the output");
  std::fwrite(pairs.data(), sizeof(std::uint64_t), pairs.size(), out);
  std::fclose(out);
  close(fd);
  return 0;
}

// produce PATH COUNT RATE OUT: RATE 0 sends back to back.
int Produce(const std::string& path, std::uint64_t count, unsigned rate, const std::string& out_path) {
  unlink(path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = UnixAddress(path);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) Fail("bind");
  if (listen(listener, 1) != 0) Fail("listen");
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) Fail("accept");
  close(listener);
  unlink(path.c_str());
  usleep(500'000);  // as the engine's bench source: the client's G+ goes first

  std::vector<std::uint64_t> sent(count, 0);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const std::uint64_t start_ns = NowNs();
  for (std::uint64_t n = 1; n <= count; ++n) {
    if (rate != 0) {
      const std::uint64_t due = start_ns + (n - 1) * 1'000'000'000ULL / rate;
      const timespec ts{static_cast<time_t>(due / 1'000'000'000ULL),
                        static_cast<long>(due % 1'000'000'000ULL)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
    }
    char line[64];
    const int len = std::snprintf(line, sizeof line, "GP %llu %llu\r\n",
                                  static_cast<unsigned long long>(n),
                                  static_cast<unsigned long long>(n % 1080));
    sent[n - 1] = NowNs();
    if (!SendAll(fd, line, static_cast<std::size_t>(len))) break;
  }
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  if (out == nullptr) Fail("open the output");
  std::fwrite(sent.data(), sizeof(std::uint64_t), sent.size(), out);
  std::fclose(out);
  // Stay until the relay goes, so the last lines are not cut off.
  char sink[256];
  while (recv(fd, sink, sizeof sink, 0) > 0) {
  }
  return 0;
}

int Usage() {
  std::fputs(
      "usage: gazerelay-bench floor ENDPOINT\n"
      "       gazerelay-bench client COUNT OUT [IDLE_MS]\n"
      "       gazerelay-bench produce PATH COUNT RATE OUT\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view mode = argv[1];
  if (mode == "floor" && argc == 3) return Floor(argv[2]);
  if (mode == "client" && (argc == 4 || argc == 5)) {
    return Client(std::strtoull(argv[2], nullptr, 10), argv[3], argc == 5 ? std::atoi(argv[4]) : 3000);
  }
  if (mode == "produce" && argc == 6) {
    return Produce(argv[2], std::strtoull(argv[3], nullptr, 10),
                   static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)), argv[5]);
  }
  return Usage();
}
