// Whom the Windows link lets in. Any local user can reach a loopback port, so
// the engine takes only connections that prove they hold the secret it keeps
// in the user's profile, and the library takes no byte from a listener that
// cannot prove it in turn. Each test keeps the secret files in a directory of
// its own (LOCALAPPDATA).

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <string>
#include <vector>

#include "gazeengine/transport.h"
#include "support/fake_engine.h"
#include "support/temp_directory.h"
#include "windows_fixture.h"

namespace transport = gazeengine::transport;
using testing_support::ScopedEnvironment;
using transport_testing::LoopbackAddress;
using namespace std::chrono_literals;

namespace {

// The opening as a peer on the wire meets it: the library's challenge (a tag
// of "gzo" and the version, then a nonce), the engine's answer (the tag, its
// own nonce and its proof), then the library's proof.
const std::string kTag("gzo\x02", 4);
constexpr std::size_t kChallengeSize = 4 + 32;
constexpr std::size_t kAnswerSize = 4 + 32 + 32;

int MsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

u_short PortOf(const std::string& endpoint) {
  return static_cast<u_short>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

// A plain blocking TCP socket, closed on the way out.
struct RawSocket {
  SOCKET socket = INVALID_SOCKET;
  RawSocket() : socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {}
  ~RawSocket() {
    if (socket != INVALID_SOCKET) closesocket(socket);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool Connect(u_short port) {
    const sockaddr_in address = LoopbackAddress(port);
    return connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  bool Send(const std::string& bytes) {
    return send(socket, bytes.data(), static_cast<int>(bytes.size()), 0) ==
           static_cast<int>(bytes.size());
  }
  // Whether the peer ends the connection before `timeout` without sending a
  // byte; anything it sends first counts as not closed.
  bool ClosedByPeer(std::chrono::milliseconds timeout) {
    const DWORD limit = static_cast<DWORD>(timeout.count());
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
               sizeof limit);
    char byte = 0;
    const int got = recv(socket, &byte, 1, 0);
    return got == 0 || (got < 0 && WSAGetLastError() != WSAETIMEDOUT);
  }
};

// An engine's listener on a fresh port with its secret in a directory of the
// test's own, and what it accepts.
struct Engine {
  testing_support::TempDirectory profile{"gzprofile"};
  ScopedEnvironment local_app_data{"LOCALAPPDATA", profile.path()};
  std::string endpoint = testing_support::UnusedEndpoint("");
  transport::Handle listener = transport::kInvalidHandle;
  std::vector<transport::Handle> accepted;

  Engine() {
    std::string error;
    listener = transport::Listen(endpoint, &error);
    EXPECT_NE(listener, transport::kInvalidHandle) << error;
  }
  ~Engine() {
    for (const transport::Handle handle : accepted) transport::Close(handle);
    Close();
  }
  void Close() {
    if (listener == transport::kInvalidHandle) return;
    transport::Close(listener);
    transport::RemoveEndpoint(endpoint);
    listener = transport::kInvalidHandle;
  }
  // The user's own library connected and its connection accepted, or a fatal
  // failure. Closing the library's end is the caller's.
  void ConnectLibrary(transport::Handle* client, transport::Handle* server) {
    *client = transport::Connect(endpoint, 5000);
    ASSERT_NE(*client, transport::kInvalidHandle);
    *server = AcceptFrom(*client, 10s);
    ASSERT_NE(*server, transport::kInvalidHandle);
  }
  // Accepts a connection of this process's own library, turning both of its
  // ends: the library's side of the opening moves on in its Receive. No
  // byte of the peer is waiting before the engine hands the connection out,
  // so Receive takes none.
  transport::Handle AcceptFrom(transport::Handle client, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      char byte = 0;
      (void)transport::Receive(client, &byte, 1);
      if (const transport::Handle handle = AcceptOne(0ms); handle != transport::kInvalidHandle)
        return handle;
      if (MsUntil(deadline) == 0) return transport::kInvalidHandle;
      transport::PollEntry entries[] = {{listener, transport::kReadable, 0},
                                        {client, transport::kReadable, 0}};
      transport::Poll(entries, 2, std::min(MsUntil(deadline), 100));
    }
  }
  std::filesystem::path SecretFile() const {
    return std::filesystem::path(profile.path()) / "gaze-engine" /
           ("engine-" + std::to_string(PortOf(endpoint)) + ".key");
  }

  // The next connection that Accept hands out, or kInvalidHandle when none
  // comes before `timeout`. Accept may need several turns for one.
  transport::Handle AcceptOne(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const transport::Handle handle = transport::Accept(listener);
      if (handle != transport::kInvalidHandle) {
        accepted.push_back(handle);
        return handle;
      }
      if (MsUntil(deadline) == 0) return transport::kInvalidHandle;
      transport::PollEntry entry{listener, transport::kReadable, 0};
      transport::Poll(&entry, 1, MsUntil(deadline));
    }
  }
};

// Receives until `size` bytes came, the peer failed or `timeout` passed.
std::string ReceiveFrom(transport::Handle handle, std::size_t size,
                        std::chrono::milliseconds timeout, long* last = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  long n = 0;
  while (got.size() < size) {
    char buffer[64];
    n = transport::Receive(handle, buffer, std::min(sizeof buffer, size - got.size()));
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n != transport::kWouldBlock || MsUntil(deadline) == 0) break;
    transport::PollEntry entry{handle, transport::kReadable, 0};
    transport::Poll(&entry, 1, MsUntil(deadline));
  }
  if (last != nullptr) *last = n;
  return got;
}

