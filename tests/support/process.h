#pragma once
// Real child processes and real TCP clients, for the suites that run the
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
#include <utility>
#include <vector>

#include "support/patience.h"

namespace testing_support {

using std::chrono::milliseconds;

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
    // False leaves standard output a pipe that only ReadOutput drains, for a
    // console that nobody reads or whose reader goes (CloseOutput); Output()
    // then stays empty.
    bool read_output = true;
    // The child gets SIGPIPE at its default action, as from a shell, instead
    // of inheriting the test program's ignoring it.
    bool default_sigpipe = false;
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
  // With read_output false: up to `bytes` of what the child has written,
  // fewer when `timeout` passes or the output ends first.
  std::string ReadOutput(std::size_t bytes, milliseconds timeout = kPatience);
  // With read_output false: closes our end of the output pipe, so the
  // child's next write fails as when a reader such as `head` has gone.
  void CloseOutput();
  void Signal(int signal_number);
  // The exit status (128 + signal for a killed process), or nullopt on time-out.
  // Once it has exited, the transcripts hold everything it wrote.
  std::optional<int> WaitForExit(milliseconds timeout = kPatience);
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;  // only with read_output false
  std::optional<int> status_;
  Transcript output_;
  Transcript errors_;
  std::thread output_reader_;
  std::thread error_reader_;
};

// gazerelay at `relay_path` as the end-to-end suites run it: standard input
// empty, its library on the engine at `endpoint`, and PATH only the folder of
// `engine_path`, where the relay looks for an engine to start, so that no
// other installed engine answers instead.
Process::Options RelayProcessOptions(const std::string& relay_path, const std::string& engine_path,
                                     const std::string& endpoint);

// A TCP connection to 127.0.0.1:`port`, tried again until `timeout` while
// nothing listens there yet; -1 when none came. `receive_buffer` > 0 shrinks
// the receive buffer and the segment size before connecting, so that the
// peer sees them from the start: the kernel sizes the peer's send buffer by
// segments, so small ones make it fill within seconds rather than minutes.
int ConnectToLoopback(int port, milliseconds timeout = kPatience, int receive_buffer = 0);

// Sends all of `bytes` on `fd` without raising SIGPIPE; false when the
// connection ends first.
bool SendAllBytes(int fd, std::string_view bytes);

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

// A client socket of the relay under the test's own control, for what
// RelayClient does not do: a small receive buffer, reading only when the test
// says, no reading at all, telling an orderly end of stream from a reset.
class RawClient {
 public:
  RawClient() = default;
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // See ConnectToLoopback for `receive_buffer`.
  bool Connect(int receive_buffer = 0, int port = 3491);
  // Sends all of `bytes`; false when the connection ends first.
  bool Send(std::string_view bytes);
  // Waits for data: the count, 0 at the end of stream, -1 on a failure (errno).
  long Receive(char* buffer, std::size_t size);
  // Reads until the connection ends: what came, and errno of the failure that
  // ended it, or 0 for an orderly end of stream.
  std::pair<std::string, int> ReadToTheEnd();
  // Bytes waiting unread in our receive queue.
  int Waiting() const;
  // Ends both directions but keeps the socket, which wakes a thread blocked
  // in Receive on it.
  void Shutdown();
  // Closing with a zero linger time sends a reset, not an orderly end.
  void Reset();
  void Close();

 private:
  int fd_ = -1;
};

// Whether one of the process's threads sits in a send on a socket. A thread
// that merely passes through send at a few kHz is caught there now and then;
// one caught on every look over half a second is blocked. False when the
// kernel does not let us look.
bool BlockedInSend(pid_t pid);

// For a relay streaming to `client`, which reads nothing: waits until the
// relay's send is blocked for good, true then, false after `timeout`. A
// segment from the client can still make the kernel grow the relay's send
// buffer and let a blocked send go on; so the client nudges with empty lines
// until one no longer does.
bool NudgeUntilSendStaysBlocked(pid_t pid, RawClient& client, milliseconds timeout);

// Counts the occurrences of `needle` in `text`.
std::size_t Count(std::string_view text, std::string_view needle);

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"), or -1.
long StatusKiB(pid_t pid, const std::string& field);

}  // namespace testing_support
