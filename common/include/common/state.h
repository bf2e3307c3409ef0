#pragma once
// Threads: main (listener, commands, shutdown) and the engine library's link
// thread (state and gaze handlers).
// Shared: the switches and ServingClient are atomics, written by main and read
// by the handlers. The client socket is set by main before the handlers can
// run and cleared by CloseClientSocket; report lines are sent on it only under
// the send lock, so a line leaves whole, two handlers never interleave their
// lines, and the socket is never closed under a send. A stop signal's handler
// may run on any thread at any moment: it reads only an atomic.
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

// Makes a stop by signal (or, on Windows, by the console) reset the client's
// connection while a line to it is unfinished, instead of letting the
// process's end close it in order after the fragment. The process still ends
// as the stop says. Call once, before the server starts.
void ResetUnfinishedLineOnStop();

// closesocket for ClientSocket, safe while a handler is still sending on it:
// clears ClientSocket, ends the handler's send, waits (boundedly) for it to
// leave, then closes. When every line went out whole the close is orderly;
// when a send failed or did not leave, a line may have been cut, and the
// connection is reset instead, so the client sees an error and never takes
// the fragment for the last line of a finished stream. The result of the
// close, or 0 when there was no client.
int CloseClientSocket();
