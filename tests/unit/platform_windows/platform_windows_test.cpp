// The Windows platform layer's promises that the relay builds on and that a
// careless port would break: no text-mode or code-page change to console
// bytes, whole sends, SOCKET values that never look like "no client", a port
// that a second program cannot share.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/net.h"

namespace {

class SocketsStarted : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(platform::StartSockets(platform::kSocketsVersion11), 0); }
};
const auto* const sockets_started = ::testing::AddGlobalTestEnvironment(new SocketsStarted);

std::uint16_t PortOf(platform::Socket socket) {
  sockaddr_in bound{};
  int size = sizeof bound;
  getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&bound), &size);
  return ntohs(bound.sin_port);
}

platform::SocketAddress Loopback(std::uint16_t port) {
  platform::SocketAddress address;
  address.family = platform::kAddressFamilyInet;
  address.port_network_order = platform::HostToNetwork16(port);
  address.address_network_order = htonl(INADDR_LOOPBACK);
  return address;
}

// A connected TCP pair on loopback: `served` from platform::Accept, `peer` a
// plain SOCKET. Both closed on the way out.
struct LoopbackPair {
  platform::Socket served = platform::kInvalidSocket;
  SOCKET peer = INVALID_SOCKET;

  LoopbackPair() {
    const platform::Socket listening = platform::CreateStreamSocket(platform::kAddressFamilyInet);
    if (platform::Bind(listening, Loopback(0)) != 0 || platform::Listen(listening, 1) != 0) {
      platform::CloseSocket(listening);
      return;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(PortOf(listening));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connect(peer, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
      served = platform::Accept(listening);
    }
    platform::CloseSocket(listening);
  }
  ~LoopbackPair() {
    if (served != platform::kInvalidSocket) platform::CloseSocket(served);
    if (peer != INVALID_SOCKET) closesocket(peer);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;
};

// Points a standard handle at `handle` for the life of the object.
class StandardHandle {
 public:
  StandardHandle(DWORD which, HANDLE handle) : which_(which), saved_(GetStdHandle(which)) {
    SetStdHandle(which_, handle);
  }
  ~StandardHandle() { SetStdHandle(which_, saved_); }
  StandardHandle(const StandardHandle&) = delete;
  StandardHandle& operator=(const StandardHandle&) = delete;

 private:
  DWORD which_;
  HANDLE saved_;
};

std::string TempFile(const char* name) {
  char directory[MAX_PATH];
  const DWORD size = GetTempPathA(MAX_PATH, directory);
  return std::string(directory, size) + name + "-" + std::to_string(GetCurrentProcessId());
}

TEST(Sockets, ValuesNeverLookLikeNoClientAndSurviveTheRoundTrip) {
  LoopbackPair pair;
  ASSERT_NE(pair.served, platform::kInvalidSocket);
  // The relay keeps 0 for "no client"; INVALID_SOCKET must come back as -1.
  EXPECT_NE(pair.served, 0);
  EXPECT_GT(pair.served, 0);
  EXPECT_EQ(platform::CreateStreamSocket(-12345), platform::kInvalidSocket);
}

TEST(Sockets, SendDeliversEverythingAndWaitSeesTheEnd) {
  LoopbackPair pair;
  ASSERT_NE(pair.served, platform::kInvalidSocket);
  // Larger than any socket buffer, so a send that stopped short would show.
  std::string block(4 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    std::vector<char> chunk(65536);
    for (;;) {
      const int n = recv(pair.peer, chunk.data(), static_cast<int>(chunk.size()), 0);
      if (n <= 0) break;
      got.append(chunk.data(), static_cast<std::size_t>(n));
      if (got.size() >= block.size()) break;
    }
    return got;
  });
  EXPECT_EQ(platform::Send(pair.served, block.data(), static_cast<int>(block.size())),
            static_cast<int>(block.size()));
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(reader.get() == block) << "the bytes arrived changed or incomplete";

  ASSERT_EQ(send(pair.peer, "G", 1, 0), 1);
  EXPECT_EQ(platform::WaitUntilReadable(pair.served), 1);
  char byte = '\0';
  EXPECT_EQ(platform::Receive(pair.served, &byte, 1), 1);
  EXPECT_EQ(byte, 'G');
  closesocket(pair.peer);
  pair.peer = INVALID_SOCKET;
  EXPECT_EQ(platform::WaitUntilReadable(pair.served), 1);
  EXPECT_EQ(platform::Receive(pair.served, &byte, 1), 0);
  EXPECT_EQ(platform::WaitUntilReadable(platform::kInvalidSocket), platform::kSocketError);
}

TEST(Sockets, APortInUseCannotBeBoundAgain) {
  const platform::Socket first = platform::CreateStreamSocket(platform::kAddressFamilyInet);
  ASSERT_EQ(platform::Bind(first, Loopback(0)), 0);
  ASSERT_EQ(platform::Listen(first, 1), 0);
  const platform::Socket second = platform::CreateStreamSocket(platform::kAddressFamilyInet);
  EXPECT_EQ(platform::Bind(second, Loopback(PortOf(first))), platform::kSocketError);
  platform::CloseSocket(second);
  platform::CloseSocket(first);
}

TEST(Sockets, CloseWakesASenderBlockedOnAPeerThatStoppedReading) {
  LoopbackPair pair;
  ASSERT_NE(pair.served, platform::kInvalidSocket);
  const std::vector<char> flood(64 << 20, 'x');
  std::promise<void> started;
  auto sender = std::async(std::launch::async, [&] {
    started.set_value();
    return platform::Send(pair.served, flood.data(), static_cast<int>(flood.size()));
  });
  started.get_future().wait();
  // Time for the sender to fill the buffers and block. Closing before that
  // proves less but fails the same way, so nothing depends on the timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const platform::Socket served = pair.served;
  pair.served = platform::kInvalidSocket;
  EXPECT_EQ(platform::CloseSocket(served), 0);
  ASSERT_EQ(sender.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the sender stayed blocked after the socket was closed";
  EXPECT_EQ(sender.get(), platform::kSocketError);
}

TEST(HostName, FitsOrComesBackEmpty) {
  char name[256];
  ASSERT_EQ(platform::GetHostName(name, sizeof name), 0);
  EXPECT_NE(name[0], '\0');
  platform::HostEntry entry;
  ASSERT_TRUE(platform::LookUpHost(name, &entry));
  EXPECT_EQ(entry.address_type, platform::kAddressFamilyInet);

  char tiny[1] = {'x'};
  EXPECT_EQ(platform::GetHostName(tiny, sizeof tiny), platform::kSocketError);
  EXPECT_EQ(tiny[0], '\0');
}

TEST(Console, BytesReachTheOutputUnchanged) {
  const std::string path = TempFile("gz-console");
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::NativeConsoleEncoding(), platform::ConsoleEncoding::Windows1252);
  // Windows-1252 as it is (no code page conversion), "\n" without a "\r"
  // (no text-mode translation), text without a newline written at once.
  const std::string message = "Tentando conex\xE3o\n - INV\xC1LIDO\nFinalizando";
  {
    const StandardHandle redirected(STD_OUTPUT_HANDLE, file);
    platform::WriteToConsole(message);
    // Without a window to act on this must do nothing, and certainly write no
    // bytes. (With one, it would minimize the console running the tests.)
    if (GetConsoleWindow() == nullptr) {
      platform::ShowConsoleWindow(platform::WindowCommand::Minimize);
      platform::ShowConsoleWindow(platform::WindowCommand::ShowNormal);
    }
    platform::FlushConsole();
  }
  std::string got(message.size() + 64, '\0');
  DWORD size = 0;
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  ReadFile(file, got.data(), static_cast<DWORD>(got.size()), &size, nullptr);
  got.resize(size);
  CloseHandle(file);
  EXPECT_EQ(got, message);
}

TEST(Console, KeyWaitReadsOneByteAndEndsAtEndOfInput) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(write_end, "\xE9k", 2, &written, nullptr));
  CloseHandle(write_end);
  int first = 0;
  int second = 0;
  int at_end = 0;
  {
    const StandardHandle redirected(STD_INPUT_HANDLE, read_end);
    first = platform::WaitForKeyPress();
    second = platform::WaitForKeyPress();
    at_end = platform::WaitForKeyPress();
  }
  CloseHandle(read_end);
  EXPECT_EQ(first, 0xE9);
  EXPECT_EQ(second, 'k');
  EXPECT_EQ(at_end, -1);
}

}  // namespace
