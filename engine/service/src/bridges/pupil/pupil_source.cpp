// The Pupil Core bridge: a client of Pupil Remote and of the publisher it
// names.
//
// Pupil Remote is a REP socket: asked "SUB_PORT", it answers with the port of
// the software's publisher as text. The bridge subscribes there to gaze (or
// to one surface's gaze); each message is a topic frame, the msgpack payload,
// and sometimes further frames of binary data, which the bridge passes over.
// ZeroMQ reconnects a SUB by itself, but a restarted peer may publish on a new
// port, so when nothing has come for a while the bridge asks Pupil Remote
// again.

#include <zmq.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "bridges/bridge.h"
#include "gazeengine/service/source.h"
#include "gazeengine/tcp.h"
#include "parse.h"
#include "bridges/pupil/pupil_datum.h"

namespace gazeengine::service {
namespace {

// How long a wait may last before the bridge looks at the watchdog, the
// silence and whether the engine is stopping.
constexpr int kWaitMs = 50;
// Pupil Remote answers SUB_PORT from memory, at once; a REQ left without an
// answer for this long is given up and made anew.
constexpr auto kAnswerTimeout = std::chrono::seconds(1);
// Gaze comes at the eye cameras' rate (120 Hz or more) whether or not the
// eyes are found, so a second without a datum means nobody is there.
constexpr auto kSilenceIsAway = std::chrono::seconds(1);
// After this long without a message, the publisher may have moved (or the
// connection is half-open: a new SUB connects afresh).
constexpr auto kAskAgainAfter = std::chrono::seconds(2);
// Gaze counts as not tracked after this many unusable datums in a row: one
// poorly seen eye, or gaze at a surface's edge, gives usable and unusable
// datums interleaved, and the client must not see GT / GN flicker.
constexpr unsigned kBadInARowIsNotTracked = 3;
// While binocular gaze came this recently, each eye's own gaze is passed
// over: mixing them would make the point jump between three estimates.
constexpr auto kPreferBinocularFor = std::chrono::milliseconds(500);
// Messages taken per wake-up, so a flood still lets the loop look at the clock.
constexpr int kBatch = 256;
// The answer to SUB_PORT is a port number; nothing longer is read.
constexpr std::int64_t kMaxAnswerBytes = 64;

// A signal delivered to this thread interrupts ZeroMQ's waits; that is no
// error of the peer, only a wait to begin again.
int Poll(zmq::socket_t& socket, int timeout_ms) {
  zmq_pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
  const int n = zmq_poll(&item, 1, timeout_ms);
  if (n < 0 && zmq_errno() != EINTR) {
    throw zmq::error_t();
  }
  return n > 0 && (item.revents & ZMQ_POLLIN) != 0 ? 1 : 0;
}

bool ReceiveNow(zmq::socket_t& socket, zmq::message_t& message) {
  try {
    return socket.recv(message, zmq::recv_flags::dontwait).has_value();
  } catch (const zmq::error_t& error) {
    if (error.num() == EINTR) {
      return false;
    }
    throw;
  }
}

bool ParsePort(std::string_view text, std::uint16_t& port) {
  std::int64_t number = 0;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos ||
      !ParseInteger(text, 1, 65535, number)) {
    return false;
  }
  port = static_cast<std::uint16_t>(number);
  return true;
}

class PupilSource final : public bridge::Bridge {
 public:
  explicit PupilSource(const BridgeOptions& options)
      : Bridge("pupil"),
        host_(options.host.empty() ? kPupilDefaultHost : options.host),
        port_(options.port == 0 ? kPupilDefaultPort : options.port),
        width_(options.screen_width),
        height_(options.screen_height),
        min_confidence_(options.min_confidence),
        surface_(options.surface),
        topic_(surface_.empty() ? "gaze." : "surfaces." + surface_),
        where_("Pupil Remote at " + bridge::FormatRemote(host_, port_)) {}

 protected:
  Outcome Attempt(Hub& hub, bridge::States& states, std::string& why) override {
    try {
      return Serve(hub, states, why);
    } catch (const zmq::error_t& error) {
      why = std::string("ZeroMQ failed: ") + error.what();
      return Outcome::Unreachable;
    }
  }

