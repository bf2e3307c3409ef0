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
#include <cstdio>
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
#include "bridges/webcam/page_access.h"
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
// once is not the page. When all are taken, the oldest that is not the
// page's WebSocket makes room for the newcomer: turning newcomers away
// instead would let a few idle connections keep the real page out.
constexpr std::size_t kMaxConnections = 32;
// A connection that says nothing this long (a browser's idle keep-alive) is
// closed.
constexpr auto kIdleLimit = std::chrono::seconds(30);
// A request head must be whole this long after its first byte, however
// slowly its bytes come: a browser sends its head at once, and a head that
// trickles in only holds a connection.
constexpr auto kHeadDeadline = std::chrono::seconds(10);
// The page speaks every 250 ms, even hidden (where the browser slows its
// timers to one a second); a WebSocket silent for a few of the feed's
// silence limits is not the page, or no longer one, and gives up its slot.
constexpr auto kWebSocketSilence = 5 * kPageSilence;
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
  Clock::time_point accepted{};
  Clock::time_point active{};                   // the last time it could read or write
  Clock::time_point heard{};                    // the last byte received
  std::optional<Clock::time_point> head_began;  // the first byte of a head not yet whole

  bool Sending() const { return !out.empty() || file.is_open(); }
};

class WebcamSource final : public Source {
 public:
  WebcamSource(SocketHandle listener, std::uint16_t port, std::string token, PageFiles files,
               const WebcamOptions& options, unsigned width, unsigned height)
      : listener_(listener),
        port_(port),
        token_(std::move(token)),
        files_(std::move(files)),
        options_(options),
        width_(width),
        height_(height) {}
  ~WebcamSource() override { CloseSocket(listener_); }

  void Prepare(Hub& hub) override { bridge::States(hub).Lost(); }

