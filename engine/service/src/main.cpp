// gaze-engine: the stand-in eye-tracking engine. See --help and docs/engine.md.
//
// Threads: main runs the loop (Engine); one source thread feeds it through
// the Hub; --lsl-outlet adds the outlet's watcher and liblsl's threads. The
// signal handler only sets a flag and writes to the wake pair.

#include <gazeengine/transport.h>
#include <gazeengine/wire.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "gazeengine/service/engine.h"
#include "bridges/lsl/lsl_library.h"
#include "build_contents.h"
#include "gazeengine/service/hub.h"
#include "log.h"
#include "options.h"
#include "outlets/lsl_outlet.h"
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
  std::unique_ptr<gs::EngineObserver> outlet;
  if (!options.lsl_outlet.empty()) {
    outlet = gs::MakeLslOutlet(gs::LslOutletSettingsFor(options, endpoint), error);
    if (!outlet) {
      gs::log::Error("%s", error.c_str());
      return 2;
    }
  }

  gs::Hub hub;
  if (!hub.Open(&error)) {
    gs::log::Error("%s", error.c_str());
    return 1;
  }
  // Before the socket exists, so a signal can never leave it behind.
  // A client, or a reader of the log, that vanishes must not end the engine.
  transport::IgnoreBrokenPipes();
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
  engine->SetObserver(outlet.get());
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
  return status;
}
