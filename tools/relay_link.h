#pragma once
// gazerelay-client's link to the relay: whole lines out, and the wait for the
// relay's next bytes, during which the lines typed on standard input go out
// too. The sockets are the relay's own (platform/net.h); only reading
// standard input beside the socket differs by platform, in posix/ and
// windows/typed_input.cpp.
//
// Threads: main calls everything here. Where the system cannot wait on
// standard input and a socket together, a thread of the tool's own reads
// standard input and sends what is typed; it dies with the process.

#include <string>

#include "platform/net.h"

namespace gazerelay_client {

// Sends `line` followed by CR LF, all of it. False when the connection failed.
bool SendLine(platform::Socket relay, std::string line);

// True once a line that ends the relay's run (X) has gone out: after that the
// relay closing the connection is the end asked for.
bool EndOfRunSent();

// Sends each whole line in `typed` (its LF, and a CR before it, dropped) and
// keeps the unfinished rest. False when the connection failed.
bool SendTypedLines(platform::Socket relay, std::string& typed);

// Starts forwarding the lines typed on standard input to `relay`; call it
// once. The end of input ends the forwarding only (a last line without a
// newline still goes), never the session.
void StartForwardingTypedLines(platform::Socket relay);

enum class RelayWait {
  Readable,  // the relay sent bytes, or its connection ended: receive now
  Nothing,   // nothing to receive yet: look at the clock and Ctrl-C, then wait again
  Failed,    // the wait itself failed
};

// Waits at most `timeout_ms` (-1: no limit) for `relay` to become readable,
// forwarding typed lines meanwhile. It may return Nothing early (a signal, a
// typed line, a short slice of the wait), so the caller waits in a loop.
RelayWait WaitForRelay(platform::Socket relay, int timeout_ms);

// True once a typed line could not be sent; nothing is forwarded after that.
bool TypedLineSendFailed();

}  // namespace gazerelay_client
