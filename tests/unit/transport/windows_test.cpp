// The Windows link's own promises, which the shared contract cannot state:
// loopback TCP only, a port that not even a program asking to share it gets,
// the endpoint from the environment, the program found with .exe beside the
// running program or on PATH.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "gazeengine/transport.h"
#include "support/fake_engine.h"
#include "support/temp_directory.h"
#include "windows_fixture.h"

namespace transport = gazeengine::transport;
using testing_support::ScopedEnvironment;
using transport_testing::LocalAddress;

namespace {

// `path` with the system's own separators, as PATH entries are written here.
std::string Native(const std::string& path) {
  return std::filesystem::path(path).make_preferred().string();
}

// A file with a program's first bytes, removed at the end of the test.
class ProgramFile {
 public:
  explicit ProgramFile(std::string path) : path_(std::move(path)) { std::ofstream(path_) << "MZ"; }
  ~ProgramFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  ProgramFile(const ProgramFile&) = delete;
  ProgramFile& operator=(const ProgramFile&) = delete;

 private:
  std::string path_;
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
      "0.0.0.0:3492",       // every interface: reachable from other machines
      "192.168.1.10:3492",  // another machine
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
  const std::string endpoint = testing_support::UnusedEndpoint("");
  std::string error;
  const auto listener = transport::Listen(endpoint, &error);
  ASSERT_NE(listener, transport::kInvalidHandle) << error;
  EXPECT_EQ(ntohl(LocalAddress(listener).sin_addr.s_addr), INADDR_LOOPBACK);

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

TEST(TransportProgram, FoundBesideOrOnPathWithExe) {
  const testing_support::TempDirectory temp("gztransport");
  const std::string with = Native(temp.path() + "/with");
  const std::string without = Native(temp.path() + "/without");
  const std::string named_like_it = Native(temp.path() + "/named");
  for (const std::string& directory : {with, without, named_like_it + "\\gz-test-program.exe"}) {
    std::filesystem::create_directories(directory);
  }
  std::ofstream(with + "\\gz-test-program.exe") << "MZ";
  std::ofstream(without + "\\gz-test-program") << "MZ";  // no .exe: not a program here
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
  for (const char* name :
       {"..\\with\\gz-test-program", "C:gz-test-program", "with/gz-test-program", ""}) {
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
  const ProgramFile beside_program(beside + program + ".exe");
  const ScopedEnvironment no_path("PATH", "");
  EXPECT_TRUE(transport::ProgramInstalled(program.c_str()));
}

}  // namespace
