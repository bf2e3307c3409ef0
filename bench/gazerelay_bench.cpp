// The native pieces of the end-to-end benchmark (POSIX only):
//   floor    the least a relay can do: one client on TCP 3491, one engine
//            link, and for every gaze-point frame one "GP x y" line in one send;
//            narrated, also the relay's trace line on standard output
//   client   the far end: connects to 127.0.0.1:3491, asks for gaze points,
//            stamps every line on arrival and writes (point, time) pairs
//   produce  a line source for byte relays (socat): listens on a Unix socket
//            and sends ready-made "GP n m" lines, paced or back to back
//   direct   the engine's side of the wire without the engine: listens on the
//            endpoint, shakes hands, answers subscriptions, state queries and
//            commits, and sends the bench source's numbered gaze-point frames
//            from its pacing thread itself, so a relay fed by it shows what
//            the engine's own path adds
// Every time is CLOCK_MONOTONIC in nanoseconds, the clock the engine's bench
// source stamps its points with, so the figures are one-way latencies.

#include <gazeengine/gazeengine.h>
#include <gazeengine/transport.h>
#include <gazeengine/wire.h>
#include <poll.h>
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
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wire = gazeengine::wire;
namespace transport = gazeengine::transport;

namespace {

constexpr std::uint16_t kRelayPort = 3491;
constexpr std::size_t kFloodBatchBytes = 4096;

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

// floor ENDPOINT [narrate]: the minimal blocking relay; narrated, it also
// writes the relay's trace line for each point to standard output, after the
// client's line, in one write: the least any relay that narrates every event
// on its console can do.
int Floor(const std::string& endpoint, bool narrate) {
  static constexpr std::string_view kTrace = "OnStateReceived()\n";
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
      const std::size_t body = std::size_t{h[4]} | (std::size_t{h[5]} << 8) |
                               (std::size_t{h[6]} << 16) | (std::size_t{h[7]} << 24);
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
        if (narrate) (void)!write(STDOUT_FILENO, kTrace.data(), kTrace.size());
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

// The send time of every point, point 1 first, unsent points 0: the harness
// reads the file once the summary says it is whole.
void WriteTimes(const std::string& path, const std::vector<std::uint64_t>& times) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) Fail("open the output");
  const bool whole =
      std::fwrite(times.data(), sizeof(std::uint64_t), times.size(), out) == times.size();
  if (std::fclose(out) != 0 || !whole) Fail("write the send times");
}

// The line the engine ends with, so the harness reads every producer alike.
// "sent" counts only points whose frames the link took whole: a producer
// whose link broke must not pass what it never sent for points a relay lost.
void SaySummary(const char* mode, std::uint64_t produced, std::uint64_t sent) {
  std::fprintf(stderr,
               "gazerelay-bench %s: clients served 1, points produced %llu, points sent %llu, "
               "points dropped 0\n",
               mode, static_cast<unsigned long long>(produced),
               static_cast<unsigned long long>(sent));
  std::fflush(stderr);
}

// produce PATH COUNT RATE OUT: RATE 0 sends back to back.
int Produce(const std::string& path, std::uint64_t count, unsigned rate,
            const std::string& out_path) {
  unlink(path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = UnixAddress(path);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    Fail("bind");
  if (listen(listener, 1) != 0) Fail("listen");
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) Fail("accept");
  close(listener);
  unlink(path.c_str());
  usleep(500'000);  // as the engine's bench source: the client's G+ goes first

  std::vector<std::uint64_t> sent(count, 0);
  std::uint64_t sent_count = 0;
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
    const int len =
        std::snprintf(line, sizeof line, "GP %llu %llu\r\n", static_cast<unsigned long long>(n),
                      static_cast<unsigned long long>(n % 1080));
    sent[n - 1] = NowNs();
    if (!SendAll(fd, line, static_cast<std::size_t>(len))) break;
    sent_count = n;
  }
  WriteTimes(out_path, sent);
  SaySummary("produce", count, sent_count);
  // Stay until the relay goes, so the last lines are not cut off.
  char sink[256];
  while (recv(fd, sink, sizeof sink, 0) > 0) {
  }
  return 0;
}