 private:
  zmq::socket_t Open(zmq::socket_type type, std::uint16_t port, std::int64_t max_message) {
    zmq::socket_t socket(context_, type);
    // Nothing the bridge sends is worth keeping once it gives a socket up.
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::maxmsgsize, max_message);
    socket.set(zmq::sockopt::ipv6, 1);
    // A peer gone without a FIN (its PC lost power or the network) is found
    // within about 5 s: probes after 2 s idle, one a second, three unanswered.
    socket.set(zmq::sockopt::tcp_keepalive, 1);
    socket.set(zmq::sockopt::tcp_keepalive_idle, 2);
    socket.set(zmq::sockopt::tcp_keepalive_intvl, 1);
    socket.set(zmq::sockopt::tcp_keepalive_cnt, 3);
    socket.connect("tcp://" + bridge::FormatRemote(host_, port));
    return socket;
  }

  // Asks Pupil Remote for the publisher's port: nullopt once `port` holds it,
  // otherwise what the attempt ends with (`unanswered` when Pupil Remote is
  // silent or gives no port). A REQ that got no answer cannot send again, so
  // the attempt must end unless a port came.
  std::optional<Outcome> AskSubPort(Hub& hub, zmq::socket_t& remote, std::uint16_t& port,
                                    Outcome unanswered, std::string& why) {
    remote.send(zmq::str_buffer("SUB_PORT"), zmq::send_flags::dontwait);
    const Clock::time_point deadline = Clock::now() + kAnswerTimeout;
    while (!hub.Stopping()) {
      if (Poll(remote, kWaitMs) == 0) {
        if (Clock::now() >= deadline) {
          why = where_ + " does not answer";
          return unanswered;
        }
        continue;
      }
      zmq::message_t answer;
      if (!ReceiveNow(remote, answer)) {
        continue;
      }
      const bool more = answer.more();
      if (more || !ParsePort(answer.to_string_view(), port)) {
        why = where_ + " gave no port for SUB_PORT";
        skipped().Skip("an answer to SUB_PORT that is not a port");
        return unanswered;
      }
      return std::nullopt;
    }
    return Outcome::Stopping;
  }

  zmq::socket_t Subscribe(std::uint16_t port) {
    zmq::socket_t sub =
        Open(zmq::socket_type::sub, port, static_cast<std::int64_t>(pupil::kMaxMessageBytes));
    sub.set(zmq::sockopt::subscribe, topic_);
    return sub;
  }

  Outcome Serve(Hub& hub, bridge::States& states, std::string& why) {
    // ZeroMQ would look the name up in the background and keep trying: a
    // name that does not resolve is said as such, as every bridge says it.
    if (std::string error; !tcp::LookUpHost(host_, error)) {
      why = "cannot reach " + where_ + ": " + error;
      return Outcome::Unreachable;
    }
    zmq::socket_t remote = Open(zmq::socket_type::req, port_, kMaxAnswerBytes);
    std::uint16_t sub_port = 0;
    if (const auto ended = AskSubPort(hub, remote, sub_port, Outcome::Unreachable, why)) {
      return *ended;
    }
    zmq::socket_t sub = Subscribe(sub_port);
    Up(where_ + " publishes on port " + std::to_string(sub_port) + "; subscribed to '" + topic_ +
       "'");
    bridge::PresenceWatchdog watchdog(kSilenceIsAway);
    tracking_.Forget();
    clock_.Reset();
    // Until a datum has come, a peer that answers and then goes is no better
    // than one that never answered: the back-off keeps growing.
    bool served = false;
    bool receiving = false;  // what the log last said
    Clock::time_point heard = Clock::now();
    Clock::time_point asked = heard;
    while (!hub.Stopping()) {
      if (Poll(sub, kWaitMs) != 0) {
        for (int n = 0; n < kBatch && Receive(sub); ++n) {
          const Clock::time_point now = Clock::now();
          heard = now;
          if (Handle(hub, states, now)) {
            watchdog.Seen(now);
            served = true;
            if (!receiving) {
              receiving = true;
              Up("receiving '" + topic_ + "' on port " + std::to_string(sub_port));
            }
          }
        }
      }
      const Clock::time_point now = Clock::now();
      if (!watchdog.Present(now)) {
        states.Lost();
        tracking_.Forget();
      }
      if (now - heard < kAskAgainAfter || now - asked < kAskAgainAfter) {
        continue;
      }
      asked = now;
      receiving = false;
      Up("nothing on port " + std::to_string(sub_port) + " for a while; asking " + where_ +
         " again");
      std::uint16_t port = 0;
      if (const auto ended =
              AskSubPort(hub, remote, port, served ? Outcome::Served : Outcome::Unreachable, why)) {
        return *ended;
      }
      // Made anew even on the same port: ZeroMQ gives up on a publisher that
      // broke the protocol (a frame past ZMQ_MAXMSGSIZE) instead of
      // reconnecting, and a quiet SUB cannot tell that from silence.
      sub = Subscribe(port);
      if (port != sub_port) {
        sub_port = port;
        Up(where_ + " publishes on port " + std::to_string(sub_port) + " now");
      }
    }
    return Outcome::Stopping;
  }

