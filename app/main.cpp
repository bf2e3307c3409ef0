// The run, once, in order: wait for the client, start the tracker link, serve
// the client, stop the link, close the connection, pause and exit.

#include "client/command_reader.h"
#include "client/listener.h"
#include "common/console.h"
#include "common/state.h"
#include "platform/console.h"
#include "platform/system.h"
#include "tracker/tracker.h"

namespace {

// Leaves the last messages on screen before the console window closes.
constexpr unsigned kFinalPauseMs = 4000;

}  // namespace

int main() {
  ResetUnfinishedLineOnStop();
  ReportSwitches.GazeTrackingSwitch = false;
  ReportSwitches.PresenceSwitch = false;
  ReportSwitches.GazePointSwitch = false;

  ClientSocket = StartServer();
  if (ClientSocket == 0) {
    Print(TextId::ServerFailed);
    return -1;
  }

  if (InitializeTracker() == 0) {
    // Nothing is released: the key wait is the end of the run, and whatever
    // the start registered stays in force until the process ends.
    Print(TextId::TrackerStartFailed);
    (void)platform::WaitForKeyPress();
    return -1;
  }

  IdleLoop();
  ShutdownTracker();
  // A handler that outlived a timed-out shutdown then finds no client instead
  // of a closed descriptor that may already name something else.
  (void)CloseClientSocket();
  Print(TextId::ServerEnding);
  platform::SleepMilliseconds(kFinalPauseMs);
  return 0;
}
