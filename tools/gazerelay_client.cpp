// gazerelay-client: a command-line client for the relay's line protocol.
// Sends the commands given as arguments, then the lines typed on standard
// input, each with CR LF; prints (or records as CSV) every line it receives;
// reports the count, rate, kinds and gaps on standard error at the end.
// `gazerelay-client plot` draws a recording (plot_command.h).
//
// The relay's own sockets (platform/net.h); reading standard input beside
// the socket is the one part that differs by platform (relay_link.h).

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/protocol.h"
#include "platform/net.h"
#include "platform/system.h"
#include "plot_command.h"
#include "recording.h"
#include "recording_file.h"
#include "relay_link.h"
#include "terminal.h"

namespace {

using Clock = std::chrono::steady_clock;
using gazerelay_client::RelayWait;

// getaddrinfo needs Windows Sockets 2.
constexpr std::uint16_t kSocketsVersion22 = 0x0202;

// The exit statuses that --help and the man page list.
constexpr int kExitNormalEnd = 0;
constexpr int kExitNoConnection = 1;  // also a connection that failed on the way
constexpr int kExitBadCommandLine = 2;
constexpr int kExitOutputFailed = 3;
constexpr int kExitNotTheRelay = 4;

struct Options {
  std::string host = "127.0.0.1";
  std::string port = std::to_string(ServerPort);
  std::string csv;
  std::optional<unsigned long long> count;
  std::optional<double> seconds;
  double retry_seconds = 0;
  bool quiet = false;
  std::vector<std::string> commands;
};

constexpr const char* kUsage =
    "usage: gazerelay-client [--host H] [--port P] [--count N] [--seconds S]\n"
    "                        [--csv FILE] [--retry S] [--quiet] [COMMAND...]\n"
    "       gazerelay-client plot REC.csv [-o OUT.svg|OUT.png] [options]\n"
    "Try 'gazerelay-client --help' for more.\n";

// The help text spells the longest line out.
static_assert(kMaxReportLineLength == 179);

constexpr const char* kHelp = R"(gazerelay-client: talk to gazerelay over its line protocol.

It connects to the relay (127.0.0.1 port 3491 unless told otherwise), sends
each COMMAND given on the command line and then each line typed on standard
input, every one followed by CR LF, and prints every line the relay sends.
At the end it reports on standard error how many lines came and how fast.

Usage:
  gazerelay-client [options] [COMMAND...]
  gazerelay-client plot REC.csv [-o OUT.svg|OUT.png] [options]
                 draws a recording (SVG; PNG in the Linux build only):
                 see 'gazerelay-client plot --help'

Options (a value follows its option, or is joined to it: --count=5):
  --host H       the relay's host (default 127.0.0.1)
  --port P       the relay's port (default 3491)
  --count N      stop after N lines received
  --seconds S    stop after S seconds (fractions allowed)
  --csv FILE     record the lines in FILE as CSV rows instead of printing
                 them (see Recording below)
  --retry S      keep trying to connect for up to S seconds (default 0)
  --quiet        print nothing of what is received (the report still comes)
  --help         this text
  --version      the version

It stops when the relay closes the connection, on --count or --seconds, or
on Ctrl-C; the end of standard input does not stop it. A line longer than
the relay ever sends (179 bytes with its CR LF) stops it too: the peer is
not gazerelay.

On a terminal each byte of a line outside printable ASCII is shown as \xHH
and a backslash as \\, so no control sequence from the peer reaches the
terminal; into a file or a pipe lines go as received, one per LF.

Recording: the CSV's first line is its header,
  receive_time_ms,kind,x,y,line
receive_time_ms is when the line came, in milliseconds since the connection
(lines that arrive together share a time); kind is presence (UP, UN),
gaze_tracking (GT, GN), gaze_point (GP x y) or other (anything else); x and y
are the gaze point's numbers as sent, empty for the other kinds; line is the
line as received without its CR LF, quoted (quotes doubled) when it holds a
comma, a quote or a control byte. Rows end in LF (CR LF on Windows). When
the file cannot be written (a full disk) the tool says so at once, naming
the file and the error, cuts the file back to its last whole row and ends
with status 3.

The report: a first line with the count, the time, the rate, the largest
gap between two lines and why it stopped; then the lines by kind; then the
gaps between consecutive lines in buckets: <1 ms, 1-5 ms, 5-20 ms, 20-100 ms,
100 ms-1 s, >=1 s (each from its lower bound up to, not including, its
upper one).

Commands (see the relay's documentation): E+ / E- gaze-tracking lines on/off,
G+ / G- gaze-point lines on/off, P+ / P- presence switch, H+ / H- minimize or
restore the relay's console, X end the session.

Examples:
  gazerelay-client E+ G+                        watch presence, tracking, gaze
  gazerelay-client --count 600 --csv gaze.csv G+
  gazerelay-client --seconds 5 G+ > lines.txt
  printf 'G+\nX\n' | gazerelay-client
  gazerelay-client --seconds 20 --csv rec.csv E+ G+ && gazerelay-client plot rec.csv

Exit status:
  0  a normal end: --count, --seconds, Ctrl-C, or the relay closed the
     connection after sending lines or after X
  1  it could not connect or create the CSV file, or the connection failed:
     the relay reset it, or closed it before a single line without being
     asked (X), as a relay without its Gaze Engine installed does
  2  a bad command line
  3  the CSV file or standard output could not be written
  4  the peer sent a line longer than the relay ever sends
)";

std::atomic<bool> interrupted{false};
extern "C" void OnInterrupt(int) { interrupted.store(true); }

bool ParseCount(std::string_view text, unsigned long long& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0;
}

bool ParseSeconds(const std::string& text, double& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return errno == 0 && !text.empty() && *end == '\0' && value >= 0 && value < 1e9;
}

// 0 to go on, else the exit status (after help, version or a bad option).
int ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // --name=value or --name value, as gaze-engine takes them; a command
    // never starts with "--".
    std::optional<std::string> joined;
    if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      joined = arg.substr(eq + 1);
      arg.resize(eq);
    }
    const auto value = [&](std::string& out) {
      if (joined) {
        out = *std::exchange(joined, std::nullopt);
        return true;
      }
      if (i + 1 >= argc) {
        std::fprintf(stderr, "gazerelay-client: %s needs a value\n%s", arg.c_str(), kUsage);
        return false;
      }
      out = argv[++i];
      return true;
    };
    const bool is_switch =
        arg == "--help" || arg == "-h" || arg == "--version" || arg == "--quiet" || arg == "-q";
    if (joined && is_switch) {
      std::fprintf(stderr, "gazerelay-client: %s takes no value\n%s", arg.c_str(), kUsage);
      return kExitBadCommandLine;
    }
    std::string v;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return -1;
    } else if (arg == "--version") {
      std::printf("gazerelay-client %s\n", GAZERELAY_VERSION);
      return -1;
    } else if (arg == "--quiet" || arg == "-q") {
      o.quiet = true;
    } else if (arg == "--host") {
      if (!value(o.host)) return kExitBadCommandLine;
    } else if (arg == "--port") {
      unsigned long long port = 0;
      if (!value(o.port)) return kExitBadCommandLine;
      if (!ParseCount(o.port, port) || port > 65535) {
        std::fprintf(stderr, "gazerelay-client: --port takes 1 to 65535\n%s", kUsage);
        return kExitBadCommandLine;
      }
    } else if (arg == "--csv") {
      if (!value(o.csv)) return kExitBadCommandLine;
    } else if (arg == "--count") {
      unsigned long long n = 0;
      if (!value(v)) return kExitBadCommandLine;
      if (!ParseCount(v, n)) {
        std::fprintf(stderr, "gazerelay-client: --count takes a whole number, 1 or more\n%s",
                     kUsage);
        return kExitBadCommandLine;
      }
      o.count = n;
    } else if (arg == "--seconds" || arg == "--retry") {
      double s = 0;
      if (!value(v)) return kExitBadCommandLine;
      if (!ParseSeconds(v, s)) {
        std::fprintf(stderr, "gazerelay-client: %s takes a number of seconds\n%s", arg.c_str(),
                     kUsage);
        return kExitBadCommandLine;
      }
      if (arg == "--seconds") {
        o.seconds = s;
      } else {
        o.retry_seconds = s;
      }
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
      std::fprintf(stderr, "gazerelay-client: unknown option '%s'\n%s", argv[i], kUsage);
      return kExitBadCommandLine;
    } else {
      o.commands.push_back(arg);
    }
  }
  return 0;
}

