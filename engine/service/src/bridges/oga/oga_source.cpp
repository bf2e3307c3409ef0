// The Open Gaze API bridge: a TCP client of the tracker's server.
//
// Each connection starts by switching on the two things the bridge reads:
// the point of gaze of --point in every record, then the record stream
// itself. The server answers each SET with an ACK, which the reader passes
// over, or with a NACK, which is logged: that point will not come.

#include <array>
#include <memory>
#include <string>

#include "bridges/bridge.h"
#include "gazeengine/service/source.h"
#include "bridges/oga/oga_record.h"
#include "gazeengine/tcp.h"
#include "log.h"

namespace gazeengine::service {
namespace {

constexpr int kConnectTimeoutMs = 1000;
constexpr int kSendTimeoutMs = 1000;
// How long a wait for records may last before the bridge looks at the
// presence watchdog and at whether the engine is stopping.
constexpr int kWaitMs = 50;
// The server sends records continuously (at its own rate, tens to hundreds a
// second) whether or not it sees the eyes, so a second without one means it
// has stopped, and nobody is seen or tracked.
constexpr auto kSilenceIsAway = std::chrono::seconds(1);
// A tracker PC that reboots, sleeps or leaves the network sends no FIN or
// RST: the connection would look open for good, and a server that comes
// back would never be reached. Silence this long after a record ends the
// connection; before the first record (a server that answers but has not
// started streaming yet) the bridge waits longer.
constexpr auto kSilenceIsGone = std::chrono::seconds(3);
constexpr auto kNoRecordsIsGone = std::chrono::seconds(15);

class OgaSource final : public bridge::Bridge {
 public:
  explicit OgaSource(const BridgeOptions& options)
      : Bridge("oga"),
        host_(options.host.empty() ? kOgaDefaultHost : options.host),
        port_(options.port == 0 ? kOgaDefaultPort : options.port),
        screen_{0, 0, options.screen_width, options.screen_height},
        screen_given_(options.screen_given),
        point_(options.point),
        // Without --screen the tracker says which screen its fractions are
        // of; it answers before the records start, as they are switched on
        // after.
        enable_((options.screen_given ? std::string() : std::string(oga::kGetScreenSize)) +
                oga::EnableCommands(point_)),
        where_(bridge::FormatRemote(host_, port_)) {}

 protected:
  Outcome Attempt(Hub& hub, bridge::States& states, std::string& why) override {
    tcp::Connection peer;
    std::string error;
    if (!peer.Connect(host_, port_, kConnectTimeoutMs, error)) {
      why = "cannot connect to " + where_ + ": " + error;
      return Outcome::Unreachable;
    }
    if (!peer.SendAll(enable_, kSendTimeoutMs, error)) {
      why = "cannot send to " + where_ + ": " + error;
      return Outcome::Unreachable;
    }
    oga::RecordReader reader(point_);
    bridge::PresenceWatchdog watchdog(kSilenceIsAway);
    // Until it has said something, a peer that accepts and hangs up again is
    // no better than one that refuses: the back-off keeps growing.
    bool answered = false;
    bool streaming = false;  // a record has come
    Clock::time_point heard = Clock::now();
    std::array<char, 16 * 1024> chunk{};
    while (!hub.Stopping()) {
      const long got = peer.Receive(chunk.data(), chunk.size(), kWaitMs, error);
      if (got == stream_io::kEnded || got == stream_io::kFailed) {
        why = got == stream_io::kEnded ? where_ + " closed the connection"
                                       : "lost the connection to " + where_ + ": " + error;
        return answered ? Outcome::Served : Outcome::Unreachable;
      }
      const Clock::time_point now = Clock::now();
      if (got > 0) {
        heard = now;
        reader.Feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        oga::GazeRecord record;
        std::string_view bad;
        for (oga::Result r; (r = reader.Next(record, bad)) != oga::Result::NeedMore;) {
          if (r == oga::Result::Bad) {
            skipped().Skip(bad);
            continue;
          }
          if (r == oga::Result::Refused) {
            log::Error("oga: %s refused %.*s", where_.c_str(), static_cast<int>(bad.size()),
                       bad.data());
          }
          if (r == oga::Result::Screen && !screen_given_) {
            TakeScreen(reader.screen());
          }
          if (!answered) {
            answered = true;
            Up("connected to " + where_);
          }
          if (r == oga::Result::Record) {
            streaming = true;
            Take(hub, states, record);
            watchdog.Seen(now);
          }
        }
      }
      if (!watchdog.Present(now)) {
        states.Lost();
      }
      const auto limit = streaming ? kSilenceIsGone : kNoRecordsIsGone;
      if (now - heard >= limit) {
        why = "nothing from " + where_ + " for " +
              std::to_string(std::chrono::seconds(limit).count()) +
              " s; taking the connection as lost";
        return answered ? Outcome::Served : Outcome::Unreachable;
      }
    }
    return Outcome::Stopping;
  }

 private:
  void TakeScreen(const oga::ScreenSize& screen) {
    if (screen == screen_) {
      return;
    }
    screen_ = screen;
    log::Error("oga: the tracker's screen is %ux%u at (%lld, %lld)", screen.width, screen.height,
               static_cast<long long>(screen.x), static_cast<long long>(screen.y));
  }

  void Take(Hub& hub, bridge::States& states, const oga::GazeRecord& record) {
    states.Present(true);
    states.Tracked(record.valid);
    if (!record.valid) {
      return;
    }
    // The reader passes only plausible fractions, so there is always a point.
    if (const auto pixels = bridge::ToPixels(record.x, record.y, screen_.width, screen_.height)) {
      hub.Gaze(static_cast<double>(screen_.x) + pixels->x,
               static_cast<double>(screen_.y) + pixels->y);
    }
  }

  std::string host_;
  std::uint16_t port_;
  // --screen, or the tracker's once it has said.
  oga::ScreenSize screen_;
  bool screen_given_;
  OgaPoint point_;
  std::string enable_;
  std::string where_;
};

}  // namespace

std::unique_ptr<Source> MakeOgaSource(const BridgeOptions& options) {
  return std::make_unique<OgaSource>(options);
}

}  // namespace gazeengine::service
