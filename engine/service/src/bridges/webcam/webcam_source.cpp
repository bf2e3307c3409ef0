// The webcam page's server: HTTP/1.1 for the page's files and one WebSocket
// for its messages, on one thread that waits on every socket at once.
//
// Threads: everything here runs on the source thread; MakeWebcamSource on
// the main thread before it.
// Never: block. Every socket is non-blocking and a file goes out a chunk at
// a time as its connection takes it, so a large model on its way to the
// browser never delays the page's messages, and the engine's stop is seen
// within kWaitMs.

#include "bridges/webcam/webcam_source.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <fstream>
#include <list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "bridges/bridge.h"
#include "bridges/webcam/handshake.h"
#include "bridges/webcam/host.h"
#include "bridges/webcam/http_request.h"
#include "bridges/webcam/page_feed.h"
#include "bridges/webcam/page_files.h"
#include "bridges/webcam/websocket_frame.h"
#include "gazeengine/tcp.h"
#include "log.h"

namespace gazeengine::service {
namespace {

using namespace webcam;
using tcp::AcceptConnection;
using tcp::BoundPort;
using tcp::CloseSocket;
using tcp::kNoSocket;
using tcp::ListenOnLoopback;
using tcp::ReceiveSome;
using tcp::SendSome;
using tcp::ShutdownSending;
using tcp::SocketHandle;
using tcp::SocketWatch;
using tcp::WaitForSockets;

constexpr int kWaitMs = 50;
// A browser opens about six connections to a server; more than this at
// once is not the page, and each is turned away as it comes.
constexpr std::size_t kMaxConnections = 32;
// A connection that says nothing this long (a browser's idle keep-alive, or
// a client that never finishes its request) is closed; the page's
// WebSocket speaks every 250 ms and is never idle this long.
constexpr auto kIdleLimit = std::chrono::seconds(30);
constexpr auto kDrainLimit = std::chrono::seconds(2);
constexpr std::size_t kFileChunk = 64 * 1024;
// What a WebSocket peer that does not read may leave unsent (pongs, mostly)
// before the engine gives up on it.
constexpr std::size_t kMaxUnsent = 64 * 1024;

struct Connection {
  SocketHandle socket = kNoSocket;
  std::string in;
  std::string out;
  std::ifstream file;           // the body still to send
  std::uint64_t body_left = 0;  // of the Content-Length promised
  bool websocket = false;
  bool closing = false;  // send what is left, then close
  // Sent all and shut for sending: what still comes is read and dropped
  // until the peer closes, or until then. Closing at once with unread bytes
  // would reset the connection, and the peer could lose the answer (a
  // refusal of an over-long head, most of all).
  std::optional<Clock::time_point> draining_until;
  bool keep_alive = true;
  Clock::time_point active{};

  bool Sending() const { return !out.empty() || file.is_open(); }
};

class WebcamSource final : public Source {
 public:
  WebcamSource(SocketHandle listener, std::uint16_t port, PageFiles files,
               const WebcamOptions& options, unsigned width, unsigned height)
      : listener_(listener),
        port_(port),
        files_(std::move(files)),
        open_(options.open),
        smooth_(options.smooth),
        width_(width),
        height_(height) {}
  ~WebcamSource() override { CloseSocket(listener_); }

  void Prepare(Hub& hub) override { bridge::States(hub).Lost(); }

