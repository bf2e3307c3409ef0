// The Open Gaze API server over the engine's TCP seam (gazeengine/tcp.h).
//
// Threads: the engine's calls (OnState, OnGaze; one at a time, see
// observer.h) and the server's own thread, which accepts clients, reads and
// answers their requests and writes what a socket did not take at once.
// Shared: the clients (their sockets, sessions and queued output), the
// states, the detector and the marker, all under mutex_. OnGaze writes each
// record straight to a socket that has nothing queued, and leaves the rest in
// that client's bounded queue for the server's thread, which it wakes with
// one byte (wake_pending_ keeps it to one, so the write never blocks). Only
// the server's thread closes a socket: one it may be waiting on stays open.
// Never: wait on a client on the engine's call. A client whose queue passes
// kOutputLimit is cut off and counted.

#include "outlets/oga_server/oga_server.h"

#include <gazeengine/states.h>
#include <gazeengine/tcp.h>
#include <gazeengine/transport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gazeengine/service/hub.h"
#include "log.h"
#include "options.h"

namespace gazeengine::service {
namespace {

using oga_server::Group;

// A client this far behind does not read: it is cut off, so neither the
// engine nor the other clients wait for it and its memory stays bounded.
constexpr std::size_t kOutputLimit = 256 * 1024;
// Clients at once; one more is closed at once, so a local program that
// opens connections in a loop costs a bounded amount.
constexpr std::size_t kMaxClients = 16;
// What one turn reads of one client, so a flood of requests shares the
// thread with the others.
constexpr std::size_t kReadPerTurn = 64 * 1024;

class Server final : public OgaServer {
 public:
  Server(OgaServerSettings settings, tcp::SocketHandle listener, transport::Handle wake[2])
      : settings_(std::move(settings)),
        listener_(listener),
        wake_{wake[0], wake[1]},
        detector_(settings_.fixations),
        start_ms_(SteadyMilliseconds(Clock::now())) {
    thread_ = std::thread([this] { Serve(); });
  }

  ~Server() override {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      WakeLocked();
    }
    thread_.join();
    for (Client& c : clients_) tcp::CloseSocket(c.socket);
    tcp::CloseSocket(listener_);
    transport::Close(wake_[0]);
    transport::Close(wake_[1]);
  }

  std::uint16_t port() const override { return tcp::BoundPort(listener_); }

  OgaServerCounters counters() const override {
    const std::lock_guard lock(mutex_);
    return counters_;
  }

  void OnState(const std::string& path, std::int32_t value, double /*timestamp_ms*/) override {
    const std::lock_guard lock(mutex_);
    if (path == GZ_STATE_GAZE_TRACKING) tracked_ = value == GZ_GAZE_TRACKING_TRACKED;
    // As the relay's client reads them: 3 (the engine cannot tell) is not UN.
    if (path == GZ_STATE_USER_PRESENCE) {
      away_ = value != GZ_USER_PRESENCE_PRESENT && value != GZ_USER_PRESENCE_UNKNOWN;
    }
  }

  void OnGaze(double x, double y, double timestamp_ms) override {
    const std::lock_guard lock(mutex_);
    const oga_server::ServerFacts& facts = settings_.facts;
    oga_server::Sample s;
    s.counter = ++points_;
    s.time_s = (timestamp_ms - start_ms_) / 1000.0;
    s.tick = std::llround(timestamp_ms * (oga_server::kTicksPerSecond / 1000.0));
    s.valid = tracked_ && !away_ && std::isfinite(x) && std::isfinite(y);
    s.x = x / facts.screen_width;
    s.y = y / facts.screen_height;
    const oga_server::FixationState& f =
        s.valid ? detector_.Add(x, y, timestamp_ms) : detector_.Lose();
    if (f.id > 0) {
      s.fixation = {f.x / facts.screen_width,
                    f.y / facts.screen_height,
                    (f.start_ms - start_ms_) / 1000.0,
                    f.duration_ms / 1000.0,
                    f.id,
                    f.valid};
    }
    if (settings_.gaze_is_pointer && std::isfinite(x) && std::isfinite(y)) {
      s.cursor = std::pair{s.x, s.y};
    }
    s.user = CurrentUserField();
    for (Client& c : clients_) {
      if (!c.session.sending() || c.cut) continue;
      Queue(c, oga_server::FormatRecord(c.session.groups(), s));
      if (!c.cut) ++counters_.records_sent;
    }
  }

