// The POSIX link's own promises, which the shared contract cannot state: a
// per-user socket in a private directory, stale sockets replaced and nothing
// else, descriptors that stay clear of the standard streams and of child
// processes, the endpoint from the environment, the program found on PATH.

#include "gazeengine/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "support/fake_engine.h"
#include "support/temp_directory.h"

namespace transport = gazeengine::transport;
using testing_support::ScopedEnvironment;

namespace {

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Binds a socket at `path` and closes it, leaving the file as a crashed
// engine would.
void LeaveStaleSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

TEST(TransportListen, CreatesPrivateDirectoryAndSocket) {
  testing_support::TempDirectory temp{"gztransport"};
  const std::string endpoint = temp.path() + "/engine/engine.sock";
  std::string error;
  const auto listener = transport::Listen(endpoint, &error);
  ASSERT_NE(listener, transport::kInvalidHandle) << error;
  EXPECT_EQ(ModeOf(temp.path() + "/engine"), 0700u);
  EXPECT_EQ(ModeOf(endpoint), 0600u);

  transport::Close(listener);
  transport::RemoveEndpoint(endpoint);
  struct stat info {};
  EXPECT_NE(lstat(endpoint.c_str(), &info), 0);
}

TEST(TransportListen, ReplacesStaleSocketOnly) {
  testing_support::TempDirectory temp{"gztransport"};
  ASSERT_EQ(chmod(temp.path().c_str(), 0700), 0);
  const std::string endpoint = temp.path() + "/engine.sock";
  LeaveStaleSocket(endpoint);
  std::string error;
  const auto listener = transport::Listen(endpoint, &error);
  ASSERT_NE(listener, transport::kInvalidHandle) << error;
  const auto client = transport::Connect(endpoint, 1000);
  EXPECT_NE(client, transport::kInvalidHandle);
  transport::Close(client);
  transport::Close(listener);
  transport::RemoveEndpoint(endpoint);

  // A file that is not a socket is somebody's data, never removed.
  std::ofstream(endpoint) << "keep me";
  EXPECT_EQ(transport::Listen(endpoint, &error), transport::kInvalidHandle);
  std::string kept;
  std::getline(std::ifstream(endpoint), kept);
  EXPECT_EQ(kept, "keep me");
}

TEST(TransportListen, RefusesUnsafePlaces) {
  testing_support::TempDirectory temp{"gztransport"};
  const std::string open_dir = temp.path() + "/open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0755), 0);
  const std::string link = temp.path() + "/link";
  const std::string private_dir = temp.path() + "/private";
  ASSERT_EQ(mkdir(private_dir.c_str(), 0700), 0);
  ASSERT_EQ(symlink(private_dir.c_str(), link.c_str()), 0);

  const struct {
    const char* name;
    std::string endpoint;
  } cases[] = {
      {"directory open to others", open_dir + "/engine.sock"},
      {"directory is a symbolic link", link + "/engine.sock"},
      {"path longer than a socket address", private_dir + "/" + std::string(120, 'x')},
      {"parent missing", temp.path() + "/no/such/engine.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(transport::Listen(c.endpoint, &error), transport::kInvalidHandle);
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(transport::Connect(private_dir + "/" + std::string(120, 'x'), 100),
            transport::kInvalidHandle);
}

TEST(TransportListen, RefusesDirectoryOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  testing_support::TempDirectory temp{"gztransport"};
  const std::string theirs = temp.path() + "/theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  std::string error;
  EXPECT_EQ(transport::Listen(theirs + "/engine.sock", &error), transport::kInvalidHandle);
  EXPECT_NE(error.find("another user"), std::string::npos) << error;
}

TEST(TransportConnection, HandlesAreNotInheritedByChildProcesses) {
  testing_support::TempDirectory temp{"gztransport"};
  const std::string endpoint = temp.path() + "/engine.sock";
  const auto listener = transport::Listen(endpoint, nullptr);
  ASSERT_NE(listener, transport::kInvalidHandle);
  const auto client = transport::Connect(endpoint, 1000);
  ASSERT_NE(client, transport::kInvalidHandle);
  transport::PollEntry ready{listener, transport::kReadable, 0};
  ASSERT_EQ(transport::Poll(&ready, 1, 5000), 1);
  const auto server = transport::Accept(listener);
  ASSERT_NE(server, transport::kInvalidHandle);
  for (auto h : {listener, client, server})
    EXPECT_NE(fcntl(static_cast<int>(h), F_GETFD) & FD_CLOEXEC, 0);
  transport::Close(server);
  transport::Close(client);
  transport::Close(listener);
  transport::RemoveEndpoint(endpoint);
}

TEST(TransportWakePair, StaysAboveStandardStreams) {
  // With standard input closed, the next descriptor would be 0.
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  transport::Handle pair[2];
  const bool created = transport::CreateWakePair(pair);
  dup2(saved, 0);
  close(saved);
  ASSERT_TRUE(created);
  EXPECT_GT(pair[0], 2);
  EXPECT_GT(pair[1], 2);
  transport::Close(pair[0]);
  transport::Close(pair[1]);
}

TEST(TransportEndpoint, DefaultFollowsTheEnvironment) {
  const std::string uid = std::to_string(geteuid());
  const struct {
    const char* name;
    const char* endpoint_variable;
    const char* runtime_dir;
    std::string expected;
  } cases[] = {
      {"variable wins", "/x/e.sock", "/run/user/1", "/x/e.sock"},
      {"runtime directory", "", "/run/user/1", "/run/user/1/gaze-engine/engine.sock"},
      {"fallback under /tmp", "", "", "/tmp/gaze-engine-" + uid + "/engine.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment endpoint(transport::kEndpointVariable, c.endpoint_variable);
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", c.runtime_dir);
    EXPECT_EQ(transport::DefaultEndpoint(), c.expected);
  }
}

TEST(TransportProgram, FoundOnPathOnlyWhenExecutable) {
  testing_support::TempDirectory temp{"gztransport"};
  const std::string runnable = temp.path() + "/bin";
  const std::string plain = temp.path() + "/data";
  ASSERT_EQ(mkdir(runnable.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
  std::ofstream(runnable + "/gz-test-program") << "#!/bin/sh\n";
  std::ofstream(plain + "/gz-test-program") << "#!/bin/sh\n";
  ASSERT_EQ(chmod((runnable + "/gz-test-program").c_str(), 0755), 0);
  ASSERT_EQ(chmod((plain + "/gz-test-program").c_str(), 0644), 0);
  const struct {
    const char* name;
    std::string path;
    bool expected;
  } cases[] = {
      {"executable on PATH", plain + ":" + runnable, true},
      {"not executable", plain, false},
      {"empty PATH", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment path("PATH", c.path);
    // Running as root makes access(X_OK) true for any file with an x bit,
    // and the data file has none, so the answer is the same for every user.
    EXPECT_EQ(transport::ProgramInstalled("gz-test-program"), c.expected);
  }
  EXPECT_FALSE(transport::ProgramInstalled("../bin/gz-test-program"));
}

}  // namespace