  void Run(Hub& hub) override {
    const std::string address = "http://localhost:" + std::to_string(port_) + "/";
    log::Error("webcam: open %s in a browser (%llu files of the page)", address.c_str(),
               static_cast<unsigned long long>(files_.size()));
    if (open_) {
      std::string why;
      if (!OpenInBrowser(address, why)) {
        log::Error("webcam: cannot open the browser (%s); open the address by hand", why.c_str());
      }
    }
    PageFeed feed(hub, width_, height_, smooth_);
    feed_ = &feed;
    std::vector<SocketWatch> watches;
    while (!hub.Stopping()) {
      watches.clear();
      watches.push_back(SocketWatch{listener_, true, false, false});
      for (const Connection& c : connections_) {
        watches.push_back(SocketWatch{c.socket, Reading(c), c.Sending(), false});
      }
      int wait_ms = kWaitMs;
      if (const auto due = feed.NextDue()) {
        const auto until = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
        wait_ms = static_cast<int>(std::clamp<long long>(until.count(), 0, kWaitMs));
      }
      if (!WaitForSockets(watches, wait_ms)) {
        log::Error("webcam: cannot wait for the page's connections; ending the source");
        break;
      }
      const Clock::time_point now = Clock::now();
      if (watches.front().ready) AcceptAll(now);
      std::size_t i = 1;
      for (auto it = connections_.begin(); it != connections_.end(); ++i) {
        const bool ready = i < watches.size() && watches[i].ready;
        const bool idle = (now - it->active >= kIdleLimit && !it->websocket) ||
                          (it->draining_until && now >= *it->draining_until);
        if (ready ? !Serve(*it, now) : idle) {
          Drop(*it);
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
      feed.Tick(now);
    }
    for (Connection& c : connections_) Drop(c);
    connections_.clear();
    feed_ = nullptr;
    if (feed.dropped() > 0) {
      log::Error("webcam: %llu points dropped in all as the page sent them too fast",
                 static_cast<unsigned long long>(feed.dropped()));
    }
  }

 private:
  void AcceptAll(Clock::time_point now) {
    for (;;) {
      const SocketHandle accepted = AcceptConnection(listener_);
      if (accepted == kNoSocket) return;
      if (connections_.size() >= kMaxConnections) {
        CloseSocket(accepted);
        if (First(too_many_logged_)) {
          log::Error("webcam: more than %llu connections at once; turning the rest away",
                     static_cast<unsigned long long>(kMaxConnections));
        }
        continue;
      }
      Connection& c = connections_.emplace_back();
      c.socket = accepted;
      c.active = now;
    }
  }

  // True the first time only: for what is logged once per run.
  static bool First(bool& said) { return !std::exchange(said, true); }

  // A connection is read unless it is answering a request (one at a time)
  // or has nothing more to say; a page's WebSocket is read always.
  static bool Reading(const Connection& c) {
    return c.draining_until || (!c.closing && !(c.Sending() && !c.websocket));
  }

  // False when the connection is done with.
  bool Serve(Connection& c, Clock::time_point now) {
    c.active = now;
    if (Reading(c)) {
      std::array<char, 16 * 1024> chunk;
      const long got = ReceiveSome(c.socket, chunk.data(), chunk.size());
      if (got == stream_io::kEnded || got == stream_io::kFailed) return false;
      if (c.draining_until) return now < *c.draining_until;
      if (got > 0) {
        c.in.append(chunk.data(), static_cast<std::size_t>(got));
        if (c.websocket) {
          ReadFrames(c);
        } else {
          ReadRequests(c);
        }
      }
    }
    if (!Write(c)) return false;
    if (c.websocket && c.out.size() > kMaxUnsent) {
      if (First(unsent_logged_)) {
        log::Error("webcam: the page reads nothing the engine sends; closing it");
      }
      return false;
    }
    if (!c.Sending()) {
      if (c.closing) {
        ShutdownSending(c.socket);
        c.draining_until = now + kDrainLimit;
        return true;
      }
      if (!c.websocket && !c.in.empty()) ReadRequests(c);  // a request that came early
    }
    return true;
  }

  // Sends what the socket takes now; false when the connection broke.
  bool Write(Connection& c) {
    while (c.Sending()) {
      if (c.out.empty()) {
        // Exactly the length promised, however the file changes meanwhile.
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, c.body_left));
        std::string chunk(wanted, '\0');
        c.file.read(chunk.data(), static_cast<std::streamsize>(wanted));
        chunk.resize(static_cast<std::size_t>(c.file.gcount()));
        c.body_left -= chunk.size();
        if (c.body_left == 0 || chunk.size() < wanted) c.file.close();
        // A file that shrank while it was sent leaves the response short of
        // its length, and the browser would wait for bytes that never come:
        // the connection is closed after what there is.
        if (chunk.size() < wanted) c.closing = true;
        if (chunk.empty()) break;
        c.out = std::move(chunk);
      }
      const long sent = SendSome(c.socket, c.out.data(), c.out.size());
      if (sent == stream_io::kWouldBlock) return true;
      if (sent < 0) return false;
      c.out.erase(0, static_cast<std::size_t>(sent));
    }
    return true;
  }

  void ReadRequests(Connection& c) {
    while (!c.closing && !c.Sending() && !c.websocket && !c.in.empty()) {
      const RequestResult result = ReadRequest(c.in, port_);
      if (result.status == RequestResult::Status::NeedMore) return;
      if (result.status == RequestResult::Status::Refused) {
        Refuse(c, result.refusal);
        return;
      }
      c.in.erase(0, result.consumed);
      Answer(c, result.request);
    }
  }

  void Refuse(Connection& c, Refusal refusal) {
    const auto cause = static_cast<std::size_t>(refusal);
    if (!refusals_logged_[cause]) {
      refusals_logged_[cause] = true;
      log::Error("webcam: refused a request: %d %s (said once for each cause)",
                 RefusalStatus(refusal), RefusalText(refusal));
    }
    c.out += RefusalResponse(refusal);
    c.in.clear();
    c.closing = true;
  }