 private:
  struct Client {
    tcp::SocketHandle socket = tcp::kNoSocket;
    oga_server::RequestReader reader;
    oga_server::Session session;
    std::string out;   // what the socket has not taken yet
    bool cut = false;  // to be closed by the server's thread
  };

  // With mutex_ held. A marker set with DUR lasts that many records, then
  // the one before it returns.
  std::string_view CurrentUserField() {
    if (temporary_) {
      if (temporary_left_ > 0) {
        --temporary_left_;
        return temporary_field_;
      }
      temporary_ = false;
    }
    return user_field_;
  }

  // With mutex_ held: writes what it can now, queues the rest.
  void Queue(Client& c, std::string_view bytes) {
    if (c.out.empty()) {
      const long sent = tcp::SendSome(c.socket, bytes.data(), bytes.size());
      if (sent == stream_io::kFailed) {
        CutLocked(c, nullptr);
        return;
      }
      if (sent > 0) bytes.remove_prefix(static_cast<std::size_t>(sent));
      if (bytes.empty()) return;
    }
    if (c.out.size() + bytes.size() > kOutputLimit) {
      CutLocked(c, "a client that does not read what it is sent was cut off");
      return;
    }
    const bool was_empty = c.out.empty();
    c.out.append(bytes);
    if (was_empty) WakeLocked();  // its socket must now be watched for room
  }

  void CutLocked(Client& c, const char* why) {
    if (c.cut) return;
    c.cut = true;
    if (why != nullptr) {
      ++counters_.clients_cut_off;
      log::Error("oga server: %s (%llu so far)", why,
                 static_cast<unsigned long long>(counters_.clients_cut_off));
    }
    WakeLocked();
  }

  void WakeLocked() {
    if (wake_pending_) return;
    wake_pending_ = true;
    const char byte = 1;
    (void)transport::Send(wake_[1], &byte, 1);
  }

  void LogOnce(const char* why) {
    if (std::find(logged_.begin(), logged_.end(), why) != logged_.end()) return;
    logged_.push_back(why);
    log::Error("oga server: skipped %s (said once per kind)", why);
  }

