#include "source_table.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>

#include "bridges/bridge.h"
#include "bridges/lsl/lsl_gaze.h"
#include "bridges/lsl/lsl_source.h"
#include "bridges/webcam/webcam_source.h"
#include "option_values.h"
#include "parse.h"

namespace gazeengine::service {
namespace {

// ---- The options some sources take ----

constexpr SourceOption kFile{
    "--file", "F",
    "the recording (replay), the script file (script; '-' reads standard input as it "
    "arrives) or the file the send times go to (bench)",
    [](std::string_view v, Options& o, std::string& error) {
      if (v.empty()) {
        error = "--file needs a value";
        return false;
      }
      o.file = v;
      return true;
    }};

constexpr SourceOption kSeed{"--seed", "N",
                             "random seed; the same seed gives the same points and states",
                             [](std::string_view v, Options& o, std::string& error) {
                               std::int64_t seed = 0;
                               if (!ParseInteger(v, 0, INT64_MAX, seed)) {
                                 error = "--seed takes a whole number, 0 or more";
                                 return false;
                               }
                               o.seed = static_cast<std::uint64_t>(seed);
                               return true;
                             }};

constexpr SourceOption kRate{
    "--rate", "HZ", "samples per second, 1 to 10000",
    [](std::string_view v, Options& o, std::string& error) {
      std::int64_t rate = 0;
      if (!ParseInteger(v, 1, kMaxRateHz, rate)) {
        error = "--rate takes a whole number of samples per second from 1 to " +
                std::to_string(kMaxRateHz);
        return false;
      }
      o.rate_hz = static_cast<unsigned>(rate);
      return true;
    }};

constexpr SourceOption kCount{"--count", "N", "how many points to send",
                              [](std::string_view v, Options& o, std::string& error) {
                                std::int64_t count = 0;
                                if (!ParseInteger(v, 1, 100'000'000, count)) {
                                  error =
                                      "--count takes a whole number of points from 1 to "
                                      "100000000";
                                  return false;
                                }
                                o.count = static_cast<std::uint64_t>(count);
                                return true;
                              },
                              "--count and --flood"};

constexpr SourceOption kFlood{"--flood", nullptr, "send them back to back, not paced at --rate",
                              [](std::string_view, Options& o, std::string&) {
                                o.flood = true;
                                return true;
                              },
                              "--count and --flood"};

constexpr SourceOption kRemote{
    "--remote",
    "HOST:PORT",
    "the tracker's server, an IPv6 address in brackets",
    [](std::string_view v, Options& o, std::string& error) {
      if (!bridge::ParseRemote(v, o.bridge.host, o.bridge.port)) {
        error =
            "--remote takes HOST:PORT with PORT from 1 to 65535 (for example 127.0.0.1:4242), "
            "found '" +
            std::string(v) + "'";
        return false;
      }
      return true;
    },
    nullptr,
    true};

constexpr SourceOption kScreen{
    "--screen", "WxH",
    "the screen in pixels that the tracker's fractions are of (oga without it: the "
    "screen the tracker reports, where it lies on the desktop included)",
    [](std::string_view v, Options& o, std::string& error) {
      o.bridge.screen_given = true;
      if (!bridge::ParseScreen(v, o.bridge.screen_width, o.bridge.screen_height)) {
        error = "--screen takes WIDTHxHEIGHT in pixels, each from 1 to " +
                std::to_string(bridge::kMaxScreenSide) + " (for example 1920x1080), found '" +
                std::string(v) + "'";
        return false;
      }
      return true;
    },
    nullptr,
    // oga asks the tracker for its screen unless --screen is given
    true};

constexpr SourceOption kSurface{
    "--surface", "NAME",
    "use the gaze on this surface of the surface tracker (without it: the gaze itself, in "
    "the scene camera's frame)",
    [](std::string_view v, Options& o, std::string& error) {
      if (v.empty()) {
        error = "--surface needs the name of a surface";
        return false;
      }
      o.bridge.surface = v;
      return true;
    }};

constexpr SourceOption kMinConfidence{
    "--min-confidence", "C", "gaze of lower confidence, 0 to 1, counts as not tracked",
    [](std::string_view v, Options& o, std::string& error) {
      double confidence = 0;
      if (!ParseNumber(v, confidence) || confidence < 0 || confidence > 1) {
        error = "--min-confidence takes a number from 0 to 1, found '" + std::string(v) + "'";
        return false;
      }
      o.bridge.min_confidence = confidence;
      return true;
    }};

constexpr SourceOption kPoint{
    "--point", "P",
    "which point of gaze to read: best, fixation, left, right or average (of the eyes "
    "seen)",
    [](std::string_view v, Options& o, std::string& error) {
      constexpr std::pair<std::string_view, OgaPoint> kPoints[] = {{"best", OgaPoint::Best},
                                                                   {"fixation", OgaPoint::Fixation},
                                                                   {"left", OgaPoint::Left},
                                                                   {"right", OgaPoint::Right},
                                                                   {"average", OgaPoint::Average}};
      for (const auto& [name, point] : kPoints) {
        if (v == name) {
          o.bridge.point = point;
          return true;
        }
      }
      error =
          "--point takes best, fixation, left, right or average, found '" + std::string(v) + "'";
      return false;
    }};

constexpr SourceOption kAwayAfter{
    "--away-after", "S",
    "seconds without a sign of the user (mouse: the pointer moving; lsl: a sample) before the "
    "user counts as away, 0.1 to 86400",
    [](std::string_view v, Options& o, std::string& error) {
      double seconds = 0;
      if (!ParseNumber(v, seconds) || seconds < 0.1 || seconds > 86'400) {
        error = "--away-after takes a number of seconds from 0.1 to 86400, found '" +
                std::string(v) + "'";
        return false;
      }
      o.away_after = std::chrono::milliseconds(std::llround(seconds * 1000));
      return true;
    }};

constexpr SourceOption kMonitor{
    "--monitor", "N",
    "only the pointer on this monitor, in its own pixels, counted from 0 left to right (then "
    "top to bottom); off it, gaze is not tracked (without it: the whole desktop)",
    [](std::string_view v, Options& o, std::string& error) {
      std::int64_t monitor = 0;
      if (!ParseInteger(v, 0, 255, monitor)) {
        error = "--monitor takes a monitor's number from 0 to 255, found '" + std::string(v) + "'";
        return false;
      }
      o.monitor = static_cast<unsigned>(monitor);
      return true;
    }};

// A name or type as LSL stores it: text, of which the command line keeps
// only what it could mean, so a stray empty value is refused at once.
bool TakeStreamText(std::string_view v, const char* option, std::string& out, std::string& error) {
  if (v.empty()) {
    error = std::string(option) + " needs a value";
    return false;
  }
  out = v;
  return true;
}

constexpr SourceOption kStream{"--stream", "NAME",
                               "the LSL stream's name (without it: the first stream of --type)",
                               [](std::string_view v, Options& o, std::string& error) {
                                 return TakeStreamText(v, "--stream", o.lsl.stream, error);
                               }};

constexpr SourceOption kType{"--type", "TYPE", "the LSL stream's type, used without --stream",
                             [](std::string_view v, Options& o, std::string& error) {
                               return TakeStreamText(v, "--type", o.lsl.type, error);
                             }};

constexpr SourceOption kChannels{
    "--channels", "I,J",
    "the channels that are x and y: indices from 0, or labels the stream's description gives "
    "(without it: those the description types ScreenX and ScreenY, else 0,1)",
    [](std::string_view v, Options& o, std::string& error) {
      if (!lsl_gaze::ParseChannels(v, o.lsl.x, o.lsl.y)) {
        error =
            "--channels takes two channels, indices or labels, as I,J (for example 0,1 or "
            "gaze_x,gaze_y), found '" +
            std::string(v) + "'";
        return false;
      }
      o.lsl.channels_given = true;
      return true;
    }};

constexpr SourceOption kUnits{
    "--units", "pixels|fractions", "what x and y are: pixels, or fractions 0..1 of --screen",
    [](std::string_view v, Options& o, std::string& error) {
      if (v == "pixels" || v == "fractions") {
        o.lsl.units = v == "pixels" ? lsl_gaze::Units::Pixels : lsl_gaze::Units::Fractions;
        return true;
      }
      error = "--units takes pixels or fractions, found '" + std::string(v) + "'";
      return false;
    }};

constexpr SourceOption kOrigin{
    "--origin", "top-left|bottom-left", "the corner of the screen that x and y count from",
    [](std::string_view v, Options& o, std::string& error) {
      if (v == "top-left" || v == "bottom-left") {
        o.lsl.origin = v == "top-left" ? bridge::Origin::TopLeft : bridge::Origin::BottomLeft;
        return true;
      }
      error = "--origin takes top-left or bottom-left, found '" + std::string(v) + "'";
      return false;
    }};

constexpr SourceOption kPort{
    "--port", "PORT",
    "the port of the page's server, on 127.0.0.1 only; 0 picks a free one, which the log names",
    [](std::string_view v, Options& o, std::string& error) {
      std::int64_t port = 0;
      if (v.empty() || v.front() == '+' || !ParseInteger(v, 0, 65535, port)) {
        error = "--port takes a port from 0 to 65535, found '" + std::string(v) + "'";
        return false;
      }
      o.webcam.port = static_cast<std::uint16_t>(port);
      return true;
    }};

constexpr SourceOption kPage{"--page", "DIR",
                             "the page's directory (without it: webcam/ beside gaze-engine, then "
                             "../share/gazerelay/webcam from there)",
                             [](std::string_view v, Options& o, std::string& error) {
                               if (v.empty()) {
                                 error = "--page needs a directory";
                                 return false;
                               }
                               o.webcam.page = v;
                               return true;
                             }};

constexpr SourceOption kSmooth{"--smooth", nullptr,
                               "smooth the points with a One Euro filter (steady fixations, "
                               "little lag on saccades)",
                               [](std::string_view, Options& o, std::string&) {
                                 o.webcam.smooth = true;
                                 return true;
                               }};

constexpr SourceOption kOpen{"--open", nullptr, "open the page's address in the user's browser",
                             [](std::string_view, Options& o, std::string&) {
                               o.webcam.open = true;
                               return true;
                             }};

// A positive number no larger than `max`, for the webcam's geometry.
bool TakePositive(std::string_view v, const char* option, const char* what, double max, double& out,
                  std::string& error) {
  double value = 0;
  if (!ParseNumber(v, value) || !(value > 0) || value > max) {
    error = std::string(option) + " takes " + what + ", found '" + std::string(v) + "'";
    return false;
  }
  out = value;
  return true;
}

constexpr SourceOption kScreenDiagonal{
    "--screen-diagonal", "INCHES", "the screen's diagonal, for the calibration's degrees",
    [](std::string_view v, Options& o, std::string& error) {
      return TakePositive(v, "--screen-diagonal", "inches above 0, up to 1000", 1000,
                          o.webcam.screen_diagonal_in, error);
    }};

constexpr SourceOption kViewingDistance{
    "--viewing-distance", "CM", "from the eyes to the screen, for the calibration's degrees",
    [](std::string_view v, Options& o, std::string& error) {
      return TakePositive(v, "--viewing-distance", "centimetres above 0, up to 1000", 1000,
                          o.webcam.viewing_distance_cm, error);
    }};

constexpr SourceOption kMaxError{
    "--max-error", "DEG",
    "the largest validation error (mean offset, degrees) whose points reach the client",
    [](std::string_view v, Options& o, std::string& error) {
      return TakePositive(v, "--max-error", "degrees above 0, up to 90", 90, o.webcam.max_error_deg,
                          error);
    }};

// The order in which a command line's options are checked against its source.
constexpr std::array<const SourceOption*, 24> kSourceOptions{
    &kFile,   &kSeed,     &kRate,    &kCount,          &kFlood,           &kRemote,
    &kScreen, &kPoint,    &kSurface, &kMinConfidence,  &kAwayAfter,       &kStream,
    &kType,   &kChannels, &kUnits,   &kOrigin,         &kMonitor,         &kPort,
    &kPage,   &kSmooth,   &kOpen,    &kScreenDiagonal, &kViewingDistance, &kMaxError};

// ---- The sources ----

constexpr OptionUse kSyntheticOptions[] = {{&kRate, "60"}, {&kSeed, "1"}};
constexpr OptionUse kReplayOptions[] = {{&kFile, nullptr, true}};
constexpr OptionUse kScriptOptions[] = {{&kFile, nullptr, true}};
constexpr OptionUse kBenchOptions[] = {
    {&kFile, nullptr, true}, {&kRate, "60"}, {&kCount, "10000"}, {&kFlood, nullptr}};
constexpr OptionUse kOgaOptions[] = {
    {&kRemote, "127.0.0.1:4242"}, {&kScreen, "1920x1080"}, {&kPoint, "best"}};
constexpr OptionUse kPupilOptions[] = {{&kRemote, "127.0.0.1:50020"},
                                       {&kScreen, "1920x1080"},
                                       {&kSurface, nullptr},
                                       {&kMinConfidence, "0.6"}};
constexpr OptionUse kMouseOptions[] = {{&kRate, "60"}, {&kAwayAfter, "10"}, {&kMonitor, nullptr}};
constexpr OptionUse kLslOptions[] = {
    {&kStream, nullptr},    {&kType, "Gaze"},        {&kChannels, nullptr}, {&kUnits, "pixels"},
    {&kOrigin, "top-left"}, {&kScreen, "1920x1080"}, {&kAwayAfter, "1"}};
constexpr OptionUse kWebcamOptions[] = {
    {&kPort, "3493"},  {&kScreen, "1920x1080"},  {&kPage, nullptr},         {&kSmooth, nullptr},
    {&kOpen, nullptr}, {&kScreenDiagonal, "24"}, {&kViewingDistance, "60"}, {&kMaxError, "5"}};

const SourceRow kSourceRows[] = {
    {"synthetic",
     "A user over a 1920x1080 screen: fixations with a few pixels of\n"
     "jitter, saccades between them, short gaze losses (blinks), and\n"
     "a few seconds away from the screen about once a minute.\n",
     kSyntheticOptions, kEveryPlatform,
     [](const Options& o, std::string&) { return MakeSyntheticSource(o.rate_hz, o.seed); }},
    {"replay",
     "A recording, played at its own timing from the moment the first\n"
     "client asks for gaze points. The first line is the header\n"
     "'time_ms,x,y'; each row is a gaze point (time_ms,x,y) or a\n"
     "state change (time_ms,PATH,VALUE); time_ms never goes back.\n"
     "Blank lines and lines starting with '#' are skipped. A\n"
     "gazerelay-client --csv recording plays as it is.\n"
     "    time_ms,x,y\n"
     "    0,960,540\n"
     "    16.7,962.5,541\n"
     "    2000,userPresence,2\n",
     kReplayOptions, kEveryPlatform,
     [](const Options& o, std::string& error) { return LoadReplaySource(o.file, &error); }},
    {"script",
     "Timed steps, one a line; '#' starts a comment:\n"
     "    state PATH VALUE    set a state (notifies subscribers)\n"
     "    gaze X Y            one gaze point now\n"
     "    stream HZ COUNT [X Y]\n"
     "                        COUNT points paced at HZ, at X Y or,\n"
     "                        without them, point i at (i mod 1920,\n"
     "                        i mod 1080)\n"
     "    sleep MS            wait MS milliseconds\n"
     "    wait commit         wait until a client asks for gaze points\n"
     "    wait clients N      wait until N clients are connected\n"
     "    disconnect          drop every client (they may reconnect)\n"
     "    malformed           send every client one broken frame\n"
     "    stop                exit with status 0\n"
     "A script file is checked whole before the engine starts; from\n"
     "standard input each line runs as it arrives, and the end of the\n"
     "input stops the engine. A bad line is reported with its number\n"
     "(\"demo.txt:3: ...\") and the engine exits with status 2.\n",
     kScriptOptions, kEveryPlatform,
     [](const Options& o, std::string& error) { return LoadScriptSource(o.file, &error); }},
    {"bench",
     "Numbered points for measuring a relay: point n at (n, n mod\n"
     "1080), paced at --rate (or back to back with --flood) from half\n"
     "a second after a client asks for gaze points; the send time of\n"
     "each (steady clock, ns, 64-bit little-endian) goes to --file.\n"
     "Its points are never shed: it waits for a client that falls\n"
     "behind, so a flat-out run measures the client.\n",
     kBenchOptions, kEveryPlatform,
     [](const Options& o, std::string&) {
       return MakeBenchSource(o.rate_hz, o.count, o.flood, o.file);
     }},
    {"oga",
     "A tracker's Open Gaze API server (XML records over TCP): the\n"
     "point of gaze of --point (best: BPOGX, BPOGY as fractions of\n"
     "--screen, from the top left) and whether it is valid (BPOGV:\n"
     "gaze tracked or not). A second without a record: nobody\n"
     "tracked or present; three seconds: the connection is lost.\n",
     kOgaOptions, kEveryPlatform,
     [](const Options& o, std::string&) { return MakeOgaSource(o.bridge); }},
    {"pupil",
     "Pupil Core's network API (Pupil Remote, then its publisher):\n"
     "the gaze (topic gaze.) or, with --surface, the gaze on that\n"
     "surface (surfaces.NAME); norm_pos as fractions of --screen from\n"
     "the bottom left. Below --min-confidence or off the surface:\n"
     "gaze not tracked after three such datums in a row. A second\n"
     "without a datum: nobody tracked or present.\n",
     // Windows has it where the build was given ZeroMQ (scripts/test-windows
     // builds one, so the ZIP does); without, it says so when started.
     kPupilOptions, kEveryPlatform,
     [](const Options& o, std::string&) { return MakePupilSource(o.bridge); }},
    {"mouse",
     "The pointer as gaze (X11: $DISPLAY; Windows: the cursor),\n"
     "sampled at --rate, in pixels of the whole desktop: every X\n"
     "screen side by side left to right, or Windows' virtual screen,\n"
     "from its top left. Gaze is tracked while the display answers;\n"
     "a pointer still for --away-after seconds is a user away until\n"
     "it moves. The log gives the desktop's (or --monitor's) size.\n",
     kMouseOptions, kEveryPlatform,
     [](const Options& o, std::string&) {
       return MakeMouseSource(o.rate_hz, o.away_after, o.monitor);
     }},
    {"lsl",
     "A Lab Streaming Layer stream, as most trackers' apps publish\n"
     "gaze: found by --stream (its name) or else --type, and found\n"
     "again when the app restarts. Channels --channels are x and y;\n"
     "a sample whose x or y is NaN (or not finite) is gaze not\n"
     "tracked. No sample for --away-after seconds: the user is away.\n"
     "A stream without the channels asked for is refused. Needs an\n"
     "engine built with LSL.\n",
     kLslOptions, kEveryPlatform,
     [](const Options& o, std::string& error) {
       return MakeLslSource(o.lsl, o.bridge.screen_width, o.bridge.screen_height, o.away_after,
                            error);
     }},
    {"webcam",
     "A browser gaze estimator on a page the engine serves at\n"
     "http://localhost:PORT/TOKEN/ (127.0.0.1 only; the log gives the\n"
     "address, whose token is new each run): the page calibrates,\n"
     "validates, then sends its predictions over a WebSocket as\n"
     "fractions of its viewport, mapped to --screen. Gaze is tracked\n"
     "only after a validation within --max-error degrees; before,\n"
     "or after a failed one, a face is present, not tracked. No face,\n"
     "the page closed or a second without a message: nobody present\n"
     "or tracked. Only a page that proves the token is served, one\n"
     "at a time; points come at most one per 10 ms, the newest.\n",
     kWebcamOptions, kEveryPlatform,
     [](const Options& o, std::string& error) {
       return MakeWebcamSource(o.webcam, o.bridge.screen_width, o.bridge.screen_height, error);
     }},
};

}  // namespace

const OptionUse* SourceRow::Find(const SourceOption& option) const {
  for (const OptionUse& use : options) {
    if (use.option == &option) {
      return &use;
    }
  }
  return nullptr;
}

std::span<const SourceRow> SourceRows() { return kSourceRows; }

std::span<const SourceOption* const> SourceOptions() { return kSourceOptions; }

const SourceRow* FindSource(std::string_view name) {
  for (const SourceRow& row : kSourceRows) {
    if (name == row.name) {
      return &row;
    }
  }
  return nullptr;
}

const SourceOption* FindSourceOption(std::string_view name) {
  for (const SourceOption* option : kSourceOptions) {
    if (name == option->name) {
      return option;
    }
  }
  return nullptr;
}

}  // namespace gazeengine::service
