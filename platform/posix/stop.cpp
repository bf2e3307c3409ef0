// The stop signals' handler does only what a signal handler may: atomic
// loads, tcsetattr, setsockopt and raise, all async-signal-safe. The process
// then dies of the same signal, so whoever started it sees the status it
// always saw.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/stop.h"
#include "stop_signals.h"

namespace platform {
namespace {

static_assert(std::atomic<Socket>::is_always_lock_free, "read from a signal handler");

std::atomic<const std::atomic<Socket>*> unfinished_connection{nullptr};

// Written only while no handler may read it (terminal_mode_set is 0).
termios terminal_mode;
volatile std::sig_atomic_t terminal_mode_set = 0;

extern "C" void UndoThenEnd(int signal_number) {
  const int saved_errno = errno;
  if (terminal_mode_set != 0) (void)tcsetattr(STDIN_FILENO, TCSANOW, &terminal_mode);
  if (const std::atomic<Socket>* watched = unfinished_connection.load(); watched != nullptr) {
    if (const Socket socket = watched->load(); socket > 2) {
      // The close that the process's end makes is then a reset, and what is
      // still queued behind the cut line is dropped.
      const linger abort_at_once{1, 0};
      (void)setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &abort_at_once,
                       sizeof abort_at_once);
    }
  }
  // SA_RESETHAND has put back the default action; the signal, blocked while
  // this handler runs, ends the process as soon as it returns.
  (void)raise(signal_number);
  errno = saved_errno;
}

}  // namespace

namespace stop_signals {

bool CatchIfDefault(int signal_number, struct sigaction& previous) {
  if (sigaction(signal_number, nullptr, &previous) != 0) return false;
  if (previous.sa_handler == UndoThenEnd) return false;  // caught already
  if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) return false;
  struct sigaction action {};
  action.sa_handler = UndoThenEnd;
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  sigemptyset(&action.sa_mask);
  for (const int ending : kEnding) sigaddset(&action.sa_mask, ending);
  return sigaction(signal_number, &action, nullptr) == 0;
}

void RestoreTerminalOnStop(const termios* mode) {
  terminal_mode_set = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (mode == nullptr) return;
  terminal_mode = *mode;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  terminal_mode_set = 1;
}

}  // namespace stop_signals

void ResetOnStop(const std::atomic<Socket>& unfinished) {
  unfinished_connection.store(&unfinished);
  // Caught for good; nohup and background jobs start us ignoring some of
  // these, and mean it.
  for (const int signal_number : stop_signals::kEnding) {
    struct sigaction previous {};
    (void)stop_signals::CatchIfDefault(signal_number, previous);
  }
}

}  // namespace platform