  void Serve() {
    std::vector<tcp::SocketWatch> watches;
    std::vector<std::string> markers;
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        if (stopping_) return;
        watches.clear();
        watches.push_back({static_cast<tcp::SocketHandle>(wake_[0]), true, false, false});
        watches.push_back({listener_, true, false, false});
        for (const Client& c : clients_) watches.push_back({c.socket, true, !c.out.empty(), false});
      }
      if (!tcp::WaitForSockets(watches, -1)) {
        log::Error("oga server: cannot wait for its clients (%s); it stops serving",
                   tcp::LastErrorText().c_str());
        return;
      }
      {
        const std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (watches[0].ready) {
          std::array<char, 64> drained{};
          (void)tcp::ReceiveSome(watches[0].socket, drained.data(), drained.size());
          wake_pending_ = false;
        }
        if (watches[1].ready) AcceptAll();
        // Clients only join at the end and leave below, so the watches'
        // order is still the clients' order.
        for (std::size_t i = 2; i < watches.size(); ++i) {
          if (watches[i].ready) Turn(clients_[i - 2], markers);
        }
        std::erase_if(clients_, [](const Client& c) {
          if (c.cut) tcp::CloseSocket(c.socket);
          return c.cut;
        });
      }
      if (settings_.on_user_data) {
        for (const std::string& m : markers) settings_.on_user_data(m);
      }
      markers.clear();
    }
  }

  void AcceptAll() {
    for (;;) {
      const tcp::SocketHandle s = tcp::AcceptConnection(listener_);
      if (s == tcp::kNoSocket) return;
      if (clients_.size() >= kMaxClients) {
        tcp::CloseSocket(s);
        LogOnce("a client past the limit of clients at once");
        continue;
      }
      clients_.push_back(Client{s, {}, {}, {}, false});
      ++counters_.clients_served;
      log::Info("oga server: a client connected (%llu now)",
                static_cast<unsigned long long>(clients_.size()));
    }
  }

  // One turn of one client: what it sent, answered, and what waited for room.
  void Turn(Client& c, std::vector<std::string>& markers) {
    if (c.cut) return;
    if (!c.out.empty()) {
      const long sent = tcp::SendSome(c.socket, c.out.data(), c.out.size());
      if (sent == stream_io::kFailed) return CutLocked(c, nullptr);
      if (sent > 0) c.out.erase(0, static_cast<std::size_t>(sent));
    }
    std::array<char, 16 * 1024> chunk{};
    for (std::size_t read = 0; read < kReadPerTurn;) {
      const long got = tcp::ReceiveSome(c.socket, chunk.data(), chunk.size());
      if (got == stream_io::kWouldBlock) break;
      if (got <= 0) {
        log::Info("oga server: a client left");
        return CutLocked(c, nullptr);
      }
      read += static_cast<std::size_t>(got);
      c.reader.Feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
      oga_server::Request request;
      const char* why = nullptr;
      for (oga_server::RequestReader::Result r;
           (r = c.reader.Next(request, why)) != oga_server::RequestReader::Result::NeedMore;) {
        if (r == oga_server::RequestReader::Result::Bad) {
          LogOnce(why);
          continue;
        }
        std::optional<oga_server::UserData> user_data;
        const std::string answer = c.session.Answer(request, settings_.facts, user_data);
        if (user_data) {
          SetUserData(*user_data);
          markers.push_back(user_data->value);
        }
        Queue(c, answer);
        if (c.cut) return;
      }
    }
  }

  void SetUserData(const oga_server::UserData& data) {
    if (data.records == 0) {
      user_field_ = oga_server::UserField(data.value);
      temporary_ = false;
    } else {
      temporary_field_ = oga_server::UserField(data.value);
      temporary_left_ = data.records;
      temporary_ = true;
    }
  }

  const OgaServerSettings settings_;
  const tcp::SocketHandle listener_;
  const transport::Handle wake_[2];
  mutable std::mutex mutex_;
  bool stopping_ = false;
  bool wake_pending_ = false;
  std::vector<Client> clients_;
  std::vector<const char*> logged_;
  OgaServerCounters counters_;
  bool tracked_ = false;
  bool away_ = false;
  std::uint64_t points_ = 0;
  oga_server::FixationDetector detector_;
  const double start_ms_;
  std::string user_field_;
  std::string temporary_field_;
  std::uint64_t temporary_left_ = 0;
  bool temporary_ = false;
  std::thread thread_;
};

}  // namespace

OgaServerSettings OgaServerSettingsFor(const Options& options) {
  OgaServerSettings settings;
  settings.port = options.oga_server_port.value_or(kDefaultOgaServerPort);
  settings.facts.screen_width = options.bridge.screen_width;
  settings.facts.screen_height = options.bridge.screen_height;
  settings.facts.serial_id = "gaze-engine-" + options.source;
  settings.gaze_is_pointer = options.source == "mouse";
  return settings;
}

std::unique_ptr<OgaServer> OgaServer::Start(OgaServerSettings settings, std::string& error) {
  std::string why;
  const tcp::SocketHandle listener = tcp::ListenOnLoopback(settings.port, why);
  if (listener == tcp::kNoSocket) {
    error = "--oga-server: cannot listen on 127.0.0.1:" + std::to_string(settings.port) + " (" +
            why + ")";
    return nullptr;
  }
  transport::Handle wake[2] = {transport::kInvalidHandle, transport::kInvalidHandle};
  if (!transport::CreateWakePair(wake)) {
    tcp::CloseSocket(listener);
    error = "--oga-server: cannot make its wake pair";
    return nullptr;
  }
  auto server = std::make_unique<Server>(std::move(settings), listener, wake);
  log::Info("oga server: serving the Open Gaze API on 127.0.0.1:%u",
            static_cast<unsigned>(server->port()));
  return server;
}

}  // namespace gazeengine::service
