// Whom the POSIX link lets the library reach. Another local user can create
// the endpoint's directory before the engine does (the fallback under /tmp is
// a name anyone can take) or listen where the library looks; the library must
// then stay unconnected, as if no engine ran, and still reach its own user's
// engine, or root's.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gazeengine/transport.h"
#include "support/other_user.h"
#include "support/temp_directory.h"

namespace transport = gazeengine::transport;
using testing_support::kOtherUser;
using testing_support::kThirdUser;
using testing_support::ListenerAs;

namespace {

constexpr uid_t kRoot = 0;

struct TrustCase {
  const char* name;
  uid_t directory_owner;
  mode_t directory_mode;
  bool through_symlink;  // the endpoint names a link to that directory
  uid_t listener;
  uid_t client;
  bool connects;
};

const TrustCase kCases[] = {
    {"our private directory, our engine", kRoot, 0700, false, kRoot, kRoot, true},
    {"another user's directory open to all", kOtherUser, 0777, false, kRoot, kRoot, false},
    {"our directory open to all", kRoot, 0777, false, kRoot, kRoot, false},
    {"our directory open to the group", kRoot, 0750, false, kRoot, kRoot, false},
    {"a symbolic link to our private directory", kRoot, 0700, true, kRoot, kRoot, false},
    {"a symbolic link to another user's directory", kOtherUser, 0700, true, kRoot, kRoot, false},
    {"our private directory, another user's listener", kRoot, 0700, false, kOtherUser, kRoot,
     false},
    {"a user's own engine", kOtherUser, 0700, false, kOtherUser, kOtherUser, true},
    {"a user reaching root's engine", kOtherUser, 0700, false, kRoot, kOtherUser, true},
    {"a user reaching a third user's listener", kOtherUser, 0700, false, kThirdUser, kOtherUser,
     false},
};

TEST(EndpointTrust, ConnectsOnlyToTheUsersOwnEngineInTheUsersOwnDirectory) {
  if (!testing_support::RunningAsRoot()) GTEST_SKIP() << "needs root to act as other users";
  testing_support::TempDirectory temp{"gztrust"};
  // The other users must be able to pass through to their own directories.
  ASSERT_EQ(chmod(temp.path().c_str(), 0711), 0);
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string place = temp.path() + "/" + std::to_string(index++);
    const std::string directory = place + "-directory";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    ASSERT_EQ(chown(directory.c_str(), c.directory_owner, c.directory_owner), 0);
    ASSERT_EQ(chmod(directory.c_str(), c.directory_mode), 0);
    std::string reached = directory;
    if (c.through_symlink) {
      reached = place + "-link";
      ASSERT_EQ(symlink(directory.c_str(), reached.c_str()), 0);
    }
    const std::string endpoint = reached + "/engine.sock";
    ListenerAs listener(endpoint, c.listener);
    ASSERT_TRUE(listener.ready());

    const int status = testing_support::RunAs(c.client, [&] {
      const transport::Handle handle = transport::Connect(endpoint, 2000);
      return handle == transport::kInvalidHandle ? 1 : 0;
    });
    ASSERT_TRUE(status == 0 || status == 1) << "the client did not run: " << status;
    EXPECT_EQ(status == 0, c.connects);
  }
}

}  // namespace
