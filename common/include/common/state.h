#pragma once
// Threads: main (listener, commands, shutdown) and the engine library's link
// thread (state and gaze handlers).
// Shared: the switches and ServingClient are atomics, written by main and read
// by the handlers. The client socket is set by main before the handlers can
// run; report lines are sent on it only under the send lock, so a line leaves
// whole and two handlers never interleave their lines.
// Never: call into the engine library while holding the send lock.

#include <atomic>
#include <string_view>

#include "platform/net.h"

struct ReportSwitchSet {
  std::atomic<bool> GazeTrackingSwitch{false};  // command E: gaze-tracking lines
  std::atomic<bool> GazePointSwitch{false};     // command G: gaze-point lines
  std::atomic<bool> PresenceSwitch{false};      // command P: stored, consulted by nothing
};

extern ReportSwitchSet ReportSwitches;

// Keeps IdleLoop going; off after command X or the client's disconnection.
extern std::atomic<bool> ServingClient;

// The one connected client, or 0 for none.
extern std::atomic<platform::Socket> ClientSocket;

// Sends one report line on ClientSocket in a single send, under the send lock.
// A line that cannot be sent (no client, client gone) is dropped.
void SendReportLine(std::string_view line);
