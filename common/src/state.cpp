#include "common/state.h"

#include <limits>
#include <mutex>

ReportSwitchSet ReportSwitches;
std::atomic<bool> ServingClient{false};
std::atomic<platform::Socket> ClientSocket{0};

namespace {
std::mutex send_mutex;
}  // namespace

void SendReportLine(std::string_view line) {
  const platform::Socket socket = ClientSocket.load();
  if (socket == 0 || line.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return;
  }
  const std::lock_guard lock(send_mutex);
  // The result is not examined: a line that cannot be sent is dropped.
  (void)platform::Send(socket, line.data(), static_cast<int>(line.size()));
}