// The states the engine starts with, as a working tracker with a user in
// front of it reports them.
const wire::StateEntry kStates[] = {
    {GZ_STATE_EYE_TRACKING_STATE, GZ_EYE_TRACKING_STATE_TRACKING},
    {GZ_STATE_USER_PRESENCE, GZ_USER_PRESENCE_PRESENT},
    {GZ_STATE_GAZE_TRACKING, GZ_GAZE_TRACKING_TRACKED},
};

std::vector<wire::StateEntry> StatesUnder(const std::string& path) {
  std::vector<wire::StateEntry> found;
  for (const auto& s : kStates) {
    if (gzStatePathCovers(path.c_str(), s.path.c_str()) != 0) found.push_back(s);
  }
  return found;
}

// One library client's link, read on its own thread; the pacing thread and
// the reader write under one lock so that frames leave whole.
class DirectLink {
 public:
  explicit DirectLink(int fd) : fd_(fd) {}

  // False once the link has broken: this frame or an earlier one failed.
  bool Send(const std::string& frame) {
    const std::lock_guard lock(send_mutex_);
    if (!broken_ && !SendAll(fd_, frame.data(), frame.size())) broken_ = true;
    return !broken_;
  }

  // Whether a send failed: the relay has gone.
  bool Broken() {
    const std::lock_guard lock(send_mutex_);
    return broken_;
  }

  // Reads and answers until the client asks for gaze points; true then, false
  // when the link ends first.
  bool AwaitCommit() { return Read(true); }
  // Goes on answering until the link ends.
  void Serve() { (void)Read(false); }

 private:
  bool Read(bool until_commit) {
    for (;;) {
      while (end_ - begin_ > 0) {
        wire::Message message;
        const auto r =
            wire::Decode(std::as_bytes(std::span(in_.data() + begin_, end_ - begin_)), message);
        if (r.status == wire::DecodeStatus::NeedMore) break;
        if (r.status != wire::DecodeStatus::Ok) return false;
        begin_ += r.consumed;
        if (Answer(message) && until_commit) return true;
      }
      if (begin_ == end_) begin_ = end_ = 0;
      if (in_.size() - end_ < wire::kHeaderSize + wire::kMaxBodySize) {
        std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      // A thread blocked in recv on a stream socket is woken by every send
      // on it (the peer's read frees space); poll waits for input alone, so
      // the pacing thread's frames do not wake this one.
      // A second without input is a second the engine would mark with a
      // heartbeat, which a library of that version expects.
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, 1000);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (ready == 0) {
        std::string beat;
        if (wire::kWireVersion >= wire::kHeartbeatVersion && wire::Encode(wire::Heartbeat{}, beat))
          (void)Send(beat);
        continue;
      }
      const ssize_t got = recv(fd_, in_.data() + end_, in_.size() - end_, 0);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        return false;
      }
      end_ += static_cast<std::size_t>(got);
    }
  }

  // True for a commit that asks for gaze points.
  bool Answer(const wire::Message& message) {
    std::string frame;
    bool streaming = false;
    if (const auto* sub = std::get_if<wire::SubscribeState>(&message)) {
      const auto states = StatesUnder(sub->path);
      if (!states.empty()) wire::Encode(wire::StateChanged{states}, frame);
    } else if (const auto* get = std::get_if<wire::GetState>(&message)) {
      const auto states = StatesUnder(get->path);
      wire::Encode(wire::StateReply{get->request_id, states.empty() ? GZ_NOT_FOUND : GZ_OK, states},
                   frame);
    } else if (const auto* commit = std::get_if<wire::CommitSnapshot>(&message)) {
      wire::Encode(wire::CommitReply{commit->request_id, GZ_OK}, frame);
      streaming = commit->gaze_point_mode != 0;
    }
    if (!frame.empty()) (void)Send(frame);
    return streaming;
  }

  int fd_;
  std::mutex send_mutex_;
  bool broken_ = false;
  std::vector<char> in_ = std::vector<char>(64 * 1024);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// direct ENDPOINT COUNT RATE OUT: RATE 0 sends back to back.
