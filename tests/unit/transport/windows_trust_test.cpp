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
    *server = AcceptOne(10s);
    ASSERT_NE(*server, transport::kInvalidHandle);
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
  char opening[64];
  ASSERT_EQ(recv(served.socket, opening, sizeof opening, MSG_WAITALL), 64);
  // An answer of the right size, then what it would like the library to read.
  ASSERT_TRUE(served.Send(std::string(32, '\x33') + "presence and gaze"));

  long last = 0;
  EXPECT_EQ(ReceiveFrom(client, 1, 10s, &last), "");
  EXPECT_EQ(last, transport::kFailed);
  EXPECT_EQ(ReceiveFrom(client, 1, 0ms, &last), "");  // and stays refused
  EXPECT_EQ(last, transport::kFailed);
  transport::Close(client);
  transport::RemoveEndpoint(engine.endpoint);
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
