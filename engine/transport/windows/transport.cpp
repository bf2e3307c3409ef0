// The Windows link: TCP on 127.0.0.1, never on any other interface.
//
// Every socket is non-blocking, not inherited by child processes, and sends
// small frames at once (TCP_NODELAY), so the link behaves like the POSIX
// Unix domain socket. Windows Sockets is started on first use and left to
// the end of the process, which also suits a relay that started it itself.
//
// Any local user can reach a loopback port, so both ends prove that they are
// the same user's before a frame passes (trust.h: the secret and the proofs).
// Accept hands out only connections whose proof checked out; it never waits
// for one, connections still owing it are kept aside and Poll watches them
// through their listener. Connect sends its challenge at once and returns;
// the engine's answer is checked by the first Receive, which fails on a
// wrong one before any byte of the peer reaches the caller, and only then
// sends the library's proof, followed by what the caller sent meanwhile
// (held back until then). A caller that connects and accepts on one thread
// therefore turns both ends (Receive, Accept) until Accept hands it out.
//
// Threads: any thread may call any function. The tables of listeners and of
// connections awaiting the engine's answer are guarded by one mutex, never
// held across a call that can block.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "gazeengine/transport.h"
#include "gazeengine/windows_sockets.h"
#include "trust.h"

namespace gazeengine::transport {

using namespace trust;

namespace {

constexpr const char* kDefaultEndpoint = "127.0.0.1:3492";

SOCKET Native(Handle handle) {
  return handle == kInvalidHandle ? INVALID_SOCKET : static_cast<SOCKET>(handle);
}

Handle Portable(SOCKET socket) {
  return socket == INVALID_SOCKET ? kInvalidHandle : static_cast<Handle>(socket);
}

// "127.0.0.1:PORT" (or "localhost:PORT"), PORT 1..65535. Any other host is
// refused: gaze data never leaves the machine, and the engine never listens
// where other machines can reach it.
bool ParseEndpoint(const std::string& endpoint, sockaddr_in& address) {
  const auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = endpoint.substr(0, colon);
  const std::string port = endpoint.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost") return false;
  if (port.empty() || port.size() > 5) return false;
  unsigned long value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(value));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return true;
}

// Non-blocking, not inherited, no Nagle delay. False when it cannot be made
// non-blocking.
bool Prepare(SOCKET socket) {
  u_long non_blocking = 1;
  // FIONBIO is an unsigned constant that the header's own macros build; the
  // call takes it as a long.
  if (ioctlsocket(socket, static_cast<long>(FIONBIO), &non_blocking) != 0) return false;
  // A child process (the relay may start programs one day) must not keep
  // our end of the link alive.
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  const BOOL no_delay = TRUE;
  (void)setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay),
                   sizeof no_delay);
  return true;
}

SOCKET NewSocket() {
  if (!StartWindowsSockets()) return INVALID_SOCKET;
  const SOCKET created = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (created == INVALID_SOCKET) return INVALID_SOCKET;
  if (!Prepare(created)) {
    closesocket(created);
    return INVALID_SOCKET;
  }
  return created;
}

// 0 when connected, else the Windows Sockets error of the attempt.
int TryConnect(const sockaddr_in& address, int timeout_ms, SOCKET& out) {
  out = INVALID_SOCKET;
  const SOCKET created = NewSocket();
  if (created == INVALID_SOCKET) return WSAGetLastError();
  const int error = ConnectWithin(created, reinterpret_cast<const sockaddr*>(&address),
                                  sizeof address, timeout_ms);
  if (error == 0) {
    out = created;
    return 0;
  }
  closesocket(created);
  return error;
}

bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring Widen(const char* text) {
  const int size = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), size);
  wide.resize(static_cast<std::size_t>(size - 1));
  return wide;
}

}  // namespace

// ---- Shared with the engine's other Windows sockets ----

bool StartWindowsSockets() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA description;
    started = WSAStartup(MAKEWORD(2, 2), &description) == 0;
  });
  return started;
}

