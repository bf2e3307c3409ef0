#include "options.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_contents.h"
#include "gazeengine/transport.h"
#include "parse.h"
#include "source_table.h"

namespace gazeengine::service {

namespace {

// "a, b or c"
std::string JoinNames(const std::vector<std::string_view>& names, std::string_view separator,
                      std::string_view last_separator) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      text += i + 1 == names.size() ? last_separator : separator;
    }
    text += names[i];
  }
  return text;
}

std::vector<std::string_view> SourceNames() {
  std::vector<std::string_view> names;
  for (const SourceRow& row : SourceRows()) names.push_back(row.name);
  return names;
}

std::vector<std::string_view> Takers(const SourceOption& option) {
  std::vector<std::string_view> names;
  for (const SourceRow& row : SourceRows()) {
    if (row.Find(option) != nullptr) names.push_back(row.name);
  }
  return names;
}

// `text` wrapped to lines of at most `width` characters, each but the first
// indented by `indent` spaces; the first continues after `column` characters
// that the caller has written.
std::string Wrap(std::string_view text, std::size_t column, std::size_t indent, std::size_t width) {
  std::string out;
  std::size_t at = column;
  bool line_empty = true;
  for (std::string_view word : SplitWords(text)) {
    if (!line_empty && at + 1 + word.size() > width) {
      out += '\n';
      out.append(indent, ' ');
      at = indent;
      line_empty = true;
    }
    if (!line_empty) {
      out += ' ';
      ++at;
    }
    out += word;
    at += word.size();
    line_empty = false;
  }
  return out + '\n';
}

std::string OptionHelp(const SourceOption& option) {
  constexpr std::size_t kColumn = 20;
  constexpr std::size_t kWidth = 78;
  std::string line = std::string("  ") + option.name;
  if (option.value != nullptr) {
    line += std::string(" ") + option.value;
  }
  if (line.size() + 2 > kColumn) {
    line += '\n';
    line.append(kColumn, ' ');
  } else {
    line.append(kColumn - line.size(), ' ');
  }
  // The sources that take it, and each one's default: one default for all
  // when they agree.
  std::vector<std::string_view> takers;
  std::vector<std::pair<std::string_view, std::string_view>> defaults;  // source, default
  for (const SourceRow& row : SourceRows()) {
    if (const OptionUse* use = row.Find(option)) {
      takers.push_back(row.name);
      if (use->default_text != nullptr) defaults.emplace_back(row.name, use->default_text);
    }
  }
  std::string text = JoinNames(takers, ", ", ", ") + ": " + option.help;
  if (!defaults.empty()) {
    const bool agree = std::all_of(defaults.begin(), defaults.end(), [&](const auto& d) {
      return d.second == defaults.front().second;
    });
    std::string each;
    for (const auto& [source, value] : defaults) {
      each += std::string(each.empty() ? "" : ", ") + std::string(value) + " for " +
              std::string(source);
    }
    text += " (default " + (agree ? std::string(defaults.front().second) : each) + ")";
  }
  const std::size_t column = line.size() - (line.rfind('\n') + 1);
  return line + Wrap(text, column, kColumn, kWidth);
}