// The first connection made before `o.retry_seconds` run out (or Ctrl-C),
// trying every 50 ms; kInvalidSocket with `error` saying why the last try failed.
platform::Socket Connect(const Options& o, std::string& error) {
  const auto give_up = Clock::now() + std::chrono::duration<double>(o.retry_seconds);
  platform::Socket fd = platform::ConnectStream(o.host.c_str(), o.port.c_str(), error);
  while (fd == platform::kInvalidSocket && Clock::now() < give_up && !interrupted.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fd = platform::ConnectStream(o.host.c_str(), o.port.c_str(), error);
  }
  return fd;
}

// Takes each line received: counts it by kind and by the gap before it, and
// gathers it as a CSV row or as text for standard output (escaped for a
// terminal, else as it came); Write sends what a batch of lines gathered.
class Recorder {
 public:
  Recorder(gazerelay_client::RecordingFile* csv, bool quiet, bool terminal, Clock::time_point start)
      : csv_(csv), quiet_(quiet), terminal_(terminal), start_(start) {}

  void Deliver(std::string_view line, Clock::time_point when) {
    const double time_ms = MillisecondsSinceStart(when);
    stats_.Add(gazerelay_client::ClassifyLine(line).kind, time_ms);
    if (csv_ != nullptr) {
      csv_->Add(gazerelay_client::CsvRow(time_ms, line));
    } else if (!quiet_) {
      if (terminal_) {
        shown_ += gazerelay_client::ShownOnTerminal(line);
      } else {
        shown_ += line;
      }
      shown_ += '\n';
    }
  }

