// A state bag that names one path twice, as the relay's handlers see it: the
// fake engine sends such a notification or reply, the real library makes the
// bag, the real OnStateReceived turns it into a report line on a real socket.
// The later value of the path is the one that counts.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/state.h"
#include "gazeengine/gazeengine.h"
#include "gazeengine/transport.h"
#include "gazeengine/wire.h"
#include "support/fake_engine.h"
#include "support/patience.h"
#include "support/sockets.h"
#include "tracker/tracker.h"

namespace {

namespace wire = gazeengine::wire;
using namespace std::chrono_literals;
using States = std::vector<wire::StateEntry>;

using testing_support::kPatience;

class RepeatedPath : public testing::Test {
 protected:
  void SetUp() override {
    ReportSwitches.GazeTrackingSwitch = true;
    ReportSwitches.GazePointSwitch = false;
    ReportSwitches.PresenceSwitch = false;
    ASSERT_TRUE(testing_support::CreateSocketPair(pair_));
    ClientSocket = pair_[0];
    ASSERT_EQ(InitializeTracker(), 1);
    started_ = true;
    ASSERT_TRUE(engine_.WaitForClient(kPatience));
    // The connect handler's commit and eye-tracking query, answered with
    // nothing that makes a line.
    const auto commit = engine_.ReceiveOf<wire::CommitSnapshot>(kPatience);
    ASSERT_TRUE(commit.has_value());
    engine_.Send(wire::CommitReply{commit->request_id, GZ_OK});
    const auto query = engine_.ReceiveOf<wire::GetState>(kPatience);
    ASSERT_TRUE(query.has_value());
    engine_.Send(wire::StateReply{query->request_id, GZ_OK, {}});
  }

  void TearDown() override {
    if (started_) ShutdownTracker();
    ClientSocket = 0;
    for (const auto end : pair_) testing_support::CloseSocket(end);
  }

  // The next report line the client gets, CR LF included.
  std::string NextLine() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (pending_.find("\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      char buffer[256];
      const long n = testing_support::ReceiveReady(pair_[1], buffer, sizeof buffer);
      if (n > 0)
        pending_.append(buffer, static_cast<std::size_t>(n));
      else
        std::this_thread::sleep_for(5ms);
    }
    const auto end = pending_.find("\r\n");
    if (end == std::string::npos) return "(none) " + pending_;
    std::string line = pending_.substr(0, end + 2);
    pending_.erase(0, end + 2);
    return line;
  }

  testing_support::FakeEngine engine_;
  testing_support::ScopedEnvironment endpoint_{gazeengine::transport::kEndpointVariable,
                                               engine_.endpoint()};
  testing_support::SocketHandle pair_[2] = {testing_support::kNoSocket, testing_support::kNoSocket};
  bool started_ = false;
  std::string pending_;
};

struct RepeatCase {
  const char* name;
  States states;
  std::string line;
};

const RepeatCase kCases[] = {
    {"presence away then back", {{"userPresence", 2}, {"userPresence", 1}}, "UP\r\n"},
    {"presence back then away", {{"userPresence", 1}, {"userPresence", 2}}, "UN\r\n"},
    {"gaze lost and found around another path",
     {{"status.gazeTracking", 2}, {"userPresence", 3}, {"status.gazeTracking", 1}},
     "GT\r\n"},
};

TEST_F(RepeatedPath, NotificationReportsTheLaterValue) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(engine_.Send(wire::StateChanged{c.states}));
    EXPECT_EQ(NextLine(), c.line);
  }
}

TEST_F(RepeatedPath, ReplyReportsTheLaterValue) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The fake engine answers with the case's states whatever the path.
    ASSERT_EQ(gzGetStateAsync(TrackerContext.load(), "userPresence", OnAsyncData, nullptr), GZ_OK);
    const auto query = engine_.ReceiveOf<wire::GetState>(kPatience);
    ASSERT_TRUE(query.has_value());
    ASSERT_TRUE(engine_.Send(wire::StateReply{query->request_id, GZ_OK, c.states}));
    EXPECT_EQ(NextLine(), c.line);
  }
}

}  // namespace
