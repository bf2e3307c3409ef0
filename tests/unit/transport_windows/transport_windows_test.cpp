// The Windows link: loopback TCP only, non-blocking, a port that no second
// engine can share, and a wake pair that nobody else can join.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "gazeengine/transport.h"

namespace transport = gazeengine::transport;

namespace {

// Sets (or, with an empty value, removes) an environment variable for the
// life of the object.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name); old != nullptr) saved_ = old, had_ = true;
    _putenv_s(name, value.c_str());
  }
  ~ScopedEnvironment() { _putenv_s(name_, had_ ? saved_.c_str() : ""); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

// A loopback port that nothing listens on right now.
std::string FreeEndpoint() {
  WSADATA description;
  WSAStartup(MAKEWORD(2, 2), &description);
  const SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  closesocket(probe);
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

sockaddr_in LocalAddress(transport::Handle handle) {
  sockaddr_in address{};
  int size = sizeof address;
  getsockname(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(&address), &size);
  return address;
}

// A fresh directory, removed with what the test put in it.
class TempDir {
 public:
  TempDir() {
    char base[MAX_PATH];
    const DWORD size = GetTempPathA(MAX_PATH, base);
    path_ = std::string(base, size) + "gztransport-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(path_.c_str(), nullptr);
  }
  ~TempDir() {
    for (const auto& file : files_) DeleteFileA(file.c_str());
    for (auto it = directories_.rbegin(); it != directories_.rend(); ++it)
      RemoveDirectoryA(it->c_str());
    RemoveDirectoryA(path_.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Directory(const std::string& name) {
    directories_.push_back(path_ + "\\" + name);
    CreateDirectoryA(directories_.back().c_str(), nullptr);
    return directories_.back();
  }
  void File(const std::string& path) {
    std::ofstream(path) << "MZ";
    files_.push_back(path);
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
  std::vector<std::string> directories_;
};

TEST(TransportEndpoint, DefaultFollowsTheEnvironment) {
  {
    const ScopedEnvironment unset(transport::kEndpointVariable, "");
    EXPECT_EQ(transport::DefaultEndpoint(), "127.0.0.1:3492");
  }
  const ScopedEnvironment set(transport::kEndpointVariable, "127.0.0.1:40001");
  EXPECT_EQ(transport::DefaultEndpoint(), "127.0.0.1:40001");
}

TEST(TransportEndpoint, OnlyLoopbackPortsAreAccepted) {
  const char* const refused[] = {
      "",
      "/tmp/gaze-engine/engine.sock",
      "3492",
      "0.0.0.0:3492",         // every interface: reachable from other machines
      "192.168.1.10:3492",    // another machine
      "127.0.0.1:",
      "127.0.0.1:0",
      "127.0.0.1:65536",
      "127.0.0.1:34x2",
      "127.0.0.1:+3492",
      "127.0.0.1:3492 ",
  };
  for (const char* endpoint : refused) {
    SCOPED_TRACE(endpoint);
    std::string error;
    EXPECT_EQ(transport::Listen(endpoint, &error), transport::kInvalidHandle);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(transport::Connect(endpoint, 100), transport::kInvalidHandle);
    EXPECT_FALSE(transport::EndpointUsable(endpoint));
  }
  EXPECT_TRUE(transport::EndpointUsable("127.0.0.1:3492"));
  EXPECT_TRUE(transport::EndpointUsable("localhost:65535"));
}

TEST(TransportListen, LoopbackOnlyAndNeverShared) {
  const std::string endpoint = FreeEndpoint();
  std::string error;
  const auto listener = transport::Listen(endpoint, &error);
  ASSERT_NE(listener, transport::kInvalidHandle) << error;
  EXPECT_EQ(ntohl(LocalAddress(listener).sin_addr.s_addr), INADDR_LOOPBACK);

  EXPECT_EQ(transport::Listen(endpoint, &error), transport::kInvalidHandle);
  EXPECT_NE(error.find("already answers"), std::string::npos) << error;

  // Not even a program that asks to share the port gets it.
  const SOCKET intruder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const BOOL reuse = TRUE;
  setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
             sizeof reuse);
  sockaddr_in address = LocalAddress(listener);
  EXPECT_NE(bind(intruder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  closesocket(intruder);

  transport::Close(listener);
  transport::RemoveEndpoint(endpoint);
}

TEST(TransportConnection, CarriesBytesAndReportsHangUp) {
  const std::string endpoint = FreeEndpoint();
  EXPECT_EQ(transport::Connect(endpoint, 100), transport::kInvalidHandle);  // nothing there

  const auto listener = transport::Listen(endpoint, nullptr);
  ASSERT_NE(listener, transport::kInvalidHandle);
  EXPECT_EQ(transport::Accept(listener), transport::kInvalidHandle);  // none waiting
  const auto client = transport::Connect(endpoint, 5000);
  ASSERT_NE(client, transport::kInvalidHandle);
  transport::PollEntry ready{listener, transport::kReadable, 0};
  ASSERT_EQ(transport::Poll(&ready, 1, 5000), 1);
  const auto server = transport::Accept(listener);
  ASSERT_NE(server, transport::kInvalidHandle);

  char buffer[8];
  EXPECT_EQ(transport::Receive(server, buffer, sizeof buffer), transport::kWouldBlock);
  ASSERT_EQ(transport::Send(client, "ping", 4), 4);
  transport::PollEntry entries[] = {{transport::kInvalidHandle, transport::kReadable, 0},
                                    {server, transport::kReadable, 0}};
  ASSERT_EQ(transport::Poll(entries, 2, 5000), 1);
  EXPECT_EQ(entries[0].returned, 0);  // an unused slot is ignored, as poll() does
  EXPECT_EQ(entries[1].returned & transport::kReadable, transport::kReadable);
  ASSERT_EQ(transport::Receive(server, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");

  // Writing until the buffers are full gives kWouldBlock, never a hang.
  const std::string block(65536, 'x');
  long sent = 0;
  for (int i = 0; i < 10000 && sent >= 0; ++i) sent = transport::Send(client, block.data(), block.size());
  EXPECT_EQ(sent, transport::kWouldBlock);

  transport::Close(server);
  transport::PollEntry hung_up{client, transport::kReadable, 0};
  ASSERT_EQ(transport::Poll(&hung_up, 1, 5000), 1);
  EXPECT_NE(hung_up.returned, 0);
  for (int i = 0; i < 100 && sent != transport::kFailed; ++i) sent = transport::Send(client, "x", 1);
  EXPECT_EQ(sent, transport::kFailed);
  transport::Close(client);
  transport::Close(listener);
}

TEST(TransportWakePair, WakesAPoll) {
  transport::Handle pair[2];
  ASSERT_TRUE(transport::CreateWakePair(pair));
  transport::PollEntry entry{pair[0], transport::kReadable, 0};
  EXPECT_EQ(transport::Poll(&entry, 1, 0), 0);
  ASSERT_EQ(transport::Send(pair[1], "w", 1), 1);
  EXPECT_EQ(transport::Poll(&entry, 1, 5000), 1);
  char byte = '\0';
  EXPECT_EQ(transport::Receive(pair[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'w');
  transport::Close(pair[0]);
  transport::Close(pair[1]);
}

TEST(TransportProgram, FoundBesideOrOnPathWithExe) {
  TempDir temp;
  const std::string with = temp.Directory("with");
  const std::string without = temp.Directory("without");
  const std::string named_like_it = temp.Directory("named");
  temp.File(with + "\\gz-test-program.exe");
  temp.File(without + "\\gz-test-program");  // no .exe: not a program here
  temp.Directory("named\\gz-test-program.exe");
  const struct {
    const char* name;
    std::string path;
    bool expected;
  } cases[] = {
      {"on PATH", without + ";" + with, true},
      {"quoted PATH entry", "\"" + with + "\"", true},
      {"without .exe", without, false},
      {"a directory of that name", named_like_it, false},
      {"empty PATH", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnvironment path("PATH", c.path);
    EXPECT_EQ(transport::ProgramInstalled("gz-test-program"), c.expected);
  }
  const ScopedEnvironment path("PATH", with);
  for (const char* name : {"..\\with\\gz-test-program", "C:gz-test-program", "with/gz-test-program", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(transport::ProgramInstalled(name));
  }

  // Beside the running program, whatever PATH says.
  char self[MAX_PATH];
  const DWORD size = GetModuleFileNameA(nullptr, self, MAX_PATH);
  ASSERT_GT(size, 0u);
  std::string beside(self, size);
  beside.resize(beside.find_last_of("\\/") + 1);
  const std::string program = "gz-beside-" + std::to_string(GetCurrentProcessId());
  temp.File(beside + program + ".exe");
  const ScopedEnvironment no_path("PATH", "");
  EXPECT_TRUE(transport::ProgramInstalled(program.c_str()));
}

}  // namespace
