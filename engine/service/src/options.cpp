#include "options.h"

#include <string_view>

#include "parse.h"

namespace gazeengine::service {

bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
  bool rate_given = false;
  bool seed_given = false;
  bool count_given = false;  // --count or --flood, which only the bench source takes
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
    const bool takes_value =
        arg == "--source" || arg == "--file" || arg == "--rate" || arg == "--seed" || arg == "--endpoint" ||
        arg == "--count";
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
      if (v != "synthetic" && v != "replay" && v != "script" && v != "bench") {
        error = "unknown source '" + std::string(v) + "' (synthetic, replay, script or bench)";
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
        error = "--endpoint needs a path";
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
    } else {
      error = "unknown option '" + std::string(argv[i]) + "'";
      return false;
    }
  }
  if (options.action != Options::Action::Run) {
    return true;
  }
  if (options.source == "synthetic") {
    if (!options.file.empty()) {
      error = "--file goes with --source replay, script or bench";
      return false;
    }
  } else {
    if (options.file.empty()) {
      error = "--source " + options.source + " needs --file";
      return false;
    }
    if (seed_given) {
      error = "--seed goes with --source synthetic";
      return false;
    }
    if (rate_given && options.source != "bench") {
      error = "--rate goes with --source synthetic or --source bench";
      return false;
    }
  }
  if (count_given && options.source != "bench") {
    error = "--count and --flood go with --source bench";
    return false;
  }
  return true;
}

const char* UsageText() {
  return "usage: gaze-engine [--source synthetic|replay|script|bench] [--file F]\n"
         "                   [--rate HZ] [--seed N] [--count N] [--flood]\n"
         "                   [--endpoint PATH] [--verbose] [--ping]\n"
         "                   [--help] [--version]\n"
         "Try 'gaze-engine --help' for more.\n";
}

const char* HelpText() {
  return R"(gaze-engine: a stand-in eye-tracking engine.

It serves gaze points and tracker states to programs built on the Gaze Engine
client library (such as gazerelay) over a local socket, from a synthetic user,
a recorded CSV file or a script of timed steps. It runs in the foreground
until Ctrl-C (SIGINT) or SIGTERM, then removes its socket and prints a short
summary on standard error: clients served, points sent, points dropped.

Usage:
  gaze-engine [options]

Options:
  --source NAME     where the gaze comes from: synthetic (the default),
                    replay, script or bench
  --file F          the CSV file (replay) or script file (script); for a
                    script, '-' reads standard input as it arrives
  --rate HZ         synthetic samples per second, 1 to 10000 (default 60)
  --seed N          synthetic random seed (default 1); the same seed gives
                    the same points and states
  --count N         bench: how many points to send (default 10000)
  --flood           bench: send them back to back, not paced at --rate
  --endpoint PATH   the socket to listen on (see Endpoint)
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

States:
  eyeTracking.state 5 (tracking), userPresence 1 (present) / 2 (not present),
  status.gazeTracking 1 (tracked) / 2 (not tracked); they start at 5, 1, 1.

Endpoint:
  $XDG_RUNTIME_DIR/gaze-engine/engine.sock, or /tmp/gaze-engine-UID/engine.sock
  without XDG_RUNTIME_DIR. The environment variable GAZE_ENGINE_ENDPOINT
  moves it (the client library honours it too); --endpoint overrides both.
  The engine refuses to start where another engine already answers.

Examples:
  gaze-engine                                   a synthetic user at 60 Hz
  gaze-engine --rate 1000 --seed 7              faster, another user
  gaze-engine --source replay --file run1.csv
  printf 'wait commit\nstream 120 600\nstop\n' | gaze-engine --source script --file -
  GAZE_ENGINE_ENDPOINT=/tmp/t/e.sock gaze-engine --verbose

Exit status: 0 after a signal or 'stop', 1 when it cannot listen, 2 on a bad
command line, script or recording.
)";
}

}  // namespace gazeengine::service