  // Delivers each whole line in `in` (ending in LF, a CR before it dropped)
  // until `count` lines have come in all, and keeps the rest. False, having
  // delivered the lines before it, at a line longer than the relay ever sends,
  // whole or still without its end.
  bool DeliverWholeLines(std::string& in, Clock::time_point when,
                         std::optional<unsigned long long> count) {
    std::size_t from = 0;
    for (std::size_t lf;
         !(count && lines() >= *count) && (lf = in.find('\n', from)) != std::string::npos;) {
      if (lf + 1 - from > kMaxReportLineLength) return false;
      const std::size_t end = lf > from && in[lf - 1] == '\r' ? lf - 1 : lf;
      Deliver(std::string_view(in).substr(from, end - from), when);
      from = lf + 1;
    }
    in.erase(0, from);
    return (count && lines() >= *count) || in.size() <= kMaxReportLineLength;
  }

  // Writes what the lines delivered since the last call gathered; false, with
  // the failure said on standard error, when the CSV or standard output could
  // not take it.
  bool Write() {
    if (csv_ != nullptr) {
      if (csv_->Write()) return true;
      std::fprintf(stderr, "gazerelay-client: cannot write %s\n", csv_->error().c_str());
      return false;
    }
    if (shown_.empty()) return true;
    // Shown the moment it arrives: people and tests watch it live.
    const bool written = std::fwrite(shown_.data(), 1, shown_.size(), stdout) == shown_.size() &&
                         std::fflush(stdout) == 0;
    shown_.clear();
    if (!written) {
      std::fprintf(stderr, "gazerelay-client: cannot write standard output: %s\n",
                   std::strerror(errno));
    }
    return written;
  }

  double MillisecondsSinceStart(Clock::time_point t) const {
    return std::chrono::duration<double, std::milli>(t - start_).count();
  }
  unsigned long long lines() const { return stats_.lines(); }
  const gazerelay_client::LineStats& stats() const { return stats_; }

 private:
  gazerelay_client::RecordingFile* csv_;
  bool quiet_;
  bool terminal_;
  Clock::time_point start_;
  gazerelay_client::LineStats stats_;
  std::string shown_;
};

}  // namespace

