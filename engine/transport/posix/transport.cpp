// The POSIX link: Unix domain stream sockets in a per-user directory.
//
// Both ends trust the endpoint only in a directory that is the user's own:
// the engine will not listen elsewhere, and the library will not connect
// elsewhere, nor to a listener of another user, since a planted socket would
// otherwise receive the relay and feed it presence and gaze.
//
// Every descriptor is non-blocking and close-on-exec, and kept above 2 so a
// process started with a closed standard stream never writes its output into
// one of our sockets.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gazeengine/transport.h"
#include "stream_io/posix_descriptor.h"

namespace gazeengine::transport {
namespace {

int Native(Handle handle) { return static_cast<int>(handle); }

int NewSocket() {
  return stream_io::AboveStandardStreams(
      socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Leave room for the terminating NUL; a longer path would be cut short and
  // name some other file.
  if (path.empty() || path.size() >= sizeof address.sun_path ||
      path.find('\0') != std::string::npos)
    return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Connects and says why not: 0 on success, else the errno of the attempt.
int TryConnect(const std::string& endpoint, int timeout_ms, int& fd_out) {
  fd_out = -1;
  sockaddr_un address;
  if (!MakeAddress(endpoint, address)) return ENAMETOOLONG;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    const int fd = NewSocket();
    if (fd < 0) return errno;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      fd_out = fd;
      return 0;
    }
    int error = errno;
    if (error == EINPROGRESS || error == EINTR) {
      pollfd entry{fd, POLLOUT, 0};
      if (poll(&entry, 1, RemainingMs(deadline)) == 1) {
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
          fd_out = fd;
          return 0;
        }
      } else {
        error = ETIMEDOUT;
      }
      close(fd);
      return error;
    }
    close(fd);
    // A full backlog answers EAGAIN on Unix sockets instead of queueing the
    // attempt; the listener is alive, so try again until the deadline.
    if (error != EAGAIN || RemainingMs(deadline) == 0) return error;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The directory must be ours alone: a socket in a directory others can enter
// or replace could be swapped for theirs. lstat, so a symbolic link (which
// another user may have planted and may point anywhere) is refused as well.
// The engine asks before it listens, the library before it connects.
bool DirectoryIsPrivate(const std::string& directory, std::string* error) {
  struct stat info;
  if (lstat(directory.c_str(), &info) != 0) {
    *error = "cannot inspect " + directory + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    *error = directory + " is not a directory";
    return false;
  }
  if (info.st_uid != geteuid()) {
    *error = directory + " belongs to another user";
    return false;
  }
  if ((info.st_mode & 077) != 0) {
    *error = directory + " is open to other users (it must be mode 0700)";
    return false;
  }
  return true;
}

bool PrepareDirectory(const std::string& directory, std::string* error) {
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + directory + ": " + std::strerror(errno);
    return false;
  }
  return DirectoryIsPrivate(directory, error);
}

// The process that listens on the other end is ours, or root's (a system-wide
// engine). Its credentials are those it had when it called listen, which no
// later exec or setuid of the peer can change.
bool PeerIsTrusted(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
    return false;
  return peer.uid == geteuid() || peer.uid == 0;
}

// Clears the way for bind: a socket file nobody answers on is left over from
// an engine that died, and is removed; anything else stays.
bool ClearStaleSocket(const std::string& endpoint, std::string* error) {
  struct stat info;
  if (lstat(endpoint.c_str(), &info) != 0) {
    if (errno == ENOENT) return true;
    *error = "cannot inspect " + endpoint + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISSOCK(info.st_mode)) {
    *error = endpoint + " exists and is not a socket";
    return false;
  }
  int fd = -1;
  const int result = TryConnect(endpoint, 200, fd);
  if (result == 0) {
    close(fd);
    *error = "another engine already answers on " + endpoint;
    return false;
  }
  if (result != ECONNREFUSED && result != ENOENT) {
    *error = "cannot tell whether " + endpoint + " is in use: " + std::strerror(result);
    return false;
  }
  if (unlink(endpoint.c_str()) != 0 && errno != ENOENT) {
    *error = "cannot remove stale " + endpoint + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool Executable(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string DefaultEndpoint() {
  if (const char* set = std::getenv(kEndpointVariable); set != nullptr && *set != '\0') return set;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
    return std::string(runtime) + "/gaze-engine/engine.sock";
  return "/tmp/gaze-engine-" + std::to_string(geteuid()) + "/engine.sock";
}

const char* DefaultEndpointDescription() {
  return "  A Unix domain socket: $XDG_RUNTIME_DIR/gaze-engine/engine.sock, or\n"
         "  /tmp/gaze-engine-UID/engine.sock without XDG_RUNTIME_DIR.\n";
}

bool EndpointUsable(const std::string& endpoint) {
  sockaddr_un address;
  return MakeAddress(endpoint, address);
}

Handle Connect(const std::string& endpoint, int timeout_ms) {
  // Why a place is refused stays here: to the caller an untrusted engine is
  // one that is not there, and the reason would name another user's files.
  std::string ignored;
  if (!DirectoryIsPrivate(DirectoryOf(endpoint), &ignored)) return kInvalidHandle;
  int fd = -1;
  if (TryConnect(endpoint, timeout_ms, fd) != 0) return kInvalidHandle;
  if (!PeerIsTrusted(fd)) {
    close(fd);
    return kInvalidHandle;
  }
  return fd;
}

Handle Listen(const std::string& endpoint, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  sockaddr_un address;
  if (!MakeAddress(endpoint, address)) {
    *error = "endpoint path is empty or too long for a socket: " + endpoint;
    return kInvalidHandle;
  }
  if (!PrepareDirectory(DirectoryOf(endpoint), error) || !ClearStaleSocket(endpoint, error))
    return kInvalidHandle;
  const int fd = NewSocket();
  if (fd < 0) {
    *error = std::string("cannot create socket: ") + std::strerror(errno);
    return kInvalidHandle;
  }
  // The socket file must never exist with wider rights, not even between
  // bind and chmod.
  const mode_t old_mask = umask(0177);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  umask(old_mask);
  if (bound != 0) {
    *error = "cannot bind " + endpoint + ": " + std::strerror(bind_error);
    close(fd);
    return kInvalidHandle;
  }
  if (chmod(endpoint.c_str(), 0600) != 0 || listen(fd, 64) != 0) {
    *error = "cannot listen on " + endpoint + ": " + std::strerror(errno);
    close(fd);
    unlink(endpoint.c_str());
    return kInvalidHandle;
  }
  return fd;
}

void RemoveEndpoint(const std::string& endpoint) {
  struct stat info;
  if (lstat(endpoint.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) unlink(endpoint.c_str());
}

Handle Accept(Handle listener, std::string* error) {
  for (;;) {
    const int fd = accept4(Native(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return stream_io::AboveStandardStreams(fd);
    // A connection that was reset while queued is not our failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK && error != nullptr) *error = std::strerror(errno);
    return kInvalidHandle;
  }
}

long Receive(Handle handle, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = recv(Native(handle), buffer, size, 0);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : kFailed;
  }
}

long Send(Handle handle, const void* data, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL: a peer that vanished must not kill us with SIGPIPE.
    const ssize_t sent = send(Native(handle), data, size, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<long>(sent);
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : kFailed;
  }
}

void Close(Handle handle) {
  if (handle != kInvalidHandle) close(Native(handle));
}

bool SetBlocking(Handle handle, bool blocking) {
  const int flags = fcntl(Native(handle), F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return wanted == flags || fcntl(Native(handle), F_SETFL, wanted) == 0;
}

bool SetReceiveTimeout(Handle handle, int timeout_ms) {
  const timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return setsockopt(Native(handle), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

void Interrupt(Handle handle) {
  if (handle != kInvalidHandle) (void)shutdown(Native(handle), SHUT_RDWR);
}

bool CreateWakePair(Handle pair[2]) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return false;
  fds[0] = stream_io::AboveStandardStreams(fds[0]);
  fds[1] = stream_io::AboveStandardStreams(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    return false;
  }
  pair[0] = fds[0];
  pair[1] = fds[1];
  return true;
}

int Poll(PollEntry* entries, std::size_t count, int timeout_ms) {
  constexpr std::size_t kInline = 8;
  pollfd inline_fds[kInline];
  std::vector<pollfd> many;
  pollfd* fds = inline_fds;
  if (count > kInline) {
    many.resize(count);
    fds = many.data();
  }
  for (std::size_t i = 0; i < count; ++i) {
    short events = 0;
    if (entries[i].wanted & kReadable) events |= POLLIN;
    if (entries[i].wanted & kWritable) events |= POLLOUT;
    fds[i] = pollfd{Native(entries[i].handle), events, 0};
    entries[i].returned = 0;
  }
  int ready = 0;
  for (;;) {
    ready = poll(fds, static_cast<nfds_t>(count), timeout_ms);
    if (ready >= 0) break;
    if (errno != EINTR) return static_cast<int>(kFailed);
    if (timeout_ms != -1) return 0;
  }
  for (std::size_t i = 0; i < count; ++i) {
    short returned = 0;
    if (fds[i].revents & POLLIN) returned |= kReadable;
    if (fds[i].revents & POLLOUT) returned |= kWritable;
    if (fds[i].revents & POLLHUP) returned |= kHangUp;
    if (fds[i].revents & (POLLERR | POLLNVAL)) returned |= kError;
    entries[i].returned = returned;
  }
  return ready;
}

bool ProgramInstalled(const char* program) {
  if (program == nullptr || *program == '\0' || std::strchr(program, '/') != nullptr) return false;
  char self[PATH_MAX];
  const ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
  if (size > 0) {
    const std::string beside = DirectoryOf(std::string(self, static_cast<std::size_t>(size)));
    if (Executable(beside + "/" + program)) return true;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string entries(path);
  std::size_t start = 0;
  while (start <= entries.size()) {
    const std::size_t end = std::min(entries.find(':', start), entries.size());
    // An empty entry would mean the current directory, which says nothing
    // about what is installed.
    if (end > start && Executable(entries.substr(start, end - start) + "/" + program)) return true;
    start = end + 1;
  }
  return false;
}

void IgnoreWriteSignals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

}  // namespace gazeengine::transport