std::string WindowsErrorText(int code) {
  char* text = nullptr;
  const DWORD size = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = size > 0 && text != nullptr ? std::string(text, size) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  return message.empty() ? "error " + std::to_string(code)
                         : message + " (" + std::to_string(code) + ")";
}

int ConnectWithin(SOCKET socket, const sockaddr* address, int address_size, int timeout_ms) {
  if (connect(socket, address, address_size) == 0) return 0;
  const int error = WSAGetLastError();
  if (error != WSAEWOULDBLOCK) return error;
  // select, not WSAPoll: older WSAPoll never reports a refused connect.
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  const int wait_ms = timeout_ms < 0 ? 0 : timeout_ms;
  timeval limit{wait_ms / 1000, (wait_ms % 1000) * 1000};
  const int ready = select(0, nullptr, &writable, &failed, &limit);
  if (ready == 0) return WSAETIMEDOUT;
  if (ready < 0) return WSAGetLastError();
  int status = 0;
  int size = sizeof status;
  const bool asked =
      getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&status), &size) == 0;
  if (FD_ISSET(socket, &writable) && asked && status == 0) return 0;
  return status != 0 ? status : WSAECONNREFUSED;
}

std::string DefaultEndpoint() {
  if (const char* set = std::getenv(kEndpointVariable); set != nullptr && *set != '\0') return set;
  return kDefaultEndpoint;
}

const char* DefaultEndpointDescription() {
  static const std::string text =
      std::string(
          "  A TCP port on the loopback interface only, written 127.0.0.1:PORT;\n"
          "  the default is ") +
      kDefaultEndpoint + ".\n";
  return text.c_str();
}

bool EndpointUsable(const std::string& endpoint) {
  sockaddr_in address;
  return ParseEndpoint(endpoint, address);
}

Handle Connect(const std::string& endpoint, int timeout_ms) {
  sockaddr_in address;
  if (!ParseEndpoint(endpoint, address)) return kInvalidHandle;
  // Without the secret no engine of this user runs there, whatever answers.
  Secret secret;
  if (!LoadSecret(ntohs(address.sin_port), secret)) return kInvalidHandle;
  Challenge challenge;
  Awaiting awaiting;
  if (!StartOpening(secret, challenge, awaiting)) return kInvalidHandle;

  SOCKET connected = INVALID_SOCKET;
  if (TryConnect(address, timeout_ms, connected) != 0) return kInvalidHandle;
  // A fresh connection's send buffer takes the whole challenge at once.
  if (send(connected, reinterpret_cast<const char*>(challenge.data()),
           static_cast<int>(challenge.size()), 0) != static_cast<int>(challenge.size())) {
    closesocket(connected);
    return kInvalidHandle;
  }
  Trust& trust = TheTrust();
  std::lock_guard lock(trust.mutex);
  trust.awaiting[connected] = std::move(awaiting);
  trust.awaiting_count = trust.awaiting.size();
  return Portable(connected);
}

Handle Listen(const std::string& endpoint, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  sockaddr_in address;
  if (!ParseEndpoint(endpoint, address)) {
    *error = "endpoint must be 127.0.0.1:PORT with PORT 1..65535: " + endpoint;
    return kInvalidHandle;
  }
  const SOCKET listener = NewSocket();
  if (listener == INVALID_SOCKET) {
    *error = "cannot create socket: " + WindowsErrorText(WSAGetLastError());
    return kInvalidHandle;
  }
  // Without it, another program could bind the same port with SO_REUSEADDR
  // and receive the engine's clients.
  const BOOL exclusive = TRUE;
  (void)setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int bind_error = WSAGetLastError();
    closesocket(listener);
    SOCKET probe = INVALID_SOCKET;
    if (bind_error == WSAEADDRINUSE && TryConnect(address, 200, probe) == 0) {
      closesocket(probe);
      *error = "another engine already answers on " + endpoint;
    } else {
      *error = "cannot bind " + endpoint + ": " + WindowsErrorText(bind_error);
    }
    return kInvalidHandle;
  }
  if (listen(listener, 64) != 0) {
    *error = "cannot listen on " + endpoint + ": " + WindowsErrorText(WSAGetLastError());
    closesocket(listener);
    return kInvalidHandle;
  }
  // Only now that the port is ours: an engine refused above must not replace
  // the secret of the one that answers there.
  ListenerState state;
  state.port = ntohs(address.sin_port);
  if (!Random(state.secret.data(), state.secret.size())) {
    *error =
        "cannot draw the engine's secret: " + WindowsErrorText(static_cast<int>(GetLastError()));
    closesocket(listener);
    return kInvalidHandle;
  }
  if (!StoreSecret(state.port, state.secret, error)) {
    closesocket(listener);
    return kInvalidHandle;
  }
  Trust& trust = TheTrust();
  std::lock_guard lock(trust.mutex);
  trust.stored[state.port] = state.secret;
  trust.listeners[listener] = std::move(state);
  return Portable(listener);
}