  void Answer(Connection& c, const Request& request) {
    if (request.path == "/gaze") {
      if (!request.upgrade) return Refuse(c, Refusal::NeedsUpgrade);
      if (page_ != nullptr) return Refuse(c, Refusal::Busy);
      c.out =
          "HTTP/1.1 101 Switching Protocols\r\n"
          "Upgrade: websocket\r\n"
          "Connection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          WebSocketAccept(request.websocket_key) + "\r\n\r\n" + EncodeServerFrame(kText, "hello");
      c.websocket = true;
      page_ = &c;
      feed_->Connected(c.active);
      log::Error("webcam: the page connected");
      ReadFrames(c);  // frames that came with the upgrade
      return;
    }
    const PageFile* file = request.upgrade ? nullptr : files_.Find(request.path);
    std::error_code error;
    const auto size = file == nullptr ? 0 : std::filesystem::file_size(file->file, error);
    if (file != nullptr && !error) c.file.open(file->file, std::ios::binary);
    if (file == nullptr || error || !c.file.is_open()) {
      c.file = std::ifstream();
      return Refuse(c, Refusal::NotFound);
    }
    c.keep_alive = request.keep_alive;
    c.out = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(file->content_type) +
            "\r\nContent-Length: " + std::to_string(size) +
            "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n" +
            (c.keep_alive ? "" : "Connection: close\r\n") + "\r\n";
    c.body_left = size;
    if (size == 0) c.file.close();
    if (!c.keep_alive) c.closing = true;
  }

  void ReadFrames(Connection& c) {
    while (!c.closing) {
      FrameResult frame = DecodeClientFrame(c.in);
      if (frame.status == FrameResult::Status::NeedMore) return;
      if (frame.status == FrameResult::Status::Fail) {
        if (First(bad_frame_logged_[FrameCause(frame.close_code)])) {
          log::Error("webcam: closing the page's connection with code %u (%s)",
                     static_cast<unsigned>(frame.close_code), CloseText(frame.close_code));
        }
        CloseWebSocket(c, frame.close_code);
        return;
      }
      c.in.erase(0, frame.consumed);
      switch (frame.opcode) {
        case kText:
          feed_->Take(frame.payload, Clock::now());
          break;
        case kPing:
          c.out += EncodeServerFrame(kPong, frame.payload);
          break;
        case kClose: {
          // Answered with the page's own code, as RFC 6455 asks.
          const std::uint16_t code =
              frame.payload.size() >= 2
                  ? static_cast<std::uint16_t>(static_cast<std::uint8_t>(frame.payload[0]) << 8 |
                                               static_cast<std::uint8_t>(frame.payload[1]))
                  : std::uint16_t{kNormalClosure};
          CloseWebSocket(c, code);
          return;
        }
        default:
          break;  // a pong
      }
    }
  }

  static std::size_t FrameCause(std::uint16_t code) {
    return code == kUnsupportedData ? 0 : code == kMessageTooBig ? 1 : 2;
  }
  static const char* CloseText(std::uint16_t code) {
    return code == kUnsupportedData ? "it sent binary data"
           : code == kMessageTooBig ? "it sent a message over 1 KiB"
                                    : "it broke the WebSocket protocol";
  }

  void CloseWebSocket(Connection& c, std::uint16_t code) {
    c.out += EncodeServerFrame(kClose, ClosePayload(code));
    c.in.clear();
    c.closing = true;
    PageGone(c);
  }

  void PageGone(Connection& c) {
    if (page_ == &c) {
      page_ = nullptr;
      feed_->Gone();
      log::Error("webcam: the page is gone");
    }
  }

  void Drop(Connection& c) {
    PageGone(c);
    CloseSocket(c.socket);
    c.socket = kNoSocket;
  }

  SocketHandle listener_;
  std::uint16_t port_;
  PageFiles files_;
  bool open_;
  bool smooth_;
  unsigned width_;
  unsigned height_;
  // A list: the page's connection is known by its address.
  std::list<Connection> connections_;
  Connection* page_ = nullptr;
  PageFeed* feed_ = nullptr;
  std::bitset<kRefusalCount> refusals_logged_;
  std::array<bool, 3> bad_frame_logged_{};
  bool too_many_logged_ = false;
  bool unsent_logged_ = false;
};

}  // namespace

std::unique_ptr<Source> MakeWebcamSource(const WebcamOptions& options, unsigned screen_width,
                                         unsigned screen_height, std::string& error) {
  const auto directory = FindPageDirectory(options.page, ProgramDirectory(), error);
  if (!directory) return nullptr;
  std::optional<PageFiles> files = PageFiles::List(*directory, error);
  if (!files) {
    error = "webcam: " + error;
    return nullptr;
  }
  std::string why;
  const SocketHandle listener = ListenOnLoopback(options.port, why);
  if (listener == kNoSocket) {
    error = "webcam: cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + why;
    return nullptr;
  }
  return std::make_unique<WebcamSource>(listener, BoundPort(listener), std::move(*files), options,
                                        screen_width, screen_height);
}

}  // namespace gazeengine::service
