// Arbitrary bytes from the client through the relay's real command reader:
// the bytes wait in one end of a socket pair, the other end is the client
// socket, and IdleLoop runs until it returns (the end of the bytes is the
// client's disconnection). Afterwards the switches must hold exactly what a
// plain model of the line protocol says the last effective commands set: the
// model keeps every byte of every line, the relay keeps at most a line's
// capacity, so a line too long to keep cannot pass for a shorter command.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/command_reader.h"
#include "client/protocol.h"
#include "common/state.h"

namespace {

struct Expected {
  bool gaze_tracking = false;
  bool gaze_point = false;
  bool presence = false;
};

Expected Model(std::string_view bytes) {
  Expected expected;
  std::string line;
  for (const char byte : bytes) {
    line.push_back(byte);
    if (line.size() < 2 || line[line.size() - 2] != '\r' || line.back() != '\n') continue;
    line.resize(line.size() - 2);
    const CommandOutcome outcome = ClassifyCommand(line);
    switch (outcome.kind) {
      case CommandKind::GazeTrackingSwitch:
        expected.gaze_tracking = outcome.on;
        break;
      case CommandKind::GazePointSwitch:
        expected.gaze_point = outcome.on;
        break;
      case CommandKind::PresenceSwitch:
        expected.presence = outcome.on;
        break;
      case CommandKind::EndService:
        return expected;  // the rest is never read
      default:
        break;
    }
    line.clear();
  }
  return expected;
}

// Whatever a socket pair's buffer takes at once, so writing never blocks.
constexpr std::size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader echoes every line; the fuzzer's own output is on stderr.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) std::abort();
  close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), std::min(size, kMaxInput));

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  const int buffer_size = static_cast<int>(2 * kMaxInput);
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = send(pair[0], input.data() + written, input.size() - written, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  close(pair[0]);

  ReportSwitches.GazeTrackingSwitch = false;
  ReportSwitches.GazePointSwitch = false;
  ReportSwitches.PresenceSwitch = false;
  ServingClient = false;
  CommandLine = CommandLineBuffer{};
  ClientSocket = pair[1];

  IdleLoop();

  ClientSocket = 0;
  close(pair[1]);

  const Expected expected = Model(input);
  if (ServingClient) std::abort();  // ended by X or by the end of the bytes
  if (ReportSwitches.GazeTrackingSwitch != expected.gaze_tracking ||
      ReportSwitches.GazePointSwitch != expected.gaze_point ||
      ReportSwitches.PresenceSwitch != expected.presence) {
    std::abort();
  }
  return 0;
}
