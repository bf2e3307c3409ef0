// gazerelay-client against a fake relay: a loopback listener that checks the
// bytes the tool sends and plays back report lines; and its plot command on
// recordings of known content.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/protocol.h"
#include "recording.h"
#include "support/process.h"
#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A listening loopback socket on a port of the system's choosing.
class FakeRelay {
 public:
  FakeRelay() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), size) == 0 &&
        ::listen(listener_, 1) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~FakeRelay() {
    Hangup();
    ::close(listener_);
  }
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  int port() const { return port_; }

  bool Accept() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) {
      return false;
    }
    client_ = ::accept(listener_, nullptr, nullptr);
    return client_ >= 0;
  }
  // Reads until `expected` bytes have come (or the patience runs out).
  std::string Receive(std::size_t expected) {
    std::string got;
    const auto deadline = Clock::now() + 10s;
    while (got.size() < expected && Clock::now() < deadline) {
      pollfd p{client_, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        char buffer[256];
        const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
        if (n <= 0) {
          break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return got;
  }
  void Send(const std::string& bytes) {
    (void)::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Ends what the relay sends but keeps reading: the tool stops, and what it
  // sent before stopping can still be received, up to its end.
  void EndSending() { (void)::shutdown(client_, SHUT_WR); }
  // Drops the connection with a reset, as a relay that exits with our
  // commands still unread does.
  void Reset() {
    const linger abort{1, 0};
    (void)::setsockopt(client_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Hangup();
  }
  void Hangup() {
    if (client_ >= 0) {
      ::close(client_);
      client_ = -1;
    }
  }

 private:
  int listener_ = -1;
  int client_ = -1;
  int port_ = 0;
};

// The tool's arguments for `relay`'s port, then `rest`.
std::vector<std::string> ArgsFor(const FakeRelay& relay, std::vector<std::string> rest) {
  rest.insert(rest.begin(), {"--port", std::to_string(relay.port())});
  return rest;
}

enum class Input { Pipe, Closed, Empty };

// Shell lines that start the tool ("$0", its arguments "$@") in a setting of
// their own.
// Its standard output a terminal: the pseudo-terminal of script(1), whose own
// output is what that terminal shows (LF shown as CR LF).
constexpr const char* kOnATerminal = "exec script -qfec \"$0 $* 2>&3\" /dev/null 3>&2";
// Its files no larger than 4100 or 4119 bytes, and SIGXFSZ as the system
// leaves it (the default ends the process): a write past the limit must fail
// (EFBIG) as on a full disk, a write across it written only in part. Rows
// are at least 38 bytes long, so at most one of the two limits, 19 bytes
// apart, can fall on a row's end; at the other a cut row must be taken back.
constexpr const char* kSmallFiles = "exec prlimit --fsize=4100 \"$0\" \"$@\"";
constexpr const char* kOtherSmallFiles = "exec prlimit --fsize=4119 \"$0\" \"$@\"";

// The tool with its own temporary directory standing in for "@dir/" in its
// arguments, holding `files` before it starts; its standard input a pipe,
// closed (no descriptor 0 at all) or at its end from the start; started
// directly or by one of the shell lines above.
class Tool {
 public:
  explicit Tool(std::vector<std::string> args, std::map<std::string, std::string> files = {},
                Input input = Input::Pipe, const char* launch = nullptr)
      : files_(Place(directory_, std::move(files))),
        process_(Options(directory_, std::move(args), input, launch)) {}

  void Type(const std::string& text) { process_.Write(text); }
  void EndInput() { process_.CloseInput(); }
  bool Printed(const std::string& text) { return process_.Output().WaitFor(text); }
  std::optional<int> WaitExit() { return process_.WaitForExit(10s); }
  std::string Out() const { return process_.Output().Text(); }
  std::string Err() const { return process_.Errors().Text(); }
  std::string File(const char* name) const { return ReadFile(fs::path(directory_.path()) / name); }

 private:
  static int Place(const testing_support::TempDirectory& directory,
                   std::map<std::string, std::string> files) {
    for (const auto& [name, content] : files) {
      std::ofstream(fs::path(directory.path()) / name, std::ios::binary) << content;
    }
    return 0;
  }
  static testing_support::Process::Options Options(const testing_support::TempDirectory& directory,
                                                   std::vector<std::string> args, Input input,
                                                   const char* launch) {
    for (std::string& a : args) {
      if (a.rfind("@dir/", 0) == 0) {
        a = directory.path() + "/" + a.substr(5);
      }
    }
    args.insert(args.begin(), GAZERELAY_CLIENT_PATH);
    if (input == Input::Closed) {
      // The shell closes descriptor 0 before the tool starts, so the first
      // descriptor the tool opens (its socket) would be 0 unless it keeps
      // clear of it.
      args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&-"});
    } else if (launch != nullptr) {
      args.insert(args.begin(), {"/bin/sh", "-c", launch});
    }
    return {std::move(args), {}, input == Input::Pipe};
  }

  testing_support::TempDirectory directory_{"gazerelay-client-test"};
  [[maybe_unused]] int files_;  // placed before the process starts
  testing_support::Process process_;
};

TEST(GazerelayClient, SendsArgumentsThenTypedLinesAndStopsAtTheCount) {
  FakeRelay relay;
  ASSERT_NE(relay.port(), 0);
  Tool tool({"--port", std::to_string(relay.port()), "--count", "3", "E+", "G+"});
  ASSERT_TRUE(relay.Accept());
  EXPECT_EQ(relay.Receive(8), "E+\r\nG+\r\n");
  tool.Type("P-\r\nX\n");
  EXPECT_EQ(relay.Receive(7), "P-\r\nX\r\n");
  relay.Send("UP\r\nGP 813 403\r\nGT\r\nGN\r\n");
  EXPECT_EQ(tool.WaitExit(), 0);
  EXPECT_EQ(tool.Out(), "UP\nGP 813 403\nGT\n");
  EXPECT_NE(tool.Err().find("3 lines in"), std::string::npos) << tool.Err();
}

std::vector<std::string> Rows(const std::string& csv) {
  std::istringstream in(csv);
  std::vector<std::string> rows;
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  return rows;
}

// The numbers after each "name " in the summary line that starts with
// `prefix`, in order.
std::vector<unsigned long long> SummaryNumbers(const std::string& err, const std::string& prefix) {
  const std::size_t at = err.find("gazerelay-client: " + prefix);
  if (at == std::string::npos) return {};
  const std::string line = err.substr(at, err.find('\n', at) - at);
  std::vector<unsigned long long> numbers;
  for (std::size_t comma = line.find(':', 18); comma != std::string::npos;
       comma = line.find(',', comma + 1)) {
    const std::size_t next = line.find(',', comma + 1);
    const std::string item =
        line.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
    numbers.push_back(std::stoull(item.substr(item.find_last_of(' ') + 1)));
  }
  return numbers;
}

TEST(GazerelayClient, RecordsLinesAsCsvUntilTheRelayHangsUp) {
  FakeRelay relay;
  ASSERT_NE(relay.port(), 0);
  Tool tool({"--port", std::to_string(relay.port()), "--csv", "@dir/lines.csv", "G+"});
  ASSERT_TRUE(relay.Accept());
  EXPECT_EQ(relay.Receive(4), "G+\r\n");
  relay.Send("UP\r\nGT\r\nGP 813 -403\r\nGP 1 2 3\r\nodd, \"quoted\"\r\nUN\r\nunfinished");
  relay.Hangup();
  EXPECT_EQ(tool.WaitExit(), 0);
  EXPECT_EQ(tool.Out(), "");

  const std::vector<std::string> rows = Rows(tool.File("lines.csv"));
  const char* expected[] = {
      ",presence,,,UP",
      ",gaze_tracking,,,GT",
      ",gaze_point,813,-403,GP 813 -403",
      ",other,,,GP 1 2 3",
      ",other,,,\"odd, \"\"quoted\"\"\"",
      ",presence,,,UN",
      ",other,,,unfinished",
  };
  ASSERT_EQ(rows.size(), std::size(expected) + 1);
  EXPECT_EQ(rows[0], "receive_time_ms,kind,x,y,line");
  double previous = 0;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i]);
    const std::string& row = rows[i + 1];
    const auto comma = row.find(',');
    ASSERT_NE(comma, std::string::npos);
    char* end = nullptr;
    const double time_ms = std::strtod(row.c_str(), &end);
    EXPECT_EQ(end, row.c_str() + comma) << "the time is a number";
    EXPECT_GE(time_ms, previous) << "and never goes back";
    previous = time_ms;
    EXPECT_EQ(row.substr(comma), expected[i]);
  }

  const std::string err = tool.Err();
  const std::size_t end_line = err.find("7 lines in");
  ASSERT_NE(end_line, std::string::npos) << err;
  EXPECT_NE(err.find("the relay closed the connection", end_line), std::string::npos) << err;
  EXPECT_NE(
      err.find("\ngazerelay-client: by kind: presence 2, gaze_tracking 1, gaze_point 1, other 3\n",
               end_line),
      std::string::npos)
      << err;
  const auto gaps = SummaryNumbers(err, "gaps:");
  ASSERT_EQ(gaps.size(), 6u) << err;
  unsigned long long counted = 0;
  for (const auto n : gaps) counted += n;
  EXPECT_EQ(counted, 6u) << "one gap between each two lines";
}

// Typed input in its awkward shapes: whatever it is, the relay gets exactly
// the lines meant for it and the tool prints every line the relay sends.
TEST(GazerelayClient, SendsWhatIsTypedAndNothingElse) {
  const struct {
    const char* name;
    Input input;
    std::vector<std::string> commands;
    std::string typed;
    std::string to_relay;
  } cases[] = {
      {"standard input closed", Input::Closed, {"G+"}, "", "G+\r\n"},
      {"standard input closed and no commands", Input::Closed, {}, "", ""},
      {"standard input at its end from the start", Input::Empty, {"E+"}, "", "E+\r\n"},
      {"a last typed line without a newline", Input::Pipe, {}, "X", "X\r\n"},
      {"typed CR LF lines and a blank one",
       Input::Pipe,
       {"E+"},
       "G+\r\n\nP-\n",
       "E+\r\nG+\r\n\r\nP-\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay;
    ASSERT_NE(relay.port(), 0);
    Tool tool(ArgsFor(relay, c.commands), {}, c.input);
    ASSERT_TRUE(relay.Accept());
    if (c.input == Input::Pipe) {
      tool.Type(c.typed);
      tool.EndInput();
    }
    relay.Send("UP\r\nGP 813 403\r\n");
    EXPECT_TRUE(tool.Printed("UP\nGP 813 403\n")) << tool.Out();
    relay.EndSending();
    EXPECT_EQ(tool.WaitExit(), 0);
    EXPECT_EQ(tool.Out(), "UP\nGP 813 403\n");
    // The tool has gone, so this reads to the end of what it sent.
    EXPECT_EQ(relay.Receive(1 << 20), c.to_relay);
  }
}

// A relay that is not ours (anyone can take the port while it is free) may
// send anything: the terminal gets no control sequence from it, a file or pipe
// gets its bytes exactly.
TEST(GazerelayClient, ShowsControlBytesEscapedOnATerminalAndRawElsewhere) {
  const std::string sent =
      "UP\r\n\x1b]0;title\x07\x1b[2J\r\nGP 1\0 2\r\nback\\slash\r\n\xc2\x9b\r\nUN\r\n"s;
  const struct {
    const char* name;
    const char* launch;
    std::string shown;
  } cases[] = {
      {"a pipe", nullptr, "UP\n\x1b]0;title\x07\x1b[2J\nGP 1\0 2\nback\\slash\n\xc2\x9b\nUN\n"s},
      {"a terminal", kOnATerminal,
       "UP\r\n\\x1B]0;title\\x07\\x1B[2J\r\nGP 1\\x00 2\r\nback\\\\slash\r\n\\xC2\\x9B\r\nUN\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay;
    ASSERT_NE(relay.port(), 0);
    Tool tool({"--port", std::to_string(relay.port())}, {}, Input::Pipe, c.launch);
    ASSERT_TRUE(relay.Accept());
    relay.Send(sent);
    relay.Hangup();
    EXPECT_EQ(tool.WaitExit(), 0) << tool.Err();
    EXPECT_EQ(tool.Out(), c.shown);
  }
}

TEST(GazerelayClient, RecordsAnyBytesSoThatEveryRowReadsBack) {
  FakeRelay relay;
  ASSERT_NE(relay.port(), 0);
  Tool tool({"--port", std::to_string(relay.port()), "--csv", "@dir/rec.csv"});
  ASSERT_TRUE(relay.Accept());
  relay.Send("UP\r\nGP 1\0 2\r\n\x1b[2J,\"\r\nUN\r\n"s);
  relay.Hangup();
  EXPECT_EQ(tool.WaitExit(), 0) << tool.Err();
  gazerelay_client::Recording r;
  std::string error;
  ASSERT_TRUE(gazerelay_client::ReadRecording(tool.File("rec.csv"), r, error)) << error;
  EXPECT_EQ(r.bad_rows, 0u) << (r.bad_row_notes.empty() ? "" : r.bad_row_notes.front());
  std::vector<gazerelay_client::LineKind> kinds;
  for (const auto& row : r.lines) kinds.push_back(row.line.kind);
  using enum gazerelay_client::LineKind;
  EXPECT_EQ(kinds, (std::vector{Presence, Other, Other, Presence}));
}

// The relay's lines are short; a peer that sends a longer one is not the
// relay, and the tool stops rather than gather it without end.
TEST(GazerelayClient, EndsTheRunOnALineLongerThanTheRelaySends) {
  const std::string longest(kMaxReportLineLength - kLineEnd.size(), 'a');
  const struct {
    const char* name;
    std::string sent;
    std::optional<int> status;
  } cases[] = {
      {"no line end in sight", "UP\r\n" + std::string(1 << 20, 'a'), 4},
      {"a whole line one byte too long", "UP\r\n" + longest + "a\r\n", 4},
      {"the longest line the relay sends", "UP\r\n" + longest + "\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay;
    ASSERT_NE(relay.port(), 0);
    Tool tool({"--port", std::to_string(relay.port())});
    ASSERT_TRUE(relay.Accept());
    relay.Send(c.sent);
    if (!c.status) {
      ASSERT_TRUE(tool.Printed(longest + "\n")) << tool.Err();
      relay.Hangup();
    }
    EXPECT_EQ(tool.WaitExit(), c.status.value_or(0)) << tool.Err();
    EXPECT_EQ(tool.Out().rfind("UP\n", 0), 0u);
    EXPECT_EQ(tool.Err().find("longer than") != std::string::npos, c.status.has_value())
        << tool.Err();
  }
}

// A recording that cannot be written in full says so at once, ends the run
// with a failure, and leaves only whole rows behind.
TEST(GazerelayClient, ReportsAFailedRecordingAndKeepsItsRowsWhole) {
  std::string points;
  for (int i = 0; i < 2000; ++i) points += "GP 1234 567\r\n";
  const struct {
    const char* name;
    const char* launch;
    const char* file;
    const char* why;
  } cases[] = {
      {"a full disk", nullptr, "/dev/full", "/dev/full: No space left on device"},
      {"a file that can grow no more", kSmallFiles, "@dir/rec.csv", "rec.csv: File too large"},
      {"a file that can grow no more, another limit", kOtherSmallFiles, "@dir/rec.csv",
       "rec.csv: File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay;
    ASSERT_NE(relay.port(), 0);
    Tool tool({"--port", std::to_string(relay.port()), "--csv", c.file}, {}, Input::Pipe, c.launch);
    ASSERT_TRUE(relay.Accept());
    relay.Send(points);
    EXPECT_EQ(tool.WaitExit(), 3) << tool.Err();
    EXPECT_NE(tool.Err().find(c.why), std::string::npos) << tool.Err();
    if (c.launch == nullptr) continue;
    const std::string written = tool.File("rec.csv");
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), '\n') << "the last row is whole";
    const std::vector<std::string> rows = Rows(written);
    EXPECT_EQ(rows.front(), "receive_time_ms,kind,x,y,line");
    for (std::size_t i = 1; i < rows.size(); ++i) {
      ASSERT_TRUE(rows[i].ends_with(",gaze_point,1234,567,GP 1234 567")) << i << ": " << rows[i];
    }
    EXPECT_NE(tool.Err().find("keeps the first " + std::to_string(rows.size() - 1) + " rows"),
              std::string::npos)
        << tool.Err();
  }
}

// A relay without its engine drops its client before a line: a reset when our
// commands are unread, else an orderly close. Either way that run failed,
// unless the close is the end we asked for.
TEST(GazerelayClient, EndsWithAFailureWhenTheRelayDropsIt) {
  const struct {
    const char* name;
    std::vector<std::string> commands;
    bool reset;
    int status;
    const char* ended;
  } cases[] = {
      {"a reset", {"E+", "G+"}, true, 1, "; the connection failed"},
      {"closed before a line, unasked", {}, false, 1, "before sending a line\n"},
      {"closed after X, before a line", {"X"}, false, 0, "; the relay closed the connection\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay;
    ASSERT_NE(relay.port(), 0);
    Tool tool(ArgsFor(relay, c.commands));
    ASSERT_TRUE(relay.Accept());
    if (c.reset) {
      relay.Reset();
    } else {
      EXPECT_EQ(relay.Receive(c.commands.size() * 3), c.commands.empty() ? "" : "X\r\n");
      relay.Hangup();
    }
    EXPECT_EQ(tool.WaitExit(), c.status) << tool.Err();
    EXPECT_NE(tool.Err().find(c.ended), std::string::npos) << tool.Err();
  }
}

const std::string kRecording =
    "receive_time_ms,kind,x,y,line\n"
    "0,presence,,,UP\n"
    "10,gaze_point,500,400,GP 500 400\n20,gaze_point,502,401,GP 502 401\n30,gaze_point,499,399,GP "
    "499 399\n"
    "40,gaze_point,500,400,GP 500 400\n60,gaze_point,501,400,GP 501 400\n80,gaze_point,500,402,GP "
    "500 402\n"
    "100,gaze_point,500,400,GP 500 400\n120,gaze_point,500,400,GP 500 "
    "400\n140,gaze_point,500,400,GP 500 400\n"
    "150,presence,,,UN\n";

TEST(GazerelayClientPlot, DrawsARecordingOrSaysWhyNot) {
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> err;
    const char* picture;  // the file that must be there, and how it starts
    const char* magic;
  } cases[] = {
      {"a PNG by default",
       {{"rec.csv", kRecording}},
       {"@dir/rec.csv"},
       0,
       {"rows 11, gaze points 9, off screen 0, fixations 1, gaps 0, away 0.0 s, tracking lost "
        "0.0 s; bad rows 0 (in the file)",
        "wrote"},
       "rec.png",
       "\x89PNG"},
      {"an SVG by its name",
       {{"rec.csv", kRecording}},
       {"@dir/rec.csv", "-o", "@dir/out.svg", "--screen", "1280x720"},
       0,
       {"wrote"},
       "out.svg",
       "<"},
      {"the fixation's parameters",
       {{"rec.csv", kRecording}},
       {"@dir/rec.csv", "--min-fixation", "500"},
       0,
       {"fixations 0,"},
       "rec.png",
       "\x89PNG"},
      {"a bad row is reported and skipped",
       {{"rec.csv",
         kRecording + "160,gaze_point,1e999,5,GP 1e999 5\n170,gaze_point,-3,5,GP -3 5\n"}},
       {"@dir/rec.csv", "-o", "@dir/rec.png"},
       0,
       {"rec.csv line 13: x is not a number", "gaze points 10, off screen 1,", "bad rows 1"},
       "rec.png",
       "\x89PNG"},
      {"an empty file",
       {{"empty.csv", ""}},
       {"@dir/empty.csv"},
       0,
       {"has no gaze points on the screen; the picture says so"},
       "empty.png",
       "\x89PNG"},
      {"not a recording",
       {{"other.csv", "time_ms,x,y\n0,960,540\n"}},
       {"@dir/other.csv"},
       1,
       {"not a gazerelay-client recording"},
       nullptr,
       nullptr},
      {"no such file", {}, {"@dir/missing.csv"}, 1, {"cannot read"}, nullptr, nullptr},
      {"a picture that cannot be written",
       {{"rec.csv", kRecording}},
       {"@dir/rec.csv", "-o", "@dir/no/dir/x.png"},
       1,
       {"cannot write"},
       nullptr,
       nullptr},
      {"another picture format",
       {{"rec.csv", kRecording}},
       {"@dir/rec.csv", "-o", "@dir/rec.jpg"},
       2,
       {"-o takes a file name ending in .png or .svg"},
       nullptr,
       nullptr},
      {"a screen without size",
       {{"rec.csv", kRecording}},
       {"@dir/rec.csv", "--screen", "0x1080"},
       2,
       {"--screen takes WxH"},
       nullptr,
       nullptr},
      {"a huge smoothing",
       {{"rec.csv", kRecording}},
       {"@dir/rec.csv", "--sigma", "1e9"},
       2,
       {"--sigma takes"},
       nullptr,
       nullptr},
      {"no recording named", {}, {}, 2, {"which recording?"}, nullptr, nullptr},
      {"a window's summary counts the window's rows",
       {{"rec.csv", kRecording}},
       {"@dir/rec.csv", "--from", "0.035", "--to", "0.11"},
       0,
       {"rec.csv from 0.035 s to 0.110 s: rows 4, gaze points 4,"},
       "rec.png",
       "\x89PNG"},
      {"a window past the end is drawn with a warning",
       {{"rec.csv", kRecording}},
       {"@dir/rec.csv", "--from=50"},
       0,
       {"warning: --from 50.000 s is past the recording's end (its last row is at 0.150 s)",
        "no gaze points on the screen in this time window"},
       "rec.png",
       "\x89PNG"},
      {"an unknown option last",
       {{"rec.csv", kRecording}},
       {"@dir/rec.csv", "--bogus"},
       2,
       {"unknown option '--bogus'"},
       nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"plot"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Tool tool(args, c.files);
    EXPECT_EQ(tool.WaitExit(), c.status) << tool.Err();
    for (const std::string& words : c.err)
      EXPECT_NE(tool.Err().find(words), std::string::npos) << tool.Err();
    if (c.picture != nullptr) {
      EXPECT_EQ(tool.File(c.picture).rfind(c.magic, 0), 0u) << c.picture;
    }
  }
}

TEST(GazerelayClient, ReportsBadOptionsAndRefusedConnections) {
  int closed_port = 0;
  {
    FakeRelay gone;  // a port that was just free: nothing listens there once closed
    closed_port = gone.port();
  }
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"--colour"}, 2, "unknown option '--colour'"},
      {{"--port", "70000"}, 2, "--port takes 1 to 65535"},
      {{"--count", "0"}, 2, "--count takes a whole number"},
      {{"--port", std::to_string(closed_port)}, 1, "cannot connect to 127.0.0.1"},
      // A value joined with '=' is read as one that follows.
      {{"--port=" + std::to_string(closed_port)}, 1, "cannot connect to 127.0.0.1"},
      {{"--count=0"}, 2, "--count takes a whole number"},
      {{"--seconds="}, 2, "--seconds takes a number of seconds"},
      {{"--quiet=yes"}, 2, "--quiet takes no value"},
      {{"--colour=red"}, 2, "unknown option '--colour=red'"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.front());
    Tool tool(k.args);
    EXPECT_EQ(tool.WaitExit(), k.status);
    EXPECT_NE(tool.Err().find(k.err), std::string::npos) << tool.Err();
  }
}

}  // namespace
