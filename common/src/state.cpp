#include "common/state.h"

#include "platform/stop.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

ReportSwitchSet ReportSwitches;
std::atomic<bool> ServingClient{false};
std::atomic<platform::Socket> ClientSocket{0};

namespace {

std::mutex send_mutex;

// Under send_mutex: a send on the current client failed, so the client may
// hold the start of a line without its end. Only a reset then tells it that
// the stream was cut; an orderly end would make the fragment look final.
bool line_cut = false;

// The client while a line to it may be unfinished: from just before a send
// until it leaves whole, and from a failed send until the close. A stop by
// signal resets this connection; any other it leaves to close in order.
std::atomic<platform::Socket> unfinished_line_socket{0};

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
  unfinished_line_socket.store(socket);
  // A line that cannot be sent is dropped; the failure only decides how the
  // connection is closed.
  if (platform::Send(socket, line.data(), static_cast<int>(line.size())) ==
      platform::kSocketError) {
    line_cut = true;
  } else if (!line_cut) {
    unfinished_line_socket.store(0);
  }
}

void ResetUnfinishedLineOnStop() { platform::ResetOnStop(unfinished_line_socket); }

int CloseClientSocket() {
  const platform::Socket socket = ClientSocket.exchange(0);
  if (socket == 0) return 0;
  // A handler may be blocked in a send to a client that stopped reading: the
  // shutdown ends that send, and the lock says when it has left.
  (void)platform::ShutdownSocket(socket);
  // Polled rather than a timed lock, which not every thread checker follows;
  // this runs once, at the end of the run.
  // The shutdown's end of stream waits behind the bytes still queued, so a
  // reset that follows at once overtakes it.
  const auto give_up = std::chrono::steady_clock::now() + kSendLeaveTimeout;
  while (!send_mutex.try_lock()) {
    // A send that has not left may yet be cut.
    if (std::chrono::steady_clock::now() >= give_up) {
      const int closed = platform::CloseSocketWithReset(socket);
      unfinished_line_socket.store(0);
      return closed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool cut = std::exchange(line_cut, false);
  send_mutex.unlock();
  // Forgotten only once closed: a stop before that still resets a cut line.
  const int closed = cut ? platform::CloseSocketWithReset(socket) : platform::CloseSocket(socket);
  unfinished_line_socket.store(0);
  return closed;
}
