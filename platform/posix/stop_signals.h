#pragma once
// The POSIX platform files' one handler for the signals that end the process.
// A signal can be caught only once, and the key wait and the relay's stop
// both need to act on the same ones, so both go through here.

#include <termios.h>

#include <atomic>
#include <csignal>

#include "platform/net.h"

namespace platform::stop_signals {

// The signals that end the process by default and that a person at the
// terminal, or whoever stops the run, sends.
inline constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Catches `signal_number` when its action is the default one; one that is
// ignored or handled by someone else keeps what it has, since the handler
// would make it end the process. Once caught, the signal still ends the
// process with the same status, but first the handler puts back the terminal
// mode given to RestoreTerminalOnStop and marks the connection given to
// ResetOnStop to be reset. True when caught now, with the earlier action in
// `previous` for putting back.
bool CatchIfDefault(int signal_number, struct sigaction& previous);

// The terminal mode the handler puts back on standard input; nullptr: none.
void RestoreTerminalOnStop(const termios* mode);

}  // namespace platform::stop_signals