void RemoveEndpoint(const std::string& endpoint) {
  // The port leaves nothing behind; the secret file goes, unless an engine
  // that started since has put its own there.
  sockaddr_in address;
  if (!ParseEndpoint(endpoint, address)) return;
  const u_short port = ntohs(address.sin_port);
  Secret ours;
  {
    Trust& trust = TheTrust();
    std::lock_guard lock(trust.mutex);
    const auto found = trust.stored.find(port);
    if (found == trust.stored.end()) return;
    ours = found->second;
    trust.stored.erase(found);
  }
  Secret there;
  if (LoadSecret(port, there) && there == ours) DeleteFileW(SecretPath(port).c_str());
}

Handle Accept(Handle listener, std::string* error) {
  Trust& trust = TheTrust();
  std::lock_guard lock(trust.mutex);
  const auto found = trust.listeners.find(Native(listener));
  if (found == trust.listeners.end()) return kInvalidHandle;
  ListenerState& state = found->second;
  for (;;) {
    const SOCKET accepted = accept(Native(listener), nullptr, nullptr);
    if (accepted == INVALID_SOCKET) {
      // A connection that was reset while queued is not our failure.
      const int failure = WSAGetLastError();
      if (failure == WSAECONNRESET) continue;
      if (failure != WSAEWOULDBLOCK && error != nullptr) *error = WindowsErrorText(failure);
      break;
    }
    if (!Prepare(accepted)) {
      closesocket(accepted);
      continue;
    }
    if (state.owing.size() >= kMaxOwing) {
      closesocket(state.owing.front().socket);
      state.owing.erase(state.owing.begin());
    }
    Owing owing;
    owing.socket = accepted;
    owing.since = GetTickCount64();
    state.owing.push_back(owing);
  }
  // recv and send here never wait: the sockets are non-blocking.
  for (auto it = state.owing.begin(); it != state.owing.end();) {
    bool proven = false;
    if (!Advance(state.secret, *it, proven)) {
      ++it;
      continue;
    }
    if (proven) {
      state.proven.push_back(it->socket);
    } else {
      closesocket(it->socket);
    }
    it = state.owing.erase(it);
  }
  if (state.proven.empty()) return kInvalidHandle;
  if (error != nullptr) error->clear();  // what failed is for a later call to say
  const SOCKET next = state.proven.front();
  state.proven.erase(state.proven.begin());
  return Portable(next);
}