TEST(WindowsTrust, TheLibraryWithTheSecretGetsThroughBothWays) {
  Engine engine;
  ASSERT_NE(engine.listener, transport::kInvalidHandle);
  transport::Handle client = transport::kInvalidHandle;
  transport::Handle server = transport::kInvalidHandle;
  ASSERT_NO_FATAL_FAILURE(engine.ConnectLibrary(&client, &server));

  ASSERT_EQ(transport::Send(server, "hello", 5), 5);
  EXPECT_EQ(ReceiveFrom(client, 5, 10s), "hello");
  ASSERT_EQ(transport::Send(client, "ping", 4), 4);
  EXPECT_EQ(ReceiveFrom(server, 4, 10s), "ping");
  transport::Close(client);
}

TEST(WindowsTrust, AClientWithoutTheSecretIsRefusedAndHoldsNobodyUp) {
  const struct {
    const char* name;
    std::string opening;
    bool hang_up;
  } cases[] = {
      {"random bytes in place of a proof", std::string(64, '\x5a'), false},
      {"a proof cut short, then gone", std::string(20, '\x01'), true},
      {"a wire Hello instead of a proof",
       std::string("\x10\x00\x00\x00\x01\x00", 6) + std::string(58, 'h'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    ASSERT_NE(engine.listener, transport::kInvalidHandle);
    RawSocket intruder;
    ASSERT_TRUE(intruder.Connect(PortOf(engine.endpoint)));
    ASSERT_TRUE(intruder.Send(c.opening));
    if (c.hang_up) shutdown(intruder.socket, SD_SEND);
    // The user's own library, after the intruder: it is the one handed out.
    transport::Handle client = transport::kInvalidHandle;
    transport::Handle server = transport::kInvalidHandle;
    ASSERT_NO_FATAL_FAILURE(engine.ConnectLibrary(&client, &server));
    ASSERT_EQ(transport::Send(client, "mine", 4), 4);
    EXPECT_EQ(ReceiveFrom(server, 4, 10s), "mine");
    EXPECT_EQ(engine.AcceptOne(0ms), transport::kInvalidHandle);
    if (!c.hang_up) {
      EXPECT_TRUE(intruder.ClosedByPeer(10s));
    }
    transport::Close(client);
  }
}

// A secret file that is not the running engine's (another engine's, or
// tampered with): neither side takes the other.
TEST(WindowsTrust, ALibraryWithAnotherSecretIsRefusedBothWays) {
  Engine engine;
  ASSERT_NE(engine.listener, transport::kInvalidHandle);
  {
    std::ofstream(engine.SecretFile(), std::ios::binary | std::ios::trunc) << std::string(32, 'k');
  }
  const transport::Handle client = transport::Connect(engine.endpoint, 5000);
  ASSERT_NE(client, transport::kInvalidHandle);  // the answer is checked on receipt
  EXPECT_EQ(engine.AcceptFrom(client, 3s), transport::kInvalidHandle);
  long last = 0;
  EXPECT_EQ(ReceiveFrom(client, 1, 10s, &last), "");
  EXPECT_NE(last, transport::kWouldBlock);
  transport::Close(client);
}

TEST(WindowsTrust, ALibraryWithoutASecretDoesNotConnect) {
  Engine engine;
  ASSERT_NE(engine.listener, transport::kInvalidHandle);
  // Another profile: no engine of this user has run on that port.
  const testing_support::TempDirectory elsewhere{"gzprofile"};
  const ScopedEnvironment other(("LOCALAPPDATA"), elsewhere.path());
  EXPECT_EQ(transport::Connect(engine.endpoint, 2000), transport::kInvalidHandle);
}

// Another user's program on the port once the engine is gone, with the
// secret it left behind still in the profile (as after a crash): it cannot
// answer the proof, so the library gets not one of its bytes.
TEST(WindowsTrust, AListenerWithoutTheSecretIsRefused) {
  Engine engine;
  ASSERT_NE(engine.listener, transport::kInvalidHandle);
  transport::Close(engine.listener);  // the secret file stays
  engine.listener = transport::kInvalidHandle;
  ASSERT_TRUE(std::filesystem::exists(engine.SecretFile()));

  RawSocket impostor;
  const sockaddr_in address = LoopbackAddress(PortOf(engine.endpoint));
  ASSERT_EQ(bind(impostor.socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(impostor.socket, 4), 0);

  const transport::Handle client = transport::Connect(engine.endpoint, 5000);
  ASSERT_NE(client, transport::kInvalidHandle);  // the answer is checked on receipt
  RawSocket served;
  closesocket(served.socket);
  served.socket = accept(impostor.socket, nullptr, nullptr);
  ASSERT_NE(served.socket, INVALID_SOCKET);
  char challenge[kChallengeSize];
  ASSERT_EQ(recv(served.socket, challenge, sizeof challenge, MSG_WAITALL),
            static_cast<int>(kChallengeSize));
  // An answer of the right form, then what it would like the library to read.
  ASSERT_TRUE(served.Send(std::string(challenge, 4) + std::string(kAnswerSize - 4, '\x33') +
                          "presence and gaze"));

  long last = 0;
  EXPECT_EQ(ReceiveFrom(client, 1, 10s, &last), "");
  EXPECT_EQ(last, transport::kFailed);
  EXPECT_EQ(ReceiveFrom(client, 1, 0ms, &last), "");  // and stays refused
  EXPECT_EQ(last, transport::kFailed);
  transport::Close(client);
  transport::RemoveEndpoint(engine.endpoint);
}

void SetNonBlocking(SOCKET socket) {
  u_long non_blocking = 1;
  ioctlsocket(socket, static_cast<long>(FIONBIO), &non_blocking);
}

// Moves what `from` holds now to `to`, appending it to `copy` if given.
void Forward(SOCKET from, SOCKET to, std::string* copy) {
  char buffer[256];
  int got = 0;
  while ((got = recv(from, buffer, sizeof buffer, 0)) > 0) {
    if (to != INVALID_SOCKET) send(to, buffer, got, 0);
    if (copy != nullptr) copy->append(buffer, static_cast<std::size_t>(got));
  }
}

// What the user's own library sends before its engine hands the connection
// out, as someone watching the loopback interface would record it: a tap on
// a port of its own, where the library finds a copy of the secret, passes
// the bytes on both ways. The library's side is turned by Receive, the
// engine's by Accept, until the engine hands the tapped connection out.
std::string RecordedOpening(Engine& engine) {
  RawSocket tap;
  sockaddr_in address = LoopbackAddress(0);
  int size = sizeof address;
  EXPECT_EQ(bind(tap.socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(tap.socket, 1), 0);
  getsockname(tap.socket, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string tap_endpoint = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const std::filesystem::path tap_secret =
      engine.SecretFile().parent_path() /
      ("engine-" + std::to_string(ntohs(address.sin_port)) + ".key");
  std::filesystem::copy_file(engine.SecretFile(), tap_secret);

  std::string recorded;
  const transport::Handle library = transport::Connect(tap_endpoint, 5000);
  EXPECT_NE(library, transport::kInvalidHandle);
  RawSocket from_library;
  closesocket(from_library.socket);
  from_library.socket = accept(tap.socket, nullptr, nullptr);
  RawSocket to_engine;
  EXPECT_TRUE(to_engine.Connect(PortOf(engine.endpoint)));
  SetNonBlocking(from_library.socket);
  SetNonBlocking(to_engine.socket);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  transport::Handle handed_out = transport::kInvalidHandle;
  while (handed_out == transport::kInvalidHandle && MsUntil(deadline) > 0) {
    Forward(from_library.socket, to_engine.socket, &recorded);
    Forward(to_engine.socket, from_library.socket, nullptr);
    char byte = 0;
    (void)transport::Receive(library, &byte, 1);
    handed_out = engine.AcceptOne(0ms);
    Sleep(5);
  }
  EXPECT_NE(handed_out, transport::kInvalidHandle) << "the tapped library never got through";
  transport::Close(library);
  std::filesystem::remove(tap_secret);
  return recorded;
}

// Whether the engine ends `intruder`'s connection within `timeout`, whatever
// it sends before.
bool EndedByEngine(Engine& engine, RawSocket& intruder, std::chrono::milliseconds timeout) {
  SetNonBlocking(intruder.socket);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (MsUntil(deadline) > 0) {
    // Accept is what turns the engine's side of an opening.
    if (engine.AcceptOne(0ms) != transport::kInvalidHandle) return false;
    char buffer[256];
    const int got = recv(intruder.socket, buffer, sizeof buffer, 0);
    if (got == 0 || (got < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) return true;
    if (got < 0) Sleep(5);
  }
  return false;
}

// A recorded opening is worth nothing: the engine draws a fresh challenge
// for every connection, so what the library proved once proves nothing
// again, and the engine's own proof sent back as the library's is refused
// too (the two proofs differ by direction).
TEST(WindowsTrust, ARecordedOpeningReplayedIsRefused) {
  Engine engine;
  ASSERT_NE(engine.listener, transport::kInvalidHandle);
  const std::string recorded = RecordedOpening(engine);
  ASSERT_FALSE(recorded.empty());

  RawSocket replayer;
  ASSERT_TRUE(replayer.Connect(PortOf(engine.endpoint)));
  ASSERT_TRUE(replayer.Send(recorded));
  EXPECT_TRUE(EndedByEngine(engine, replayer, 15s)) << "a replayed opening got through";

  // The engine's own proof sent back to it as the library's.
  RawSocket reflector;
  ASSERT_TRUE(reflector.Connect(PortOf(engine.endpoint)));
  ASSERT_TRUE(reflector.Send(kTag + std::string(32, '\x07')));
  SetNonBlocking(reflector.socket);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (answer.size() < kAnswerSize && MsUntil(deadline) > 0) {
    EXPECT_EQ(engine.AcceptOne(0ms), transport::kInvalidHandle);
    Forward(reflector.socket, INVALID_SOCKET, &answer);
    Sleep(5);
  }
  ASSERT_EQ(answer.size(), kAnswerSize);
  ASSERT_TRUE(reflector.Send(answer.substr(kAnswerSize - 32)));
  EXPECT_TRUE(EndedByEngine(engine, reflector, 15s)) << "a reflected proof got through";

  // The user's own library still gets through afterwards.
  transport::Handle client = transport::kInvalidHandle;
  transport::Handle server = transport::kInvalidHandle;
  ASSERT_NO_FATAL_FAILURE(engine.ConnectLibrary(&client, &server));
  transport::Close(client);
}

std::string Contents(const std::filesystem::path& path) {
  std::error_code error;
  std::string bytes(static_cast<std::size_t>(std::filesystem::file_size(path, error)), '\0');
  if (error) return {};
  std::ifstream(path, std::ios::binary)
      .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

TEST(WindowsTrust, TheSecretIsNewAtEachStartAndGoesWithTheEngine) {
  Engine engine;
  ASSERT_NE(engine.listener, transport::kInvalidHandle);
  const std::filesystem::path secret = engine.SecretFile();
  const std::string first = Contents(secret);
  EXPECT_EQ(first.size(), 32u);

  engine.Close();
  EXPECT_FALSE(std::filesystem::exists(secret));
  std::string error;
  engine.listener = transport::Listen(engine.endpoint, &error);
  ASSERT_NE(engine.listener, transport::kInvalidHandle) << error;
  const std::string second = Contents(secret);
  EXPECT_EQ(second.size(), 32u);
  EXPECT_NE(second, first);
}

}  // namespace