int main(int argc, char** argv) {
  // A recording or a picture at the file size limit then takes the full
  // disk's way out: a message naming the file, and for a recording the file
  // cut back to its whole rows and exit status 3.
  platform::LetFileSizeLimitFailWrites();
  if (argc >= 2 && std::string_view(argv[1]) == "plot") {
    return gazerelay_client::RunPlotCommand(argc - 1, argv + 1);
  }
  Options o;
  if (const int status = ParseOptions(argc, argv, o); status != 0) {
    return status < 0 ? kExitNormalEnd : status;
  }
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  // Only Windows has a sockets layer to start; elsewhere this cannot fail.
  if (platform::StartSockets(kSocketsVersion22) != 0) {
    std::fprintf(stderr, "gazerelay-client: Windows Sockets did not start\n");
    return 1;
  }

  gazerelay_client::RecordingFile csv_file;
  gazerelay_client::RecordingFile* csv = nullptr;
  if (!o.csv.empty()) {
    if (!csv_file.Open(o.csv, std::string(gazerelay_client::kCsvHeader) + "\n")) {
      std::fprintf(stderr, "gazerelay-client: cannot write %s\n", csv_file.error().c_str());
      return kExitNoConnection;
    }
    csv = &csv_file;
  }

  std::string error;
  const platform::Socket fd = Connect(o, error);
  if (fd == platform::kInvalidSocket) {
    std::fprintf(stderr, "gazerelay-client: cannot connect to %s port %s: %s\n", o.host.c_str(),
                 o.port.c_str(), error.c_str());
    return kExitNoConnection;
  }
  Recorder recorder(csv, o.quiet, gazerelay_client::StandardOutputIsTerminal(), Clock::now());
  const auto count_reached = [&] { return o.count && recorder.lines() >= *o.count; };

  const char* ended = "stopped";
  int status = kExitNormalEnd;
  bool link_up = true;
  for (const std::string& command : o.commands) {
    if (!gazerelay_client::SendLine(fd, command)) {
      link_up = false;
      ended = "the connection failed while sending";
      status = kExitNoConnection;
      break;
    }
  }
  if (link_up) gazerelay_client::StartForwardingTypedLines(fd);

  std::string in;
  while (link_up && !interrupted.load() && !count_reached()) {
    int timeout_ms = -1;
    if (o.seconds) {
      const double left_ms = *o.seconds * 1000.0 - recorder.MillisecondsSinceStart(Clock::now());
      if (left_ms <= 0) break;
      // Capped so that the conversion stays in range; the loop waits again.
      timeout_ms = static_cast<int>(left_ms < 3.6e6 ? left_ms : 3.6e6) + 1;
    }
    const RelayWait wait = gazerelay_client::WaitForRelay(fd, timeout_ms);
    if (wait == RelayWait::Failed) {
      ended = "waiting failed";
      status = kExitNoConnection;
      break;
    }
    if (wait == RelayWait::Readable) {
      char buffer[64 * 1024];
      const int n = platform::Receive(fd, buffer, static_cast<int>(sizeof buffer));
      const Clock::time_point now = Clock::now();
      if (n <= 0) {
        // A relay without its engine drops its client before a line: with
        // our commands unread that is a reset, else an orderly close that
        // nobody asked for (the relay sends presence first thing). Either
        // way the run failed.
        if (n < 0) {
          ended = "the connection failed";
          status = kExitNoConnection;
        } else if (recorder.lines() == 0 && in.empty() && !gazerelay_client::EndOfRunSent()) {
          ended = "the relay closed the connection before sending a line";
          status = kExitNoConnection;
        } else {
          ended = "the relay closed the connection";
        }
        if (!in.empty()) recorder.Deliver(in, now);
        if (!recorder.Write()) status = kExitOutputFailed;
        break;
      }
      in.append(buffer, static_cast<std::size_t>(n));
      const bool lines_fit = recorder.DeliverWholeLines(in, now, o.count);
      if (!recorder.Write()) {
        ended = "the output could not be written";
        status = kExitOutputFailed;
        break;
      }
      if (!lines_fit) {
        std::fprintf(stderr,
                     "gazerelay-client: a line longer than the relay ever sends (more than %zu "
                     "bytes with its CR LF): this peer is not gazerelay\n",
                     kMaxReportLineLength);
        ended = "a line too long for the relay";
        status = kExitNotTheRelay;
        break;
      }
    }
    if (gazerelay_client::TypedLineSendFailed()) {
      ended = "the connection failed while sending";
      status = kExitNoConnection;
      break;
    }
  }
  if (interrupted.load()) ended = "interrupted";
  if (count_reached()) ended = "count reached";
  if (o.seconds && ended == std::string_view("stopped")) ended = "time is up";

  const double elapsed_s = recorder.MillisecondsSinceStart(Clock::now()) / 1000.0;
  platform::CloseSocket(fd);
  if (status != kExitOutputFailed && csv != nullptr && !csv->Close()) {
    std::fprintf(stderr, "gazerelay-client: cannot write %s\n", csv->error().c_str());
    status = kExitOutputFailed;
  }
  const unsigned long long lines = recorder.lines();
  std::fprintf(stderr,
               "gazerelay-client: %llu lines in %.3f s (%.1f lines/s), largest gap %.1f ms; %s\n",
               lines, elapsed_s, elapsed_s > 0 ? static_cast<double>(lines) / elapsed_s : 0.0,
               recorder.stats().largest_gap_ms(), ended);
  std::fputs(gazerelay_client::SummaryLines(recorder.stats()).c_str(), stderr);
  return status;
}