  // Takes one whole message into topic_frame_ and payload_frame_; further
  // frames are read and dropped so they never pile up.
  bool Receive(zmq::socket_t& sub) {
    if (!ReceiveNow(sub, topic_frame_)) {
      return false;
    }
    frames_ = 1;
    bool more = topic_frame_.more();
    if (more) {
      // The rest of a message is there once its first frame is.
      more = sub.recv(payload_frame_).has_value() && payload_frame_.more();
      frames_ = 2;
    }
    while (more) {
      zmq::message_t extra;
      more = sub.recv(extra).has_value() && extra.more();
    }
    return true;
  }

  // One message: true when it carried at least one datum of the user.
  bool Handle(Hub& hub, bridge::States& states, Clock::time_point now) {
    const std::string_view topic = topic_frame_.to_string_view();
    // A subscription matches by prefix: "surfaces.screen" also brings
    // "surfaces.screen2", which is another surface.
    if (surface_.empty() ? !topic.starts_with(topic_) : topic != topic_) {
      return false;
    }
    if (frames_ < 2) {
      skipped().Skip("a message without a payload");
      return false;
    }
    data_.clear();
    std::string_view why;
    const pupil::Topic kind = surface_.empty() ? pupil::Topic::Gaze : pupil::Topic::Surface;
    if (!pupil::DecodePayload(kind, payload_frame_.to_string_view(), data_, why)) {
      skipped().Skip(why);
      return false;
    }
    if (surface_.empty() && !data_.empty()) {
      if (pupil::Binocular(topic)) {
        binocular_at_ = now;
      } else if (binocular_at_ && now - *binocular_at_ < kPreferBinocularFor) {
        states.Present(true);  // the user is there; the binocular gaze says where
        return true;
      }
    }
    bool seen = false;
    for (const pupil::Datum& d : data_) {
      seen = Take(hub, states, d) || seen;
    }
    return seen;
  }

  bool Take(Hub& hub, bridge::States& states, const pupil::Datum& d) {
    const bool usable = d.on_surf && d.confidence >= min_confidence_;
    if (usable && !d.valid) {
      skipped().Skip("confident gaze far off the screen");
      return false;
    }
    states.Present(true);
    states.Tracked(tracking_.Take(usable));
    if (usable) {
      if (const auto pixels =
              bridge::ToPixels(d.x, d.y, width_, height_, bridge::Origin::BottomLeft)) {
        // Timed by the eye cameras' frame where the datum says when it was.
        const double arrival_ms = SteadyMilliseconds(Clock::now());
        hub.Gaze(pixels->x, pixels->y,
                 d.timestamp ? clock_.ToSteadyMs(*d.timestamp, arrival_ms) : arrival_ms);
      }
    }
    return true;
  }

  std::string host_;
  std::uint16_t port_;
  unsigned width_;
  unsigned height_;
  double min_confidence_;
  std::string surface_;
  std::string topic_;
  std::string where_;
  zmq::context_t context_{1};
  zmq::message_t topic_frame_;
  zmq::message_t payload_frame_;
  int frames_ = 0;
  std::vector<pupil::Datum> data_;
  bridge::TrackingFilter tracking_{kBadInARowIsNotTracked};
  bridge::PeerClock clock_;  // the peer's datum times onto ours
  std::optional<Clock::time_point> binocular_at_;
};

}  // namespace

bool PupilSourceBuiltIn() { return true; }

std::unique_ptr<Source> MakePupilSource(const BridgeOptions& options) {
  return std::make_unique<PupilSource>(options);
}

}  // namespace gazeengine::service
