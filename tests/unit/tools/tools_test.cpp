// gazerelay-client against a fake relay: a loopback listener that checks the
// bytes the tool sends and plays back report lines.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), size) == 0 && ::listen(listener_, 1) == 0 &&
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
  void Send(const std::string& bytes) { (void)::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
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

// The tool, with stdin a pipe, stdout and stderr files in a temporary directory.
class Tool {
 public:
  explicit Tool(std::vector<std::string> args) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string pattern = (fs::temp_directory_path() / "gazerelay-client-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      dir_ = pattern;
    }
    int in[2];
    if (::pipe(in) != 0) {
      return;
    }
    ::fcntl(in[1], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[0]);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::string& a : args) {
      if (a.rfind("@dir/", 0) == 0) {
        a = (dir_ / a.substr(5)).string();
      }
    }
    std::string program = GAZERELAY_CLIENT_PATH;
    std::vector<char*> argv{program.data()};
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, GAZERELAY_CLIENT_PATH, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    stdin_ = in[1];
  }
  ~Tool() {
    if (stdin_ >= 0) {
      ::close(stdin_);
    }
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  void Type(const std::string& text) { (void)!::write(stdin_, text.data(), text.size()); }
  std::optional<int> WaitExit() {
    const auto deadline = Clock::now() + 10s;
    while (!status_ && Clock::now() < deadline) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return status_;
  }
  std::string File(const char* name) const { return ReadFile(dir_ / name); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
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
  EXPECT_EQ(tool.File("out"), "UP\nGP 813 403\nGT\n");
  EXPECT_NE(tool.File("err").find("3 lines in"), std::string::npos) << tool.File("err");
}

TEST(GazerelayClient, RecordsLinesAsCsvUntilTheRelayHangsUp) {
  FakeRelay relay;
  ASSERT_NE(relay.port(), 0);
  Tool tool({"--port", std::to_string(relay.port()), "--csv", "@dir/lines.csv", "G+"});
  ASSERT_TRUE(relay.Accept());
  EXPECT_EQ(relay.Receive(4), "G+\r\n");
  relay.Send("UP\r\nodd, \"quoted\"\r\nunfinished");
  relay.Hangup();
  EXPECT_EQ(tool.WaitExit(), 0);
  EXPECT_EQ(tool.File("out"), "");

  std::istringstream csv(tool.File("lines.csv"));
  std::vector<std::string> rows;
  for (std::string row; std::getline(csv, row);) {
    rows.push_back(row);
  }
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "receive_time_ms,line");
  const char* lines[] = {",UP", ",\"odd, \"\"quoted\"\"\"", ",unfinished"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(lines[i]);
    const std::string& row = rows[i + 1];
    const auto comma = row.find(',');
    ASSERT_NE(comma, std::string::npos);
    char* end = nullptr;
    std::strtod(row.c_str(), &end);
    EXPECT_EQ(end, row.c_str() + comma) << "the time is a number";
    EXPECT_EQ(row.substr(comma), lines[i]);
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
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.front());
    Tool tool(k.args);
    EXPECT_EQ(tool.WaitExit(), k.status);
    EXPECT_NE(tool.File("err").find(k.err), std::string::npos) << tool.File("err");
  }
}

}  // namespace
