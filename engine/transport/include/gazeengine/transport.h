#pragma once
// The local link between gaze-engine and its client library: a per-user Unix
// domain socket on POSIX, a 127.0.0.1 TCP port on Windows. One fixed default
// endpoint; the environment variable GAZE_ENGINE_ENDPOINT moves it.
//
// Connections are non-blocking; callers wait with Poll, or switch one to
// blocking with SetBlocking.

#include <cstddef>
#include <cstdint>
#include <string>

#include "stream_io/result.h"

namespace gazeengine::transport {

using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;

inline constexpr const char* kEndpointVariable = "GAZE_ENGINE_ENDPOINT";

// GAZE_ENGINE_ENDPOINT if set and not empty, else the platform default:
// POSIX $XDG_RUNTIME_DIR/gaze-engine/engine.sock, or
// /tmp/gaze-engine-<uid>/engine.sock without XDG_RUNTIME_DIR;
// Windows 127.0.0.1:3492.
std::string DefaultEndpoint();

// What an endpoint is here and which one is the default, for help texts:
// whole lines, each indented by two spaces and ending in a newline. It names
// the default's form (the environment variable is not consulted).
const char* DefaultEndpointDescription();

// Whether `endpoint` can name a socket here at all (POSIX: a path that fits a
// socket address; Windows: "127.0.0.1:PORT"). Says nothing of whether an
// engine answers there.
bool EndpointUsable(const std::string& endpoint);

// Connects, waiting at most `timeout_ms`. kInvalidHandle when nothing answers,
// and also when what answers is not this user's engine, so that callers treat
// it as an engine that is not running. POSIX: the socket's directory must pass
// the check Listen makes (the user's own, not a symbolic link, mode 0700) and
// the listener must run as this user or as root. Windows: the user's profile
// must hold the secret of an engine on that port; Connect sends its
// challenge and returns, and the engine's answer is checked by the first
// Receive, which fails (kFailed, and so on every later call) on a wrong one
// before any byte of the peer is delivered, and then sends the library's
// proof. What is sent before that is held back to follow the proof, so a
// caller that also accepts on the same thread turns both ends until Accept
// hands the connection out.
Handle Connect(const std::string& endpoint, int timeout_ms);

// Listens on `endpoint`. On POSIX it creates the socket's directory with mode
// 0700 if missing, refuses a directory that another user owns or that others
// can enter, gives the socket mode 0600, and replaces a stale socket file that
// no engine answers on. On Windows it writes a new secret for the port to
// %LOCALAPPDATA%\gaze-engine\engine-PORT.key, which only the user may open.
// kInvalidHandle with `error` set when it cannot, also when another engine
// already answers there.
Handle Listen(const std::string& endpoint, std::string* error);

// Removes what Listen left in the file system (the socket file; on Windows
// the secret, unless a later engine has replaced it). Call after closing the
// listener.
void RemoveEndpoint(const std::string& endpoint);

// A new connection, non-blocking, or kInvalidHandle when none is waiting. On
// Windows only connections that proved they hold the secret are handed out;
// one still owing its proof is kept aside (Poll reports the listener
// readable when it sends), so Accept never waits. When the system refuses to
// take a waiting connection (out of descriptors or memory, most often),
// kInvalidHandle with `error` (if given) set to why; the connection stays
// queued and the listener stays readable, so a caller that polls it again at
// once spins. `error` is left empty when nothing failed.
Handle Accept(Handle listener, std::string* error = nullptr);

// Reads or writes what the socket takes now. The count (> 0); kEnded (0)
// when the peer closed (Receive); kWouldBlock when the call would block;
// kFailed on a failure.
using stream_io::kEnded;
using stream_io::kFailed;
using stream_io::kWouldBlock;
long Receive(Handle handle, void* buffer, std::size_t size);
long Send(Handle handle, const void* data, std::size_t size);

void Close(Handle handle);

// Switches a connection between blocking and non-blocking. A thread that only
// reads can then wait in Receive itself instead of in Poll first. False when
// the system refuses.
bool SetBlocking(Handle handle, bool blocking);

// Makes a Receive on a blocking connection give up after `timeout_ms` without
// a byte (it then returns kWouldBlock or kFailed; the connection is no longer
// to be trusted); 0 waits without limit. False when the system refuses.
bool SetReceiveTimeout(Handle handle, int timeout_ms);

// Wakes any thread blocked in Receive or Send on `handle` (they return 0 or
// kFailed) by shutting the connection both ways. The handle stays valid until
// Close, so no other thread's call can land on a reused handle.
void Interrupt(Handle handle);

// A pair of connected handles, for waking a thread that waits in Poll: write a
// byte to [1], Poll sees [0] readable.
bool CreateWakePair(Handle pair[2]);

enum PollEvents : short { kReadable = 1, kWritable = 2, kHangUp = 4, kError = 8 };
struct PollEntry {
  Handle handle = kInvalidHandle;
  short wanted = 0;    // kReadable | kWritable
  short returned = 0;  // any of PollEvents
};

// Waits at most `timeout_ms` (-1: no limit) for one of the entries. The count
// of entries with events, 0 on time-out, kFailed on failure. Retries on signals
// only when `timeout_ms` is -1.
int Poll(PollEntry* entries, std::size_t count, int timeout_ms);

// Whether the engine's program can be found: beside the running program or on
// PATH (`program` without extension; ".exe" is added on Windows).
bool ProgramInstalled(const char* program);

// Makes a write that cannot go through fail with an error instead of ending
// the process: to a pipe or socket whose reader has gone (the engine's log
// goes to standard error, which the program that started it may close
// first), or to a file at the size limit (the bench source's send times).
// POSIX: SIGPIPE and SIGXFSZ are ignored; Windows has no such signals.
void IgnoreWriteSignals();

}  // namespace gazeengine::transport