std::string SourceHelp(const SourceRow& row, const BuildContents& build) {
  constexpr std::size_t kColumn = 13;
  std::string text = std::string("  ") + row.name;
  text.append(kColumn - text.size(), ' ');
  std::string_view lines = row.description;
  bool first = true;
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n') + 1;
    if (!first) text.append(kColumn, ' ');
    text += lines.substr(0, end);
    lines.remove_prefix(end);
    first = false;
  }
  if (!(row.platforms & kWindows)) {
    text.append(kColumn, ' ');
    text += "(Not available on Windows.)\n";
  }
  if (const std::string missing = MissingSource(row.name, build); !missing.empty()) {
    text.append(kColumn, ' ');
    text += Wrap(missing, kColumn, kColumn, 78);
  }
  return text;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
  bool source_given = false;
  std::vector<const SourceOption*> given;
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
    const SourceOption* const source_option = FindSourceOption(arg);
    const bool takes_value = arg == "--source" || arg == "--endpoint" || arg == "--lsl-outlet" ||
                             arg == "--oga-server" ||
                             (source_option != nullptr && source_option->value != nullptr);
    const bool known = takes_value || source_option != nullptr || arg == "--help" || arg == "-h" ||
                       arg == "--version" || arg == "--ping" || arg == "--verbose" || arg == "-v";
    if (!known) {
      error = "unknown option '" + std::string(argv[i]) + "'";
      return false;
    }
    if (has_value && !takes_value) {
      error = std::string(arg) + " takes no value";
      return false;
    }

    std::string_view v;
    if (arg == "--lsl-outlet") {
      // The name is optional: a next word that is an option is not one.
      if (has_value) {
        v = value;
      } else if (i + 1 < argc && argv[i + 1][0] != '-') {
        v = argv[++i];
      } else {
        v = kDefaultLslOutletName;
      }
      if (v.empty()) {
        error = "--lsl-outlet needs a stream name (or none, for " +
                std::string(kDefaultLslOutletName) + ")";
        return false;
      }
      options.lsl_outlet = v;
    } else if (arg == "--oga-server") {
      // The port is optional, as the stream's name is.
      std::int64_t port = kDefaultOgaServerPort;
      if (has_value) {
        v = value;
      } else if (i + 1 < argc && argv[i + 1][0] != '-') {
        v = argv[++i];
      }
      if ((has_value || !v.empty()) && !ParseInteger(v, 1, 65535, port)) {
        error = "--oga-server takes a port from 1 to 65535 (or none, for " +
                std::to_string(kDefaultOgaServerPort) + "), found '" + std::string(v) + "'";
        return false;
      }
      options.oga_server_port = static_cast<std::uint16_t>(port);
    } else if (arg == "--help" || arg == "-h") {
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
      if (FindSource(v) == nullptr) {
        error = "unknown source '" + std::string(v) + "' (" +
                JoinNames(SourceNames(), ", ", " or ") + ")";
        return false;
      }
      options.source = v;
      source_given = true;
    } else if (arg == "--endpoint") {
      if (!take(v)) {
        return false;
      }
      if (v.empty()) {
        error = "--endpoint needs a value";
        return false;
      }
      options.endpoint = v;
    } else {
      if (source_option->value != nullptr && !take(v)) {
        return false;
      }
      if (!source_option->take(v, options, error)) {
        return false;
      }
      given.push_back(source_option);
    }
  }
  if (options.action != Options::Action::Run) {
    return true;
  }
  const SourceRow& row = *FindSource(options.source);
  const auto was_given = [&](const SourceOption& option) {
    return std::find(given.begin(), given.end(), &option) != given.end();
  };
  for (const OptionUse& use : row.options) {
    if (use.required && !was_given(*use.option)) {
      error = "--source " + options.source + " needs " + use.option->name;
      return false;
    }
  }
  // Sources that share an option may differ in its default (--away-after), so
  // each default in the table is what the option is given when it is not.
  for (const OptionUse& use : row.options) {
    if (use.default_text != nullptr && !use.option->source_picks_default &&
        !was_given(*use.option) && !use.option->take(use.default_text, options, error)) {
      return false;
    }
  }
  // The bridge would read the server's own records and serve them again.
  const std::string_view peer_host =
      options.bridge.host.empty() ? kOgaDefaultHost : std::string_view(options.bridge.host);
  const std::uint16_t peer_port = options.bridge.port == 0 ? kOgaDefaultPort : options.bridge.port;
  if (options.oga_server_port && options.source == "oga" && peer_port == *options.oga_server_port &&
      (peer_host == "127.0.0.1" || peer_host == "localhost" || peer_host == "::1")) {
    error = "--oga-server " + std::to_string(*options.oga_server_port) +
            " is the port --source oga reads from; give the server another port";
    return false;
  }
  for (const SourceOption* option : SourceOptions()) {
    if (!was_given(*option) || row.Find(*option) != nullptr) {
      continue;
    }
    const bool together = option->refused_as != nullptr;
    error = std::string(together ? option->refused_as : option->name) +
            (together ? " go with --source " : " goes with --source ") +
            JoinNames(Takers(*option), " or ", " or ") + ", not with --source " + options.source +
            (source_given ? "" : " (the default)");
    return false;
  }
  return true;
}

const char* UsageText() {
  static const std::string text = [] {
    const std::string head = "usage: gaze-engine ";
    std::string words = "[--source " + JoinNames(SourceNames(), "|", "|") + "]";
    for (const SourceOption* option : SourceOptions()) {
      words += std::string(" [") + option->name +
               (option->value != nullptr ? std::string(" ") + option->value : "") + "]";
    }
    // Brackets hold their contents together on a line.
    std::string body;
    std::size_t at = head.size();
    std::size_t open = 0;
    while (open < words.size()) {
      const std::size_t close = words.find(']', open) + 1;
      const std::string_view group = std::string_view(words).substr(open, close - open);
      if (at > head.size() && at + 1 + group.size() > 78) {
        body += '\n' + std::string(head.size(), ' ');
        at = head.size();
      } else if (at > head.size()) {
        body += ' ';
        ++at;
      }
      body += group;
      at += group.size();
      open = close + 1;
    }
    return head + body + "\n" + std::string(head.size(), ' ') +
           "[--lsl-outlet [NAME]] [--oga-server [PORT]] [--endpoint E]\n" +
           std::string(head.size(), ' ') + "[--verbose] [--ping] " +
           "[--help] [--version]\n"
           "Try 'gaze-engine --help' for more.\n";
  }();
  return text.c_str();
}

