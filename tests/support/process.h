#pragma once
// Real child processes and a real TCP client, for the suites that run the
// programs themselves (gaze-engine, gazerelay, gazerelay-client). Each fixture
// tears down on destruction (kills what still runs), also after a failed
// assertion, and every wait is bounded. POSIX only: it spawns with
// posix_spawn and reads /proc.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

using std::chrono::milliseconds;
inline constexpr milliseconds kPatience{15000};

// Text that grows on a reader thread; waiters see it as it comes.
class Transcript {
 public:
  // Keeps only about the last `tail_bytes` of the text (0: all of it), for
  // output that would not fit in memory over a long run. Offsets given to
  // WaitFor then count from the start of what is kept.
  explicit Transcript(std::size_t tail_bytes = 0) : tail_bytes_(tail_bytes) {}

  void Append(std::string_view bytes);
  void Close();
  std::string Text() const;
  bool Closed() const;
  // Waits until the text contains `needle` (from `from` on); false on time-out
  // or when the stream closed without it.
  bool WaitFor(std::string_view needle, milliseconds timeout = kPatience,
               std::size_t from = 0) const;
  bool WaitUntil(const std::function<bool(const std::string&)>& done,
                 milliseconds timeout = kPatience) const;
  bool WaitForClose(milliseconds timeout = kPatience) const;

 private:
  const std::size_t tail_bytes_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
  bool closed_ = false;
};

// A child process with its standard output and standard error read into
// transcripts and, if asked, its standard input a pipe.
class Process {
 public:
  struct Options {
    std::vector<std::string> argv;                   // argv[0] is the program's path
    std::map<std::string, std::string> environment;  // set or override; "" value unsets
    bool stdin_pipe = true;                          // else /dev/null
    std::size_t output_tail_bytes = 0;               // see Transcript; 0 keeps all output
  };
  // Throws std::runtime_error when the program cannot be started.
  explicit Process(Options options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // To standard input; a child that has gone makes this do nothing (no SIGPIPE).
  void Write(std::string_view bytes);
  void CloseInput();
  const Transcript& Output() const { return output_; }
  const Transcript& Errors() const { return errors_; }
  void Signal(int signal_number);
  // The exit status (128 + signal for a killed process), or nullopt on time-out.
  // Once it has exited, the transcripts hold everything it wrote.
  std::optional<int> WaitForExit(milliseconds timeout = kPatience);
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_fd_ = -1;
  std::optional<int> status_;
  Transcript output_;
  Transcript errors_;
  std::thread output_reader_;
  std::thread error_reader_;
};

// A TCP client of the relay on 127.0.0.1.
class RelayClient {
 public:
  RelayClient() = default;
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  bool Connect(int port = 3491, milliseconds timeout = kPatience);
  void Send(std::string_view bytes);
  void Close();  // closes our end; the reader sees the end
  const Transcript& Received() const { return received_; }

 private:
  int fd_ = -1;
  Transcript received_;
  std::thread reader_;
};

// Counts the occurrences of `needle` in `text`.
std::size_t Count(std::string_view text, std::string_view needle);

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"), or -1.
long StatusKiB(pid_t pid, const std::string& field);

}  // namespace testing_support
