#include "options.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>

#include "bridges/bridge.h"
#include "gazeengine/transport.h"
#include "parse.h"

namespace gazeengine::service {

bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
  bool rate_given = false;
  bool seed_given = false;
  bool count_given = false;  // --count or --flood, which only the bench source takes
  bool remote_given = false;
  bool screen_given = false;
  bool surface_given = false;
  bool confidence_given = false;
  bool away_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool has_value = false;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    const auto take = [&](std::string_view& out) {
      if (has_value) {
        out = value;
        return true;
      }
      if (i + 1 >= argc) {
        error = std::string(arg) + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    const bool takes_value = arg == "--source" || arg == "--file" || arg == "--rate" ||
                             arg == "--seed" || arg == "--endpoint" || arg == "--count" ||
                             arg == "--remote" || arg == "--screen" || arg == "--surface" ||
                             arg == "--min-confidence" || arg == "--away-after";
    if (has_value && !takes_value) {
      error = std::string(arg) + " takes no value";
      return false;
    }

    std::string_view v;
    if (arg == "--help" || arg == "-h") {
      options.action = Options::Action::Help;
    } else if (arg == "--version") {
      options.action = Options::Action::Version;
    } else if (arg == "--ping") {
      options.action = Options::Action::Ping;
    } else if (arg == "--verbose" || arg == "-v") {
      options.verbose = true;
    } else if (arg == "--source") {
      if (!take(v)) {
        return false;
      }
      if (v != "synthetic" && v != "replay" && v != "script" && v != "bench" && v != "oga" &&
          v != "pupil" && v != "mouse") {
        error = "unknown source '" + std::string(v) +
                "' (synthetic, replay, script, bench, oga, pupil or mouse)";
        return false;
      }
      options.source = v;
    } else if (arg == "--count") {
      std::int64_t count = 0;
      if (!take(v)) {
        return false;
      }
      if (!ParseInteger(v, 1, 100'000'000, count)) {
        error = "--count takes a whole number of points from 1 to 100000000";
        return false;
      }
      options.count = static_cast<std::uint64_t>(count);
      count_given = true;
    } else if (arg == "--flood") {
      options.flood = true;
      count_given = true;
    } else if (arg == "--file") {
      if (!take(v)) {
        return false;
      }
      options.file = v;
    } else if (arg == "--endpoint") {
      if (!take(v)) {
        return false;
      }
      if (v.empty()) {
        error = "--endpoint needs a value";
        return false;
      }
      options.endpoint = v;
    } else if (arg == "--rate") {
      std::int64_t rate = 0;
      if (!take(v)) {
        return false;
      }
      if (!ParseInteger(v, 1, kMaxRateHz, rate)) {
        error = "--rate takes a whole number of samples per second from 1 to " +
                std::to_string(kMaxRateHz);
        return false;
      }
      options.rate_hz = static_cast<unsigned>(rate);
      rate_given = true;
    } else if (arg == "--seed") {
      std::int64_t seed = 0;
      if (!take(v)) {
        return false;
      }
      if (!ParseInteger(v, 0, INT64_MAX, seed)) {
        error = "--seed takes a whole number, 0 or more";
        return false;
      }
      options.seed = static_cast<std::uint64_t>(seed);
      seed_given = true;
    } else if (arg == "--remote") {
      if (!take(v)) {
        return false;
      }
      if (!bridge::ParseRemote(v, options.bridge.host, options.bridge.port)) {
        error =
            "--remote takes HOST:PORT with PORT from 1 to 65535 (for example 127.0.0.1:4242), "
            "found '" +
            std::string(v) + "'";
        return false;
      }
      remote_given = true;
    } else if (arg == "--screen") {
      if (!take(v)) {
        return false;
      }
      if (!bridge::ParseScreen(v, options.bridge.screen_width, options.bridge.screen_height)) {
        error = "--screen takes WIDTHxHEIGHT in pixels, each from 1 to " +
                std::to_string(bridge::kMaxScreenSide) + " (for example 1920x1080), found '" +
                std::string(v) + "'";
        return false;
      }
      screen_given = true;
    } else if (arg == "--surface") {
      if (!take(v)) {
        return false;
      }
      if (v.empty()) {
        error = "--surface needs the name of a surface";
        return false;
      }
      options.bridge.surface = v;
      surface_given = true;
    } else if (arg == "--min-confidence") {
      double confidence = 0;
      if (!take(v)) {
        return false;
      }
      if (!ParseNumber(v, confidence) || confidence < 0 || confidence > 1) {
        error = "--min-confidence takes a number from 0 to 1, found '" + std::string(v) + "'";
        return false;
      }
      options.bridge.min_confidence = confidence;
      confidence_given = true;
    } else if (arg == "--away-after") {
      double seconds = 0;
      if (!take(v)) {
        return false;
      }
      if (!ParseNumber(v, seconds) || seconds < 0.1 || seconds > 86'400) {
        error = "--away-after takes a number of seconds from 0.1 to 86400, found '" +
                std::string(v) + "'";
        return false;
      }
      options.away_after = std::chrono::milliseconds(std::llround(seconds * 1000));
      away_given = true;
    } else {
      error = "unknown option '" + std::string(argv[i]) + "'";
      return false;
    }
  }
  if (options.action != Options::Action::Run) {
    return true;
  }
  const std::string& source = options.source;
  // Each option that only some sources take, and which.
  const auto only = [&](bool given, const char* option,
                        std::initializer_list<std::string_view> takers, const char* which) {
    if (given && std::find(takers.begin(), takers.end(), source) == takers.end()) {
      error = std::string(option) + " " + which;
      return false;
    }
    return true;
  };
  const bool reads_file = source == "replay" || source == "script" || source == "bench";
  if (reads_file && options.file.empty()) {
    error = "--source " + source + " needs --file";
    return false;
  }
  return only(!options.file.empty(), "--file", {"replay", "script", "bench"},
              "goes with --source replay, script or bench") &&
         only(seed_given, "--seed", {"synthetic"}, "goes with --source synthetic") &&
         only(rate_given, "--rate", {"synthetic", "bench", "mouse"},
              "goes with --source synthetic or --source bench or --source mouse") &&
         only(count_given, "--count and --flood", {"bench"}, "go with --source bench") &&
         only(remote_given, "--remote", {"oga", "pupil"}, "goes with --source oga or pupil") &&
         only(screen_given, "--screen", {"oga", "pupil"}, "goes with --source oga or pupil") &&
         only(surface_given, "--surface", {"pupil"}, "goes with --source pupil") &&
         only(confidence_given, "--min-confidence", {"pupil"}, "goes with --source pupil") &&
         only(away_given, "--away-after", {"mouse"}, "goes with --source mouse");
}

const char* UsageText() {
  return "usage: gaze-engine [--source synthetic|replay|script|bench|oga|pupil|mouse]\n"
         "                   [--file F] [--rate HZ] [--seed N] [--count N] [--flood]\n"
         "                   [--remote HOST:PORT] [--screen WxH] [--surface NAME]\n"
         "                   [--min-confidence C] [--away-after S]\n"
         "                   [--endpoint E] [--verbose] [--ping]\n"
         "                   [--help] [--version]\n"
         "Try 'gaze-engine --help' for more.\n";
}

const char* HelpText() {
  // The endpoint's form is the platform's, so that part of the text comes
  // from the transport that defines it.
  static const std::string text =
      std::string(R"(gaze-engine: a stand-in eye-tracking engine.

It serves gaze points and tracker states to programs built on the Gaze Engine
client library (such as gazerelay) over a local socket, from a synthetic user,
a recorded CSV file, a script of timed steps, a real tracker (through the Open
Gaze API or Pupil Core's network API) or the mouse pointer. It runs in the
foreground until Ctrl-C (SIGINT) or SIGTERM, then removes its socket and
prints a short summary on standard error: clients served, points sent, points
dropped.

Usage:
  gaze-engine [options]

Options:
  --source NAME     where the gaze comes from: synthetic (the default),
                    replay, script, bench, oga, pupil or mouse
  --file F          the CSV file (replay) or script file (script); for a
                    script, '-' reads standard input as it arrives
  --rate HZ         synthetic, bench or mouse samples per second, 1 to 10000
                    (default 60)
  --seed N          synthetic random seed (default 1); the same seed gives
                    the same points and states
  --count N         bench: how many points to send (default 10000)
  --flood           bench: send them back to back, not paced at --rate
  --remote HOST:PORT
                    oga, pupil: the tracker's server (default 127.0.0.1:4242
                    for oga, 127.0.0.1:50020 for pupil)
  --screen WxH      oga, pupil: the screen in pixels that the tracker's
                    fractions are of (default 1920x1080)
  --surface NAME    pupil: use the gaze on this surface of the surface tracker
                    (default: the gaze itself, in the scene camera's frame)
  --min-confidence C
                    pupil: gaze of lower confidence, 0 to 1, counts as not
                    tracked (default 0.6)
  --away-after S    mouse: seconds the pointer may stay still before the
                    user counts as away (default 10)
  --endpoint E      the endpoint to listen on (see Endpoint)
  --verbose, -v     log connections, commits and state changes on stderr
  --ping            exit 0 if an engine answers on the endpoint, 1 if not
  --help, -h        this text
  --version         the version

Sources:
  bench      Numbered points for measuring a relay: point n at (n, n mod
             1080), paced at --rate (or back to back with --flood) from half
             a second after a client asks for gaze points; the send time of
             each (steady clock, ns, 64-bit little-endian) goes to --file.
             Its points are never shed: it waits for a client that falls
             behind, so a flat-out run measures the client.
  mouse      The pointer as gaze (X11: the root window of $DISPLAY; Windows:
             the cursor), sampled at --rate. Gaze is tracked while the
             display answers; a pointer still for --away-after seconds is a
             user away until it moves.
  oga        A tracker's Open Gaze API server (XML records over TCP): the
             best point of gaze (BPOGX, BPOGY as fractions of --screen, from
             the top left) and whether it is valid (BPOGV: gaze tracked or
             not). A second without a record: the user is away.
  pupil      Pupil Core's network API (Pupil Remote, then its publisher):
             the gaze (topic gaze.) or, with --surface, the gaze on that
             surface (surfaces.NAME); norm_pos as fractions of --screen from
             the bottom left. Below --min-confidence or off the surface:
             gaze not tracked. A second without a datum: the user is away.
             (Not available on Windows.)
  synthetic  A user over a 1920x1080 screen: fixations with a few pixels of
             jitter, saccades between them, short gaze losses (blinks), and
             a few seconds away from the screen about once a minute.
  replay     A recording, played at its own timing from the moment the first
             client asks for gaze points. The first line is the header
             'time_ms,x,y'; each row is a gaze point (time_ms,x,y) or a
             state change (time_ms,PATH,VALUE); time_ms never goes back.
             Blank lines and lines starting with '#' are skipped.
                 time_ms,x,y
                 0,960,540
                 16.7,962.5,541
                 2000,userPresence,2
  script     Timed steps, one a line; '#' starts a comment:
                 state PATH VALUE    set a state (notifies subscribers)
                 gaze X Y            one gaze point now
                 stream HZ COUNT [X Y]
                                     COUNT points paced at HZ, at X Y or,
                                     without them, point i at (i mod 1920,
                                     i mod 1080)
                 sleep MS            wait MS milliseconds
                 wait commit         wait until a client asks for gaze points
                 wait clients N      wait until N clients are connected
                 disconnect          drop every client (they may reconnect)
                 malformed           send every client one broken frame
                 stop                exit with status 0
             A script file is checked whole before the engine starts; from
             standard input each line runs as it arrives, and the end of the
             input stops the engine. A bad line is reported with its number
             ("demo.txt:3: ...") and the engine exits with status 2.

  oga, pupil and mouse never give up: a tracker (or display) that is not
  there, goes away or restarts is tried again, from 0.1 s up to every 2 s,
  while the states say nobody is tracked or present; the log says why once.
  What the tracker sends is checked: a bad record is skipped and counted.

States:
  eyeTracking.state 5 (tracking), userPresence 1 (present) / 2 (not present),
  status.gazeTracking 1 (tracked) / 2 (not tracked); they start at 5, 1, 1.

Endpoint:
)") + transport::DefaultEndpointDescription() +
      R"(  The environment variable GAZE_ENGINE_ENDPOINT moves it (the client
  library honours it too); --endpoint overrides both.
  The engine refuses to start where another engine already answers.

Examples:
  gaze-engine                                   a synthetic user at 60 Hz
  gaze-engine --rate 1000 --seed 7              faster, another user
  gaze-engine --source replay --file run1.csv
  gaze-engine --source oga --screen 2560x1440   a tracker's Open Gaze API
  gaze-engine --source mouse                    the pointer as gaze
  printf 'wait commit\nstream 120 600\nstop\n' | gaze-engine --source script --file -
  gaze-engine --ping && echo running            is an engine answering here?

Exit status: 0 after a signal or 'stop', 1 when it cannot listen, 2 on a bad
command line, script or recording.
)";
  return text.c_str();
}

}  // namespace gazeengine::service
