#include "common/state.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

ReportSwitchSet ReportSwitches;
std::atomic<bool> ServingClient{false};
std::atomic<platform::Socket> ClientSocket{0};

namespace {

std::mutex send_mutex;

// How long closing waits for a send that the shutdown did not end.
constexpr auto kSendLeaveTimeout = std::chrono::seconds(1);

}  // namespace

void SendReportLine(std::string_view line) {
  if (line.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return;
  const std::lock_guard lock(send_mutex);
  // Read under the lock: CloseClientSocket clears it, then waits for the lock
  // before closing, so no send here can reach a closed (or reused) handle.
  const platform::Socket socket = ClientSocket.load();
  if (socket == 0) return;
  // The result is not examined: a line that cannot be sent is dropped.
  (void)platform::Send(socket, line.data(), static_cast<int>(line.size()));
}

int CloseClientSocket() {
  const platform::Socket socket = ClientSocket.exchange(0);
  if (socket == 0) return 0;
  // A handler may be blocked in a send to a client that stopped reading: the
  // shutdown ends that send, and the lock says when it has left.
  (void)platform::ShutdownSocket(socket);
  // Polled rather than a timed lock, which not every thread checker follows;
  // this runs once, at the end of the run.
  const auto give_up = std::chrono::steady_clock::now() + kSendLeaveTimeout;
  while (!send_mutex.try_lock()) {
    if (std::chrono::steady_clock::now() >= give_up) return platform::CloseSocket(socket);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  send_mutex.unlock();
  return platform::CloseSocket(socket);
}