long Receive(Handle handle, void* buffer, std::size_t size) {
  if (TheTrust().awaiting_count.load() > 0) {
    const long answer = ReceiveAnswer(Native(handle));
    if (answer != 1) return answer;
  }
  const int capped = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  const int got = recv(Native(handle), static_cast<char*>(buffer), capped, 0);
  if (got >= 0) return got;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

long Send(Handle handle, const void* data, std::size_t size) {
  if (long held = 0;
      TheTrust().awaiting_count.load() > 0 && HoldBack(Native(handle), data, size, held))
    return held;
  const int capped = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  const int sent = send(Native(handle), static_cast<const char*>(data), capped, 0);
  if (sent >= 0) return sent;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

void Close(Handle handle) {
  if (handle == kInvalidHandle) return;
  {
    Trust& trust = TheTrust();
    std::lock_guard lock(trust.mutex);
    if (const auto found = trust.listeners.find(Native(handle)); found != trust.listeners.end()) {
      for (const Owing& owing : found->second.owing) closesocket(owing.socket);
      for (const SOCKET proven : found->second.proven) closesocket(proven);
      trust.listeners.erase(found);
    }
    if (trust.awaiting.erase(Native(handle)) > 0) trust.awaiting_count = trust.awaiting.size();
  }
  closesocket(Native(handle));
}

bool SetBlocking(Handle handle, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ioctlsocket(Native(handle), static_cast<long>(FIONBIO), &non_blocking) == 0;
}

bool SetReceiveTimeout(Handle handle, int timeout_ms) {
  const DWORD limit = static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms);
  return setsockopt(Native(handle), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                    sizeof limit) == 0;
}

void Interrupt(Handle handle) {
  if (handle == kInvalidHandle) return;
  (void)shutdown(Native(handle), SD_BOTH);
  // Windows' shutdown ends a blocked recv; Wine's may not, cancelling the
  // socket's pending I/O does.
  (void)CancelIoEx(reinterpret_cast<HANDLE>(Native(handle)), nullptr);
}

bool CreateWakePair(Handle pair[2]) {
  // Windows has no socketpair: a loopback connection through a listener on a
  // free port, closed at once.
  const SOCKET listener = NewSocket();
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  const BOOL exclusive = TRUE;
  (void)setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;
  bool paired = false;
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
      listen(listener, 1) == 0 && TryConnect(address, 5000, client) == 0) {
    // The listener is open to every local program for a moment; only the
    // connection that comes from our own client socket is the pair.
    sockaddr_in mine{};
    int mine_size = sizeof mine;
    if (getsockname(client, reinterpret_cast<sockaddr*>(&mine), &mine_size) == 0) {
      for (int attempt = 0; attempt < 8 && !paired; ++attempt) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener, &readable);
        timeval limit{5, 0};
        if (select(0, &readable, nullptr, nullptr, &limit) <= 0) break;
        sockaddr_in peer{};
        int peer_size = sizeof peer;
        server = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size);
        if (server == INVALID_SOCKET) continue;
        if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr &&
            Prepare(server)) {
          paired = true;
        } else {
          closesocket(server);
          server = INVALID_SOCKET;
        }
      }
    }
  }
  closesocket(listener);
  if (!paired) {
    if (client != INVALID_SOCKET) closesocket(client);
    return false;
  }
  pair[0] = Portable(server);
  pair[1] = Portable(client);
  return true;
}

