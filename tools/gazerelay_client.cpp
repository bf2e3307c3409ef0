// gazerelay-client: a command-line client for the relay's line protocol.
// Sends the commands given as arguments, then the lines typed on standard
// input, each with CR LF; prints (or records as CSV) every line it receives;
// reports the count and rate on standard error at the end.
//
// The system's sockets directly (POSIX sockets, or Windows Sockets): this is
// a tool, not the relay.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int kNoSignal = 0;  // Windows has no SIGPIPE
using Length = int;
using AddressLength = int;

void CloseSocket(Socket s) { closesocket(s); }

std::string SocketErrorText() {
  const int code = WSAGetLastError();
  char text[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  std::string message(text, n);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return message.empty() ? "socket error " + std::to_string(code) : message;
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
// A relay that has gone must not kill the tool with SIGPIPE.
constexpr int kNoSignal = MSG_NOSIGNAL;
using Length = std::size_t;
using AddressLength = socklen_t;

void CloseSocket(Socket s) { ::close(s); }
std::string SocketErrorText() { return std::strerror(errno); }
#endif

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "3491";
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
    "Try 'gazerelay-client --help' for more.\n";

constexpr const char* kHelp = R"(gazerelay-client: talk to gazerelay over its line protocol.

It connects to the relay (127.0.0.1 port 3491 unless told otherwise), sends
each COMMAND given on the command line and then each line typed on standard
input, every one followed by CR LF, and prints every line the relay sends.
At the end it reports on standard error how many lines came and how fast.

Usage:
  gazerelay-client [options] [COMMAND...]

Options:
  --host H       the relay's host (default 127.0.0.1)
  --port P       the relay's port (default 3491)
  --count N      stop after N lines received
  --seconds S    stop after S seconds (fractions allowed)
  --csv FILE     record 'receive_time_ms,line' rows in FILE instead of
                 printing the lines; the time counts from the connection
  --retry S      keep trying to connect for up to S seconds (default 0)
  --quiet        print nothing of what is received (the report still comes)
  --help         this text
  --version      the version

It stops when the relay closes the connection, on --count or --seconds, or
on Ctrl-C; the end of standard input does not stop it.

Commands (see the relay's documentation): E+ / E- gaze-tracking lines on/off,
G+ / G- gaze-point lines on/off, P+ / P- presence switch, H+ / H- minimize or
restore the relay's console, X end the session.

Examples:
  gazerelay-client E+ G+                        watch presence, tracking, gaze
  gazerelay-client --count 600 --csv gaze.csv G+
  gazerelay-client --seconds 5 G+ > lines.txt
  printf 'G+\nX\n' | gazerelay-client

Exit status: 0 after a normal end, 1 when it cannot connect, 2 on a bad
command line.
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
    const std::string arg = argv[i];
    const auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "gazerelay-client: %s needs a value\n%s", arg.c_str(), kUsage);
        return false;
      }
      out = argv[++i];
      return true;
    };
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
      if (!value(o.host)) return 2;
    } else if (arg == "--port") {
      unsigned long long port = 0;
      if (!value(o.port)) return 2;
      if (!ParseCount(o.port, port) || port > 65535) {
        std::fprintf(stderr, "gazerelay-client: --port takes 1 to 65535\n%s", kUsage);
        return 2;
      }
    } else if (arg == "--csv") {
      if (!value(o.csv)) return 2;
    } else if (arg == "--count") {
      unsigned long long n = 0;
      if (!value(v)) return 2;
      if (!ParseCount(v, n)) {
        std::fprintf(stderr, "gazerelay-client: --count takes a whole number, 1 or more\n%s", kUsage);
        return 2;
      }
      o.count = n;
    } else if (arg == "--seconds" || arg == "--retry") {
      double s = 0;
      if (!value(v)) return 2;
      if (!ParseSeconds(v, s)) {
        std::fprintf(stderr, "gazerelay-client: %s takes a number of seconds\n%s", arg.c_str(), kUsage);
        return 2;
      }
      if (arg == "--seconds") {
        o.seconds = s;
      } else {
        o.retry_seconds = s;
      }
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
      std::fprintf(stderr, "gazerelay-client: unknown option '%s'\n%s", arg.c_str(), kUsage);
      return 2;
    } else {
      o.commands.push_back(arg);
    }
  }
  return 0;
}

