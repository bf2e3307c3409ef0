// The stop signals' handler does only what a signal handler may: one atomic
// load, setsockopt and raise, all async-signal-safe. The process then dies of
// the same signal, so whoever started it sees the status it always saw.

#include <sys/socket.h>

#include <cerrno>
#include <csignal>

#include "platform/stop.h"

namespace platform {
namespace {

static_assert(std::atomic<Socket>::is_always_lock_free, "read from a signal handler");

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Set once, before any handler is installed.
const std::atomic<Socket>* watched = nullptr;

extern "C" void ResetUnfinishedThenStop(int signal_number) {
  const int saved_errno = errno;
  const Socket socket = watched->load();
  if (socket > 2) {
    // The close that the process's end makes is then a reset, and what is
    // still queued behind the cut line is dropped.
    const linger abort_at_once{1, 0};
    (void)setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &abort_at_once,
                     sizeof abort_at_once);
  }
  // SA_RESETHAND has put back the default action; the signal, blocked while
  // this handler runs, ends the process as soon as it returns.
  (void)raise(signal_number);
  errno = saved_errno;
}

}  // namespace

void ResetOnStop(const std::atomic<Socket>& unfinished) {
  watched = &unfinished;
  struct sigaction action {};
  action.sa_handler = ResetUnfinishedThenStop;
  action.sa_flags = static_cast<int>(SA_RESETHAND | SA_RESTART);
  sigemptyset(&action.sa_mask);
  for (const int signal_number : kStopSignals) sigaddset(&action.sa_mask, signal_number);
  for (const int signal_number : kStopSignals) {
    struct sigaction before {};
    // nohup and background jobs start us ignoring some of them, and mean it.
    if (sigaction(signal_number, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    (void)sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace platform