std::string HelpText(const BuildContents& build) {
  std::string t = R"(gaze-engine: a stand-in eye-tracking engine.

It serves gaze points and tracker states to programs built on the Gaze Engine
client library (such as gazerelay) over a local socket, from a synthetic user,
a recorded CSV file, a script of timed steps, a real tracker (through the Open
Gaze API, Pupil Core's network API or a Lab Streaming Layer stream), the mouse
pointer or a webcam (a gaze estimator in the browser). It runs in the
foreground until Ctrl-C (SIGINT) or SIGTERM, then removes its socket and
prints a short summary on standard error: clients served, points sent, points
dropped.

Usage:
  gaze-engine [options]

Options:
  --source NAME     )";
  const std::vector<std::string_view> names = SourceNames();
  t += Wrap("where the gaze comes from: " + std::string(names.front()) + " (the default), " +
                JoinNames({names.begin() + 1, names.end()}, ", ", " or "),
            20, 20, 78);
  for (const SourceOption* option : SourceOptions()) t += OptionHelp(*option);
  t += R"(  --lsl-outlet [NAME]
                    publish the gaze served, from any source, as the LSL
                    stream NAME (default gazerelay) and its states as the
                    marker stream NAME-states (see LSL outlet)
)";
  if (build.lsl_version.empty()) {
    t += "                    (Not in this build: it needs liblsl, as the lsl source.)\n";
  }
  t += R"(  --oga-server [PORT]
                    serve the gaze, from any source, to experiment software
                    as an Open Gaze API tracker on 127.0.0.1 PORT (default
                    4242; see Open Gaze API server)
  --endpoint E      the endpoint to listen on (see Endpoint)
  --verbose, -v     log connections, commits and state changes on stderr
  --ping            exit 0 if an engine answers on the endpoint, 1 if not
  --help, -h        this text
  --version         the version, and the sources and outlets built in

Sources:
)";
  for (const SourceRow& row : SourceRows()) t += SourceHelp(row, build);
  t += R"(
  oga, pupil, mouse and lsl never give up: a tracker (or display) that is
  not there, goes away or restarts is tried again, from 0.1 s up to every 2 s,
  while the states say nobody is tracked or present; the log says why once.
  What the tracker sends is checked: a bad record is skipped and counted.

LSL outlet:
  NAME, type Gaze: channels x and y in pixels of the screen (--screen, or
  1920x1080), NaN while gaze is not tracked, at the source's rate (or
  irregular), each sample stamped on LSL's clock when the engine got it.
  NAME-states, type Markers: UP, UN, GT or GN at each change, and the
  current states again whenever a first recorder connects. A recorder that
  is slow or goes away never holds up the engine's clients. Needs an engine
  built with LSL.

Open Gaze API server:
  Several clients at once, each with its own ENABLE_SEND_ groups: DATA,
  COUNTER, TIME, TIME_TICK, POG_BEST, POG_LEFT, POG_RIGHT, POG_FIX (from a
  fixation detector: 50 px, 100 ms), PUPIL_LEFT, PUPIL_RIGHT (never valid),
  CURSOR, USER_DATA. Fractions of the screen (--screen; for mouse the desktop
  or the --monitor; else 1920x1080) from its top left, valid while gaze is
  tracked and the user not away. Calibration commands are answered as done.
  With --lsl-outlet, each USER_DATA value is also a marker on NAME-markers.
  A client that does not read is cut off. See docs/oga-server.md.

States:
  eyeTracking.state 5 (tracking), userPresence 1 (present) / 2 (not present),
  status.gazeTracking 1 (tracked) / 2 (not tracked); they start at 5, 1, 1.

Endpoint:
)";
  // The endpoint's form is the platform's, so that part of the text comes
  // from the transport that defines it.
  t += transport::DefaultEndpointDescription();
  t += R"(  The environment variable GAZE_ENGINE_ENDPOINT moves it (the client
  library honours it too); --endpoint overrides both.
  The engine refuses to start where another engine already answers.

Examples:
  gaze-engine                                   a synthetic user at 60 Hz
  gaze-engine --rate 1000 --seed 7              faster, another user
  gaze-engine --source replay --file run1.csv
  gaze-engine --source oga --screen 2560x1440   a tracker's Open Gaze API
  gaze-engine --source mouse                    the pointer as gaze
  gaze-engine --source lsl --stream MyTracker   an LSL stream of that name
  gaze-engine --source webcam --open            a webcam, in the browser
  gaze-engine --source webcam --oga-server      a webcam for experiments
  gaze-engine --lsl-outlet                      the synthetic user, to LSL too
  printf 'wait commit\nstream 120 600\nstop\n' |
      gaze-engine --source script --file -      a script from standard input
  gaze-engine --ping && echo running            is an engine answering here?

Exit status: 0 after a signal or 'stop', 1 when it cannot listen, 2 on a bad
command line, script or recording.
)";
  return t;
}

}  // namespace gazeengine::service