  void Run(Hub& hub) override {
    // The one place the token is shown: the user needs it, and anyone who
    // reads it could feed gaze, so no other line ever names it.
    const std::string address = "http://localhost:" + std::to_string(port_) + "/" + token_ + "/";
    log::Error("webcam: open %s in a browser (%llu files of the page)", address.c_str(),
               static_cast<unsigned long long>(files_.size()));
    if (options_.open) {
      std::string why;
      if (!OpenInBrowser(address, why)) {
        log::Error("webcam: cannot open the browser (%s); open the address by hand", why.c_str());
      }
    }
    PageFeed feed(hub, width_, height_, options_.smooth, options_.max_error_deg);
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
        if (ready ? !Serve(*it, now) : !Keep(*it, now)) {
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
        // The list is in the order accepted, so the first that is not the
        // page is the oldest.
        const auto oldest = std::find_if(connections_.begin(), connections_.end(),
                                         [this](const Connection& c) { return &c != page_; });
        if (First(too_many_logged_)) {
          log::Error(
              "webcam: more than %llu connections at once; closing the oldest for each new "
              "one",
              static_cast<unsigned long long>(kMaxConnections));
        }
        Drop(*oldest);
        connections_.erase(oldest);
      }
      Connection& c = connections_.emplace_back();
      c.socket = accepted;
      c.accepted = c.active = c.heard = now;
    }
  }

  static bool HeadLate(const Connection& c, Clock::time_point now) {
    return !c.websocket && !c.closing && !c.Sending() && c.head_began &&
           now - *c.head_began >= kHeadDeadline;
  }

  // Whether a connection that had nothing to do this round stays open.
  bool Keep(Connection& c, Clock::time_point now) {
    if (c.draining_until) return now < *c.draining_until;
    if (c.websocket) {
      if (!c.closing && now - c.heard >= kWebSocketSilence) {
        if (First(silent_logged_)) {
          log::Error(
              "webcam: the page's connection said nothing for %lld s; closing it",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(kWebSocketSilence).count()));
        }
        CloseWebSocket(c, kPolicyViolation);
      }
      return true;
    }
    if (HeadLate(c, now)) {
      Refuse(c, Refusal::HeadTimeout);
      return true;
    }
    return now - c.active < kIdleLimit;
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
        c.heard = now;
        if (c.in.empty() && !c.websocket) c.head_began = now;
        c.in.append(chunk.data(), static_cast<std::size_t>(got));
        if (c.websocket) {
          ReadFrames(c);
        } else {
          ReadRequests(c);
        }
      }
    }
    // Checked here too: a head trickling in fast enough is ready at every
    // wait and never reaches Keep.
    if (HeadLate(c, now)) Refuse(c, Refusal::HeadTimeout);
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
      // The next head's clock starts at its own first byte, even when it
      // came with this one.
      c.head_began.reset();
      if (!c.in.empty()) c.head_began = c.heard;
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
    const Route route = RouteRequest(request, token_);
    if (route.kind == Route::Kind::Refused) return Refuse(c, route.refusal);
    if (route.kind == Route::Kind::Icon) {
      // Browsers ask for it on their own; the page has none, and saying so
      // with a 404 would fill the log on every load.
      c.keep_alive = request.keep_alive;
      c.out = std::string("HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\n") + kNoFraming +
              (c.keep_alive ? "" : "Connection: close\r\n") + "\r\n";
      if (!c.keep_alive) c.closing = true;
      return;
    }
    if (route.kind == Route::Kind::Gaze) {
      if (page_ != nullptr) return Refuse(c, Refusal::Busy);
      // The engine's proof first: the page sends nothing to a server that
      // cannot make it. Then what the page needs to measure its
      // calibration in degrees and judge it as the engine will.
      char settings[96];
      std::snprintf(settings, sizeof settings, "settings %g %g %g", options_.screen_diagonal_in,
                    options_.viewing_distance_cm, options_.max_error_deg);
      c.out =
          "HTTP/1.1 101 Switching Protocols\r\n"
          "Upgrade: websocket\r\n"
          "Connection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          WebSocketAccept(request.websocket_key) + "\r\n\r\n" +
          EncodeServerFrame(kText, "proof " + EngineProof(token_, route.nonce)) +
          EncodeServerFrame(kText, settings);
      c.websocket = true;
      page_ = &c;
      feed_->Connected(c.active);
      log::Error("webcam: the page connected");
      ReadFrames(c);  // frames that came with the upgrade
      return;
    }
    const PageFile* file = files_.Find(route.file);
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
            "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n" + kNoFraming +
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
          // Answered with the page's own code, as RFC 6455 asks; the decoder
          // passed only codes that may be sent. No code: a plain close.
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
    return code == kUnsupportedData  ? 0
           : code == kMessageTooBig  ? 1
           : code == kInvalidPayload ? 2
                                     : 3;
  }
  static const char* CloseText(std::uint16_t code) {
    return code == kUnsupportedData  ? "it sent binary data"
           : code == kMessageTooBig  ? "it sent a message over 1 KiB"
           : code == kInvalidPayload ? "it sent text that is not UTF-8"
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
  std::string token_;
  PageFiles files_;
  WebcamOptions options_;
  unsigned width_;
  unsigned height_;
  // A list: the page's connection is known by its address.
  std::list<Connection> connections_;
  Connection* page_ = nullptr;
  PageFeed* feed_ = nullptr;
  std::bitset<kRefusalCount> refusals_logged_;
  std::array<bool, 4> bad_frame_logged_{};
  bool too_many_logged_ = false;
  bool unsent_logged_ = false;
  bool silent_logged_ = false;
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
  std::array<std::uint8_t, kTokenBytes> random{};
  if (!RandomBytes(random, why)) {
    error = "webcam: cannot draw the page's token: " + why;
    return nullptr;
  }
  std::string token =
      Hex(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
  const SocketHandle listener = ListenOnLoopback(options.port, why);
  if (listener == kNoSocket) {
    error = "webcam: cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + why;
    return nullptr;
  }
  return std::make_unique<WebcamSource>(listener, BoundPort(listener), std::move(token),
                                        std::move(*files), options, screen_width, screen_height);
}

}  // namespace gazeengine::service
