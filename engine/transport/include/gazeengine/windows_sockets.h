#pragma once
// Windows only: the pieces of Windows Sockets that the engine's other
// Windows sockets (a bridge's connection to its peer) share with the link,
// so that start-up, error texts and a connect with a time-out behave the
// same everywhere in the engine.

#include <winsock2.h>

#include <string>

namespace gazeengine::transport {

// Starts Windows Sockets 2.2 on the first call and leaves it running to the
// end of the process; whether it runs. Any thread may call it.
bool StartWindowsSockets();

// The system's message for a Windows Sockets or Win32 error `code`, without
// the line break and full stop that the system ends it with, followed by the
// code in parentheses ("error N" when the system has no message).
std::string WindowsErrorText(int code);

// Connects the non-blocking `socket` to `address`, waiting at most
// `timeout_ms`: 0 once connected, else the Windows Sockets error
// (WSAETIMEDOUT when the time ran out). The socket stays the caller's, also
// on failure.
int ConnectWithin(SOCKET socket, const sockaddr* address, int address_size, int timeout_ms);

}  // namespace gazeengine::transport
