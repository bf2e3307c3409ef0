#pragma once
// Threads: main (InitializeTracker, ShutdownTracker) and the engine library's
// link thread (every On... handler below).
// Shared: TrackerContext and GlobalSnapshot are atomics. Main stores them
// before gzEnableConnection and clears each one before handing it back, so a
// late connection handler sees either a live handle or none, never a released
// one. The registration tickets are main's alone.
// Never: hold a handle obtained in a handler past the handler's return.

#include <atomic>

#include "gazeengine/gazeengine.h"

// The library's context handle; empty (null) until InitializeTracker fills it.
extern std::atomic<gz_context_handle> TrackerContext;

// The global interactor's snapshot, committed again on every connect.
extern std::atomic<gz_handle> GlobalSnapshot;

// The four registrations; 0 until made.
extern gz_ticket ConnectionTicket;
extern gz_ticket PresenceTicket;
extern gz_ticket GazeTrackingTicket;
extern gz_ticket EventTicket;

// Checks that the engine is there, starts the library, builds the snapshot,
// registers the handlers and enables the connection. 1 when every step
// succeeded, else 0 (every step is still made). Ends the process with exit
// status -1 when the engine is not installed. Main thread only.
int InitializeTracker();

// Creates GlobalSnapshot with a gaze-aware interactor that asks for gaze-point
// data. 1 when all three creation calls succeeded, else 0.
int CreateGazeSnapshot();

// Withdraws the registrations (all but the event registration), disables the
// connection and hands everything back; prints the shutdown failure text when
// the context or the library did not come down cleanly. Main thread only.
void ShutdownTracker();

// Narrates the connection; on every connect commits the snapshot and asks for
// the eye-tracking state.
void OnConnectionStateChanged(gz_connection_state state, void* user_param);

// Completion of the snapshot commit; the result is fetched and not used.
void OnSnapshotCommitted(gz_const_handle async_data, void* user_param);

// Every item the library delivers: state notifications, the eye-tracking state
// reply and the interactor's events. Its content goes to OnStateReceived, its
// gaze-point behavior (if any) to OnGazePoint.
void OnAsyncData(gz_const_handle async_data, void* user_param);

// Prints the states the bag holds and sends their report lines.
void OnStateReceived(gz_handle state_bag);

// Sends the behavior's gaze point when GazePointSwitch is on.
void OnGazePoint(gz_handle behavior);