Socket ConnectOnce(const Options& o, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &found); rc != 0) {
    error = ::gai_strerror(rc);
    return kNoSocket;
  }
  Socket fd = kNoSocket;
  for (addrinfo* a = found; a != nullptr && fd == kNoSocket; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd != kNoSocket && ::connect(fd, a->ai_addr, static_cast<AddressLength>(a->ai_addrlen)) != 0) {
      error = SocketErrorText();
      CloseSocket(fd);
      fd = kNoSocket;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

bool SendLine(Socket fd, std::string line) {
  line += "\r\n";
  std::size_t done = 0;
  while (done < line.size()) {
    errno = 0;
    const auto n = ::send(fd, line.data() + done, static_cast<Length>(line.size() - done), kNoSignal);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    return text;
  }
  std::string quoted = "\"";
  for (const char ch : text) {
    quoted += ch;
    if (ch == '"') {
      quoted += '"';
    }
  }
  return quoted + "\"";
}

// Sends each whole line in `typed` (its LF, and a CR before it, dropped) and
// keeps the unfinished rest. False when the connection failed.
bool SendTypedLines(Socket fd, std::string& typed) {
  for (std::size_t lf; (lf = typed.find('\n')) != std::string::npos;) {
    std::string line = typed.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    typed.erase(0, lf + 1);
    if (!SendLine(fd, line)) return false;
  }
  return true;
}

#ifdef _WIN32
std::atomic<bool> typed_send_failed{false};

// select() waits on sockets only, never on console input, so this thread
// reads standard input and sends what is typed; the main thread only
// receives. It stops at the end of input and dies with the process.
void ForwardStandardInput(Socket fd) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return;
  std::string typed;
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    // ReadFile rather than stdio: exit() must not wait for the stdin lock.
    if (ReadFile(input, buffer, sizeof buffer, &n, nullptr) == FALSE || n == 0) return;
    typed.append(buffer, n);
    if (!SendTypedLines(fd, typed)) {
      typed_send_failed.store(true);
      return;
    }
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const int status = ParseOptions(argc, argv, o); status != 0) {
    return status < 0 ? 0 : status;
  }
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
#ifdef _WIN32
  WSADATA sockets_description;
  if (WSAStartup(MAKEWORD(2, 2), &sockets_description) != 0) {
    std::fprintf(stderr, "gazerelay-client: Windows Sockets did not start\n");
    return 1;
  }
#endif

  std::FILE* csv = nullptr;
  if (!o.csv.empty()) {
    csv = std::fopen(o.csv.c_str(), "w");
    if (csv == nullptr) {
      std::fprintf(stderr, "gazerelay-client: cannot write %s: %s\n", o.csv.c_str(), std::strerror(errno));
      return 1;
    }
    std::fputs("receive_time_ms,line\n", csv);
  }

  std::string error;
  const auto give_up = Clock::now() + std::chrono::duration<double>(o.retry_seconds);
  Socket fd = ConnectOnce(o, error);
  while (fd == kNoSocket && Clock::now() < give_up && !interrupted.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fd = ConnectOnce(o, error);
  }
  if (fd == kNoSocket) {
    std::fprintf(stderr, "gazerelay-client: cannot connect to %s port %s: %s\n", o.host.c_str(),
                 o.port.c_str(), error.c_str());
    if (csv != nullptr) std::fclose(csv);
    return 1;
  }
  const Clock::time_point start = Clock::now();
  const auto since_start_ms = [&](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - start).count();
  };

  const char* ended = "stopped";
  bool link_up = true;
  for (const std::string& command : o.commands) {
    if (!SendLine(fd, command)) {
      link_up = false;
      ended = "the connection failed while sending";
      break;
    }
  }

  unsigned long long lines = 0;
  double largest_gap_ms = 0;
  std::optional<Clock::time_point> last_line;
  std::string in;