int Poll(PollEntry* entries, std::size_t count, int timeout_ms) {
  // A listener is readable also when a connection that owes its proof has
  // sent something (Accept then takes it further), and at once when a proven
  // one waits to be handed out.
  struct Extra {
    SOCKET socket;
    std::size_t entry;
  };
  std::vector<Extra> extras;
  bool handed_out_waiting = false;
  {
    Trust& trust = TheTrust();
    std::lock_guard lock(trust.mutex);
    if (!trust.listeners.empty()) {
      for (std::size_t i = 0; i < count; ++i) {
        if (entries[i].handle == kInvalidHandle || (entries[i].wanted & kReadable) == 0) continue;
        const auto found = trust.listeners.find(Native(entries[i].handle));
        if (found == trust.listeners.end()) continue;
        for (const Owing& owing : found->second.owing) extras.push_back({owing.socket, i});
        if (!found->second.proven.empty()) handed_out_waiting = true;
      }
    }
  }
  if (handed_out_waiting) timeout_ms = 0;

  constexpr std::size_t kInline = 8;
  WSAPOLLFD inline_fds[kInline];
  std::size_t inline_at[kInline];
  std::vector<WSAPOLLFD> many;
  std::vector<std::size_t> many_at;
  WSAPOLLFD* fds = inline_fds;
  std::size_t* at = inline_at;
  if (count + extras.size() > kInline) {
    many.resize(count + extras.size());
    many_at.resize(count + extras.size());
    fds = many.data();
    at = many_at.data();
  }
  // poll() skips an entry without a socket; WSAPoll would report it invalid,
  // so such entries are left out.
  ULONG used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    entries[i].returned = 0;
    if (entries[i].handle == kInvalidHandle) continue;
    short events = 0;
    // WSAPoll accepts only the normal-data flags; POLLPRI is refused.
    if (entries[i].wanted & kReadable) events |= POLLRDNORM;
    if (entries[i].wanted & kWritable) events |= POLLWRNORM;
    fds[used] = WSAPOLLFD{Native(entries[i].handle), events, 0};
    at[used] = i;
    ++used;
  }
  const ULONG own = used;
  for (const Extra& extra : extras) {
    fds[used] = WSAPOLLFD{extra.socket, POLLRDNORM, 0};
    at[used] = extra.entry;
    ++used;
  }
  if (used == 0) {
    // WSAPoll refuses an empty set; poll() just waits.
    Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return 0;
  }
  if (WSAPoll(fds, used, timeout_ms) == SOCKET_ERROR) return -1;
  for (ULONG j = 0; j < used; ++j) {
    const short revents = fds[j].revents;
    short returned = 0;
    if (j >= own) {
      // Data, a hang-up or a failure: Accept has something to settle.
      if (revents != 0) returned = kReadable;
    } else {
      if (revents & (POLLRDNORM | POLLRDBAND)) returned |= kReadable;
      if (revents & POLLWRNORM) returned |= kWritable;
      if (revents & POLLHUP) returned |= kHangUp;
      if (revents & (POLLERR | POLLNVAL)) returned |= kError;
    }
    entries[at[j]].returned |= returned;
  }
  if (handed_out_waiting) {
    Trust& trust = TheTrust();
    std::lock_guard lock(trust.mutex);
    for (std::size_t i = 0; i < count; ++i) {
      const auto found = trust.listeners.find(Native(entries[i].handle));
      if (found != trust.listeners.end() && !found->second.proven.empty() &&
          (entries[i].wanted & kReadable) != 0)
        entries[i].returned |= kReadable;
    }
  }
  int ready = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (entries[i].returned != 0) ++ready;
  }
  return ready;
}

bool ProgramInstalled(const char* program) {
  if (program == nullptr || *program == '\0' || std::strpbrk(program, "/\\:") != nullptr)
    return false;
  const std::wstring name = Widen(program) + L".exe";
  if (name.size() <= 4) return false;

  std::vector<wchar_t> self(MAX_PATH);
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (size == 0) break;
    if (size < self.size()) {
      std::wstring beside(self.data(), size);
      const auto slash = beside.find_last_of(L"\\/");
      if (slash != std::wstring::npos && IsFile(beside.substr(0, slash + 1) + name)) return true;
      break;
    }
    self.resize(self.size() * 2);
    if (self.size() > 32768) break;
  }

  // The process environment itself, which also holds what was set after the
  // runtime library took its copy.
  const DWORD needed = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (needed == 0) return false;
  std::wstring entries(needed, L'\0');
  entries.resize(GetEnvironmentVariableW(L"PATH", entries.data(), needed));
  std::size_t start = 0;
  while (start <= entries.size()) {
    std::size_t end = entries.find(L';', start);
    if (end == std::wstring::npos) end = entries.size();
    std::wstring directory = entries.substr(start, end - start);
    if (directory.size() >= 2 && directory.front() == L'"' && directory.back() == L'"')
      directory = directory.substr(1, directory.size() - 2);
    // An empty entry would mean the current directory, which says nothing
    // about what is installed.
    if (!directory.empty() && IsFile(WithSeparator(directory) + name)) return true;
    start = end + 1;
  }
  return false;
}

void IgnoreWriteSignals() {}

}  // namespace gazeengine::transport
