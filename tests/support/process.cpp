#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

void Transcript::Append(std::string_view bytes) {
  {
    const std::lock_guard lock(mutex_);
    text_.append(bytes);
    // Trimming at twice the tail keeps the cost of each append constant.
    if (tail_bytes_ > 0 && text_.size() > 2 * tail_bytes_)
      text_.erase(0, text_.size() - tail_bytes_);
  }
  changed_.notify_all();
}

void Transcript::Close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::string Transcript::Text() const {
  const std::lock_guard lock(mutex_);
  return text_;
}

bool Transcript::Closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

bool Transcript::WaitFor(std::string_view needle, milliseconds timeout, std::size_t from) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(
             lock, timeout,
             [&] {
               return (text_.size() >= from && text_.find(needle, from) != std::string::npos) ||
                      closed_;
             }) &&
         text_.size() >= from && text_.find(needle, from) != std::string::npos;
}

bool Transcript::WaitUntil(const std::function<bool(const std::string&)>& done,
                           milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(text_) || closed_; }) && done(text_);
}

bool Transcript::WaitForClose(milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

namespace {

void ReadAll(int fd, Transcript* into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into->Append(std::string_view(buffer, static_cast<std::size_t>(n)));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fd);
  into->Close();
}

}  // namespace

Process::Process(Options options)
    : output_(options.output_tail_bytes), errors_(options.output_tail_bytes) {
  // A child that dies before reading its input must fail the write, not end
  // the test program.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2] = {-1, -1};
  int out[2];
  int err[2];
  if ((options.stdin_pipe && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.default_sigpipe) {
    // An ignored signal is inherited across exec, and the test program
    // ignores SIGPIPE (above).
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  }

  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string_view::npos) {
      environment[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
  }
  for (const auto& [name, value] : options.environment) {
    if (value.empty()) {
      environment.erase(name);
    } else {
      environment[name] = value;
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : environment) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& s : options.argv) argv.push_back(s.data());
  argv.push_back(nullptr);

  const int rc = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (options.stdin_pipe) close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    if (options.stdin_pipe) close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(rc));
  }
  input_fd_ = options.stdin_pipe ? in[1] : -1;
  if (options.read_output) {
    output_reader_ = std::thread(ReadAll, out[0], &output_);
  } else {
    output_fd_ = out[0];
    // Nothing will come into the transcript: WaitForExit must not wait for it.
    output_.Close();
  }
  error_reader_ = std::thread(ReadAll, err[0], &errors_);
}

Process::~Process() {
  CloseInput();
  if (!status_) {
    kill(pid_, SIGKILL);
    WaitForExit(kPatience);
  }
  if (output_reader_.joinable()) output_reader_.join();
  if (error_reader_.joinable()) error_reader_.join();
  CloseOutput();
}

void Process::Write(std::string_view bytes) {
  while (input_fd_ >= 0 && !bytes.empty()) {
    const ssize_t n = write(input_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Process::CloseInput() {
  if (input_fd_ >= 0) {
    close(input_fd_);
    input_fd_ = -1;
  }
}

std::string Process::ReadOutput(std::size_t bytes, milliseconds timeout) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[256];
  while (output_fd_ >= 0 && text.size() < bytes && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{output_fd_, POLLIN, 0};
    if (poll(&readable, 1, 100) <= 0) continue;
    const ssize_t n = read(output_fd_, buffer, std::min(sizeof buffer, bytes - text.size()));
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void Process::CloseOutput() {
  if (output_fd_ >= 0) {
    close(output_fd_);
    output_fd_ = -1;
  }
}

void Process::Signal(int signal_number) {
  if (!status_) kill(pid_, signal_number);
}

std::optional<int> Process::WaitForExit(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(5));
  }
  if (status_) {
    // What the process wrote last may still be in the pipes: a caller that
    // looks at the transcripts after the exit must find all of it.
    const auto left = [&] {
      return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                           deadline - std::chrono::steady_clock::now()));
    };
    (void)output_.WaitForClose(std::max(left(), milliseconds(1000)));
    (void)errors_.WaitForClose(std::max(left(), milliseconds(1000)));
  }
  return status_;
}

bool Process::Running() { return !WaitForExit(milliseconds(0)); }

RelayClient::~RelayClient() {
  Close();
  if (reader_.joinable()) reader_.join();
}

bool RelayClient::Connect(int port, milliseconds timeout) {
  fd_ = ConnectToLoopback(port, timeout);
  if (fd_ < 0) return false;
  reader_ = std::thread(ReadAll, dup(fd_), &received_);
  return true;
}

void RelayClient::Send(std::string_view bytes) {
  if (fd_ >= 0) (void)SendAllBytes(fd_, bytes);
}

void RelayClient::Close() {
  if (fd_ >= 0) {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    fd_ = -1;
  }
}

Process::Options RelayProcessOptions(const std::string& relay_path, const std::string& engine_path,
                                     const std::string& endpoint) {
  return {.argv = {relay_path},
          .environment = {{"GAZE_ENGINE_ENDPOINT", endpoint},
                          {"PATH", std::filesystem::path(engine_path).parent_path().string()}},
          .stdin_pipe = false};
}

int ConnectToLoopback(int port, milliseconds timeout, int receive_buffer) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
      const int segment = 256;
      setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(milliseconds(20));
  }
  return -1;
}

bool SendAllBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawClient::Connect(int receive_buffer, int port) {
  Close();
  fd_ = ConnectToLoopback(port, kPatience, receive_buffer);
  return fd_ >= 0;
}

bool RawClient::Send(std::string_view bytes) { return fd_ >= 0 && SendAllBytes(fd_, bytes); }

long RawClient::Receive(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = recv(fd_, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

std::pair<std::string, int> RawClient::ReadToTheEnd() {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const long n = Receive(buffer, sizeof buffer);
    if (n < 0) return {bytes, errno};
    if (n == 0) return {bytes, 0};
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

int RawClient::Waiting() const {
  int count = 0;
  ioctl(fd_, FIONREAD, &count);
  return count;
}

void RawClient::Shutdown() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

void RawClient::Reset() {
  const linger abort_at_once{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
  Close();
}

void RawClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::size_t Count(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

bool BlockedInSend(pid_t pid) {
  const auto one_look = [pid] {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream in(task.path() / "syscall");
      long number = -1;
      if (in >> number && number == SYS_sendto) return true;
    }
    return false;
  };
  for (int look = 0; look < 5; ++look) {
    if (!one_look()) return false;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return true;
}

bool NudgeUntilSendStaysBlocked(pid_t pid, RawClient& client, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!BlockedInSend(pid)) {
      std::this_thread::sleep_for(milliseconds(50));
      continue;
    }
    client.Send("\r\n");
    std::this_thread::sleep_for(milliseconds(300));
    if (BlockedInSend(pid)) return true;
  }
  return false;
}

}  // namespace testing_support
