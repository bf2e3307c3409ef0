#pragma once
// The listener: waits on port 3491, on every local interface, for the one
// client of the run.

#include "platform/net.h"

// Prints its progress, binds ServerPort, waits without a time-out for one
// client, closes the listening socket at once (so a second client is refused)
// and returns the connected socket. 0 when starting the sockets layer, the
// host lookup, the socket, the bind or the accept fails; only the first and
// the last print a message of their own.
// When the host name cannot be read, "localhost" is printed and looked up in
// its place: an unread name buffer is never printed or looked up. The lookup
// gives only the address type (see platform::LookUpHost for a name that does
// not resolve). The connected socket has TCP keep-alive on, so a client that
// vanished without a word ends the service like any disconnection.
platform::Socket StartServer();