int Direct(const std::string& endpoint, std::uint64_t count, unsigned rate,
           const std::string& out_path) {
  std::string error;
  const transport::Handle listener = transport::Listen(endpoint, &error);
  if (listener == transport::kInvalidHandle) {
    std::fprintf(stderr, "gazerelay-bench: cannot listen on %s: %s\n", endpoint.c_str(),
                 error.c_str());
    return 1;
  }
  // A relay probes the endpoint (is the engine running?) before its link
  // connects: a connection that ends before it commits is not the client.
  std::unique_ptr<DirectLink> link;
  int fd = -1;
  for (;;) {
    transport::Handle accepted = transport::kInvalidHandle;
    while ((accepted = transport::Accept(listener)) == transport::kInvalidHandle) {
      pollfd p{static_cast<int>(listener), POLLIN, 0};
      (void)poll(&p, 1, -1);
    }
    if (!transport::SetBlocking(accepted, true)) Fail("make the link blocking");
    fd = static_cast<int>(accepted);
    link = std::make_unique<DirectLink>(fd);
    std::string hello;
    wire::Encode(wire::Hello{wire::kWireVersion, "gazerelay-bench direct"}, hello);
    (void)link->Send(hello);
    if (link->AwaitCommit()) break;
    close(fd);
  }
  transport::Close(listener);
  transport::RemoveEndpoint(endpoint);
  std::thread reader([&link] { link->Serve(); });
  reader.detach();  // it ends with the link, or with the process
  usleep(500'000);  // as the engine's bench source: the client's G+ goes first

  std::vector<std::uint64_t> sent(count, 0);
  std::uint64_t produced = 0;
  std::uint64_t sent_count = 0;
  std::string frame;
  const std::uint64_t start_ns = NowNs();
  for (std::uint64_t n = 1; n <= count && !link->Broken(); ++n) {
    if (rate != 0) {
      const std::uint64_t due = start_ns + (n - 1) * 1'000'000'000ULL / rate;
      const timespec ts{static_cast<time_t>(due / 1'000'000'000ULL),
                        static_cast<long>(due % 1'000'000'000ULL)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
    }
    const std::uint64_t at = NowNs();
    wire::Encode(wire::GazePoint{static_cast<double>(at) / 1e6, n, static_cast<double>(n),
                                 static_cast<double>(n % 1080)},
                 frame);
    sent[n - 1] = at;
    produced = n;
    // Flat out, frames leave a few kilobytes at a time, as from the engine's
    // queue: one send per frame would make the producer, not the relay, the
    // limit.
    if (rate != 0 || frame.size() >= kFloodBatchBytes || n == count) {
      if (!link->Send(frame)) break;
      sent_count = n;
      frame.clear();
    }
  }
  WriteTimes(out_path, sent);
  SaySummary("direct", produced, sent_count);
  // Stay until the relay goes, so the last frames are not cut off.
  pause();
  return 0;
}

int Usage() {
  std::fputs(
      "usage: gazerelay-bench floor ENDPOINT [narrate]\n"
      "       gazerelay-bench client COUNT OUT [IDLE_MS]\n"
      "       gazerelay-bench produce PATH COUNT RATE OUT\n"
      "       gazerelay-bench direct ENDPOINT COUNT RATE OUT\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view mode = argv[1];
  if (mode == "floor" && argc == 3) return Floor(argv[2], false);
  if (mode == "floor" && argc == 4 && std::string_view(argv[3]) == "narrate") {
    return Floor(argv[2], true);
  }
  if (mode == "client" && (argc == 4 || argc == 5)) {
    return Client(std::strtoull(argv[2], nullptr, 10), argv[3],
                  argc == 5 ? std::atoi(argv[4]) : 3000);
  }
  if (mode == "produce" && argc == 6) {
    return Produce(argv[2], std::strtoull(argv[3], nullptr, 10),
                   static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)), argv[5]);
  }
  if (mode == "direct" && argc == 6) {
    return Direct(argv[2], std::strtoull(argv[3], nullptr, 10),
                  static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)), argv[5]);
  }
  return Usage();
}
