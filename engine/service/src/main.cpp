// gaze-engine: the stand-in eye-tracking engine. See --help and docs/engine.md.
//
// Threads: main runs the loop (Engine); one source thread feeds it through
// the Hub; --lsl-outlet adds the outlet's watcher and liblsl's threads,
// --oga-server the server's thread. The
// signal handler only sets a flag and writes to the wake pair.

#include <gazeengine/transport.h>
#include <gazeengine/wire.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gazeengine/service/engine.h"
#include "bridges/lsl/lsl_library.h"
#include "build_contents.h"
#include "gazeengine/service/hub.h"
#include "log.h"
#include "options.h"
#include "bridges/mouse/pointer.h"
#include "outlets/lsl_outlet.h"
#include "outlets/oga_server/oga_server.h"
#include "outlets/observers.h"
#include "source_table.h"
#include "gazeengine/service/source.h"

namespace gs = gazeengine::service;
namespace transport = gazeengine::transport;
namespace wire = gazeengine::wire;

namespace {

std::atomic<bool> stop_requested{false};
std::atomic<const gs::Hub*> signal_hub{nullptr};

extern "C" void OnStopSignal(int) {
  stop_requested.store(true);
  if (const gs::Hub* hub = signal_hub.load(); hub != nullptr) {
    hub->WakeFromSignal();
  }
}

// Whether an engine answers on `endpoint`: it answers our Hello with its own.
bool Ping(const std::string& endpoint) {
  const transport::Handle h = transport::Connect(endpoint, 500);
  if (h == transport::kInvalidHandle) {
    return false;
  }
  std::string hello;
  wire::Encode(wire::Hello{wire::kWireVersion, "gaze-engine --ping"}, hello);
  // A fresh connection's buffer takes a Hello whole.
  if (transport::Send(h, hello.data(), hello.size()) != static_cast<long>(hello.size())) {
    transport::Close(h);
    return false;
  }
  std::string in;
  bool answered = false;
  for (int turn = 0; turn < 20 && !answered; ++turn) {
    transport::PollEntry entry{h, transport::kReadable, 0};
    if (transport::Poll(&entry, 1, 50) <= 0) {
      continue;
    }
    std::array<char, 512> buffer{};
    const long n = transport::Receive(h, buffer.data(), buffer.size());
    if (n <= 0 && n != transport::kWouldBlock) {
      break;
    }
    if (n > 0) {
      in.append(buffer.data(), static_cast<std::size_t>(n));
    }
    wire::Message message;
    const auto r = wire::Decode(std::as_bytes(std::span(in)), message);
    if (r.status == wire::DecodeStatus::Ok) {
      answered = std::holds_alternative<wire::Hello>(message);
      break;
    }
    if (r.status != wire::DecodeStatus::NeedMore) {
      break;
    }
  }
  transport::Close(h);
  return answered;
}

// The mouse source's pixels are the desktop's, or one monitor's: the server's
// fractions and SCREEN_SIZE must be of that, not of a default screen. A
// display that is not there yet leaves the default, as the source retries.
// The desktop, or the chosen monitor, with its place on the desktop: what
// the mouse source's pixels are of. Nothing where the display cannot be read
// now (`why` says why) or has no area.
std::optional<gs::Area> PointersScreen(const gs::Options& options, std::string& why) {
  gs::Pointer pointer;
  if (!pointer.Open(why)) return std::nullopt;
  const std::vector<gs::Area>& monitors = pointer.monitors();
  const gs::Area area = options.monitor && *options.monitor < monitors.size()
                            ? monitors[*options.monitor]
                            : pointer.desktop();
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

void UseThePointersScreen(const gs::Options& options, gs::oga_server::ServerFacts& facts) {
  std::string why;
  const std::optional<gs::Area> area = PointersScreen(options, why);
  if (!area) {
    if (!why.empty()) {
      gs::log::Error("oga server: %s; its screen is %ux%u until restarted", why.c_str(),
                     facts.screen_width, facts.screen_height);
    }
    return;
  }
  facts.screen_x = area->x;
  facts.screen_y = area->y;
  facts.screen_width = static_cast<unsigned>(area->width);
  facts.screen_height = static_cast<unsigned>(area->height);
}

void PlaceTheMouseScreen(const gs::Options& options, gs::LslOutletSettings& settings) {
  std::string why;
  const std::optional<gs::Area> area = PointersScreen(options, why);
  if (!area) {
    if (!why.empty()) {
      gs::log::Error("lsl outlet: %s; its description holds the screen's size only", why.c_str());
    }
    return;
  }
  settings.screen_placed = true;
  settings.screen_x = area->x;
  settings.screen_y = area->y;
  settings.screen_width = static_cast<unsigned>(area->width);
  settings.screen_height = static_cast<unsigned>(area->height);
}

}  // namespace

int main(int argc, char** argv) {
  gs::Options options;
  std::string error;
  if (!gs::ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "gaze-engine: %s\n%s", error.c_str(), gs::UsageText());
    return 2;
  }
  const std::string endpoint =
      options.endpoint.empty() ? transport::DefaultEndpoint() : options.endpoint;
  switch (options.action) {
    case gs::Options::Action::Help:
      std::fputs(gs::HelpText(gs::ThisBuild()).c_str(), stdout);
      return 0;
    case gs::Options::Action::Version:
      std::fputs(gs::VersionText(gs::ThisBuild()).c_str(), stdout);
      return 0;
    case gs::Options::Action::Ping: {
      const bool answered = Ping(endpoint);
      std::printf("%s on %s\n", answered ? "an engine answers" : "no engine answers",
                  endpoint.c_str());
      return answered ? 0 : 1;
    }
    case gs::Options::Action::Run:
      break;
  }
  gs::log::SetVerbose(options.verbose);
  if (options.source == "lsl" || !options.lsl_outlet.empty()) {
    gs::SetLslLogLevel(options.verbose);
  }

