#pragma once
// POSIX only: included by the posix/ files alone, so it needs no #ifdef.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace stream_io {

// Moves a descriptor that landed on 0, 1 or 2 above them, close-on-exec. A
// process started with a standard stream closed gets those numbers from
// socket(), accept() and pipe(), and would then read its input from a socket
// or write its console or log text into one (and the relay takes socket 0
// for "no client"). `fd` itself when it is above 2; -1 when `fd` is -1 or
// cannot be moved, with errno telling why.
inline int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  return moved;
}

}  // namespace stream_io