#ifdef _WIN32
  if (link_up) std::thread(ForwardStandardInput, fd).detach();
#else
  std::string typed;
  bool stdin_open = true;
#endif

  const auto deliver = [&](const std::string& line, Clock::time_point when) {
    ++lines;
    if (last_line) {
      const double gap = std::chrono::duration<double, std::milli>(when - *last_line).count();
      if (gap > largest_gap_ms) largest_gap_ms = gap;
    }
    last_line = when;
    if (csv != nullptr) {
      std::fprintf(csv, "%.3f,%s\n", since_start_ms(when), CsvField(line).c_str());
    } else if (!o.quiet) {
      std::fprintf(stdout, "%s\n", line.c_str());
      // Shown the moment it arrives: people and tests watch it live.
      std::fflush(stdout);
    }
  };

  while (link_up && !interrupted.load() && !(o.count && lines >= *o.count)) {
    int timeout_ms = -1;
    if (o.seconds) {
      const auto left = std::chrono::duration<double>(*o.seconds) - (Clock::now() - start);
      if (left.count() <= 0) {
        break;
      }
      timeout_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
    }
#ifdef _WIN32
    if (typed_send_failed.load()) {
      ended = "the connection failed while sending";
      break;
    }
    // Short waits, so that Ctrl-C and a failure of the input thread show soon.
    const int slice_ms = timeout_ms < 0 || timeout_ms > 100 ? 100 : timeout_ms;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval wait{0, slice_ms * 1000};
    const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
    if (ready == SOCKET_ERROR) {
      ended = "waiting failed";
      break;
    }
    const bool socket_ready = ready > 0;
#else
    pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    const int ready = ::poll(fds, stdin_open ? 2 : 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ended = "waiting failed";
      break;
    }
    const bool socket_ready = fds[0].revents != 0;
#endif
    if (socket_ready) {
      char buffer[64 * 1024];
      errno = 0;
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      const Clock::time_point now = Clock::now();
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = n == 0 ? "the relay closed the connection" : "the connection failed";
        if (!in.empty()) deliver(in, now);
        break;
      }
      in.append(buffer, static_cast<std::size_t>(n));
      std::size_t from = 0;
      for (std::size_t lf; (lf = in.find('\n', from)) != std::string::npos;) {
        std::size_t end = lf;
        if (end > from && in[end - 1] == '\r') --end;
        deliver(in.substr(from, end - from), now);
        from = lf + 1;
        if (o.count && lines >= *o.count) break;
      }
      in.erase(0, from);
    }
#ifndef _WIN32
    if (stdin_open && fds[1].revents != 0) {
      char buffer[4096];
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) {
        stdin_open = false;
      } else {
        typed.append(buffer, static_cast<std::size_t>(n));
        if (!SendTypedLines(fd, typed)) {
          link_up = false;
          ended = "the connection failed while sending";
        }
      }
    }
#endif
  }
  if (interrupted.load()) ended = "interrupted";
  if (o.count && lines >= *o.count) ended = "count reached";
  if (o.seconds && ended == std::string_view("stopped")) ended = "time is up";

  const double elapsed_s = since_start_ms(Clock::now()) / 1000.0;
  CloseSocket(fd);
  if (csv != nullptr) std::fclose(csv);
  std::fprintf(stderr, "gazerelay-client: %llu lines in %.3f s (%.1f lines/s), largest gap %.1f ms; %s\n",
               lines, elapsed_s, elapsed_s > 0 ? static_cast<double>(lines) / elapsed_s : 0.0,
               largest_gap_ms, ended);
  return 0;
}