  std::unique_ptr<gs::Source> source = gs::FindSource(options.source)->make(options, error);
  if (!source) {
    gs::log::Error("%s", error.c_str());
    return gs::kBadInputStatus;
  }

  // Before the engine exists, which holds it until the end; without LSL in
  // the build the engine refuses here, as for any unusable command line.
  std::unique_ptr<gs::LslOutlet> outlet;
  std::unique_ptr<gs::MarkerOutlet> markers;
  if (!options.lsl_outlet.empty()) {
    gs::LslOutletSettings settings = gs::LslOutletSettingsFor(options, endpoint);
    if (options.source == "mouse") PlaceTheMouseScreen(options, settings);
    outlet = gs::MakeLslOutlet(settings, error);
    if (outlet && options.oga_server_port) markers = gs::MakeLslMarkerOutlet(settings, error);
    if (!outlet || (options.oga_server_port && !markers)) {
      gs::log::Error("%s", error.c_str());
      return 2;
    }
  }
  std::unique_ptr<gs::OgaServer> oga_server;
  if (options.oga_server_port) {
    gs::OgaServerSettings settings = gs::OgaServerSettingsFor(options);
    if (options.source == "mouse") UseThePointersScreen(options, settings.facts);
    if (markers) {
      settings.on_user_data = [outlet = markers.get()](const std::string& m) { outlet->Push(m); };
    }
    oga_server = gs::OgaServer::Start(std::move(settings), error);
    if (!oga_server) {
      gs::log::Error("%s", error.c_str());
      return 1;
    }
  }
  gs::Observers observers;
  observers.Add(outlet.get());
  observers.Add(oga_server.get());

  gs::Hub hub;
  if (!hub.Open(&error)) {
    gs::log::Error("%s", error.c_str());
    return 1;
  }
  // Before the socket exists, so a signal can never leave it behind.
  // A client or a reader of the log that vanishes, or a file grown to the
  // size limit, must not end the engine: the write fails and is reported.
  transport::IgnoreWriteSignals();
  signal_hub.store(&hub);
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);

  const transport::Handle listener = transport::Listen(endpoint, &error);
  if (listener == transport::kInvalidHandle) {
    gs::log::Error("cannot listen on %s: %s", endpoint.c_str(), error.c_str());
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    signal_hub.store(nullptr);
    return 1;
  }
  auto engine = std::make_unique<gs::Engine>(hub);
  engine->Adopt(listener);
  engine->SetObserver(observers.empty() ? nullptr : &observers);
  // The engine takes these before any client can have asked for a state.
  source->Prepare(hub);

  gs::log::Info("listening on %s (source %s)", endpoint.c_str(), options.source.c_str());
  std::thread source_thread([&] { source->Run(hub); });
  const int status = engine->Run(stop_requested);

  hub.Stop();
  source_thread.join();
  const gs::EngineCounters counters = engine->counters();
  engine.reset();
  transport::RemoveEndpoint(endpoint);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  signal_hub.store(nullptr);

  std::fprintf(stderr,
               "gaze-engine: clients served %llu, points produced %llu, points sent %llu, "
               "points dropped %llu, slow clients cut off %llu\n",
               static_cast<unsigned long long>(counters.clients_served),
               static_cast<unsigned long long>(counters.points_produced),
               static_cast<unsigned long long>(counters.points_sent),
               static_cast<unsigned long long>(counters.points_dropped),
               static_cast<unsigned long long>(counters.clients_cut_off));
  if (oga_server) {
    const gs::OgaServerCounters oga = oga_server->counters();
    std::fprintf(stderr,
                 "gaze-engine: oga server: clients served %llu, records sent %llu, "
                 "slow clients cut off %llu\n",
                 static_cast<unsigned long long>(oga.clients_served),
                 static_cast<unsigned long long>(oga.records_sent),
                 static_cast<unsigned long long>(oga.clients_cut_off));
  }
  if (outlet) {
    // The server ends as usual first: it may still push a marker. Then the
    // recorders get every sample, and the process ends without closing the
    // streams (see FlushBeforeExit).
    oga_server.reset();
    outlet->FlushBeforeExit();
    if (markers) markers->FlushBeforeExit();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
