#pragma once
// What a read or a write on a stream (a socket, a pipe, standard input)
// returns, in one vocabulary for every layer that moves bytes: the relay's
// platform sockets, the engine's local link and its bridges' peer sockets.
// It sits below all of them, in a folder of its own, because none of them
// may depend on another: the relay's platform layer knows nothing of the
// engine, and the engine nothing of the relay. Header-only, portable.
//
// A result is a count of bytes (> 0) or one of these. Each value means the
// same thing wherever it is returned; a call documents which it can return.

namespace stream_io {

// The peer ended the stream in order (a read only), as recv and read say it.
inline constexpr long kEnded = 0;
// The call failed. -1, as SOCKET_ERROR and a failed POSIX call are.
inline constexpr long kFailed = -1;
// Nothing could move now, or nothing came within the wait allowed.
inline constexpr long kWouldBlock = -2;
// A stop was raised while waiting, so nothing more was read.
inline constexpr long kStopped = -3;

}  // namespace stream_io
