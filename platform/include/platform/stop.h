#pragma once
// A stop from outside: the user or the system ending the process (POSIX:
// SIGTERM, SIGINT, SIGHUP, SIGQUIT; Windows: Ctrl-C, Ctrl-Break, the console
// window closed).

#include <atomic>

#include "platform/net.h"

namespace platform {

// From now on, a stop from outside still ends the process as it would
// without this call (same status, no text), but first marks the connection
// that `unfinished` names at that moment (0: none) to be reset when the
// system closes it, so that a peer holding the start of a line gets an
// error, not an orderly end of stream that would make the fragment look
// final. A stop that the process was started ignoring stays ignored.
//
// Call once, from one thread, before `unfinished` can name a connection;
// `unfinished` must outlive the process's last thread. It is read from a
// signal handler (POSIX) or the console's handler thread (Windows), so it is
// lock-free.
void ResetOnStop(const std::atomic<Socket>& unfinished);

}  // namespace platform
