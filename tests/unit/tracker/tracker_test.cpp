// The tracker link against the real engine client library, fed by a fake
// engine frame by frame. The relay's side is the real one: InitializeTracker
// registers the handlers, report lines reach a real connected socket, and the
// console is captured where it is written.
//
// Nothing here sleeps. After the frames under test the fake engine answers a
// state query with a marker value; the library hands frames to the handlers
// in order on one thread, and a handler's send has reached the socket before
// the handler returns, so once the marker's text shows, everything before it
// has shown too, on the console and on the socket.
//
// Test output goes to standard output too, so results are compared only once
// the capture has ended; while it runs a failure's text would be captured and
// compared again.

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/state.h"
#include "support/console_capture.h"
#include "support/fake_engine.h"
#include "gazeengine/gazeengine.h"
#include "gazeengine/transport.h"
#include "gazeengine/wire.h"
#include "support/patience.h"
#include "support/relay_console.h"
#include "support/sockets.h"
#include "support/temp_directory.h"
#include "tracker/tracker.h"

namespace {

namespace wire = gazeengine::wire;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using States = std::vector<wire::StateEntry>;

using testing_support::kPatience;

using relay_console::kConnected;
using relay_console::kDisconnected;
using relay_console::kGazeUnreadable;
using relay_console::kNotRunning;
using relay_console::kTracking;
constexpr std::string_view kUnclean = relay_console::kShutdownUnclean;
constexpr std::string_view kTrace = relay_console::kStateTrace;
// The one text here that is not ASCII, as this platform's console gets it.
const std::string kTrying =
    testing_support::ConsoleText(relay_console::kTrying, "Tentando conex\xE3o com Gaze Engine\n");

std::string NotTracking(int code) { return relay_console::NotTracking(std::to_string(code)); }

// No row uses this device state, so its text marks the end of a test's output.
constexpr std::int32_t kMarkerCode = -4242;

std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text += part;
  return text;
}

// PATH holding only a fresh directory, with the engine's program in it or not,
// so the availability check finds exactly what the test wants.
class EnginePath {
 public:
  explicit EnginePath(bool installed) {
    if (installed) {
      EXPECT_TRUE(testing_support::PlaceEngineProgram(directory_.path()));
    }
  }

 private:
  testing_support::TempDirectory directory_{"gaze-path"};
  testing_support::ScopedEnvironment path_{"PATH", directory_.path()};
};

// The console and the client's bytes since the last look.
struct Shown {
  std::string console;
  std::string bytes;
};

class TrackerLink : public testing::Test {
 protected:
  void SetUp() override {
    ReportSwitches.GazeTrackingSwitch = false;
    ReportSwitches.GazePointSwitch = false;
    ReportSwitches.PresenceSwitch = false;
    ASSERT_TRUE(testing_support::CreateSocketPair(client_pair_));
    ClientSocket = client_pair_[0];
  }

  // Every test ends with the relay's own shutdown, which reports failure
  // while any handle the handlers obtained is still alive.
  void TearDown() override {
    if (started_) {
      if (!console_) console_.emplace();
      ShutdownTracker();
      EndCapture();
      EXPECT_EQ(console_text_.find(kUnclean), std::string::npos) << console_text_;
      EXPECT_EQ(TrackerContext.load(), nullptr);
      EXPECT_EQ(GlobalSnapshot.load(), nullptr);
    }
    ClientSocket = 0;
    for (const testing_support::SocketHandle end : client_pair_) testing_support::CloseSocket(end);
  }

  // Starts the tracker link as the relay does and lets it connect.
  void Start() {
    ASSERT_EQ(InitializeTracker(), 1);
    started_ = true;
    ASSERT_TRUE(engine_.WaitForClient(kPatience));
  }

  // Checks the commit and the eye-tracking query that follow every connect,
  // lets the commit succeed and answers the query with `reply`.
  void AnswerConnect(const States& reply) {
    const auto commit = engine_.ReceiveOf<wire::CommitSnapshot>(kPatience);
    ASSERT_TRUE(commit.has_value());
    EXPECT_EQ(commit->interactor_id, "VeraReviri");
    std::vector<std::int32_t> behaviors = commit->behaviors;
    std::sort(behaviors.begin(), behaviors.end());
    EXPECT_EQ(behaviors,
              (std::vector<std::int32_t>{GZ_BEHAVIOR_GAZE_POINT_DATA, GZ_BEHAVIOR_GAZE_AWARE}));
    EXPECT_EQ(commit->gaze_point_mode, GZ_GAZE_POINT_DATA_LIGHTLY_FILTERED);
    engine_.Send(wire::CommitReply{commit->request_id, GZ_OK});
    AnswerQuery(reply);
  }

  void AnswerQuery(const States& reply) {
    const auto query = engine_.ReceiveOf<wire::GetState>(kPatience);
    ASSERT_TRUE(query.has_value());
    EXPECT_EQ(query->path, "eyeTracking");
    engine_.Send(wire::StateReply{query->request_id, GZ_OK, reply});
  }

  // Asks for the eye-tracking state the way the connect handler does, with
  // OnAsyncData as the completion; the fake engine answers with `bag`.
  void DeliverByQuery(const States& bag) {
    ASSERT_EQ(gzGetStateAsync(TrackerContext.load(), "eyeTracking", OnAsyncData, nullptr), GZ_OK);
    AnswerQuery(bag);
  }

  // What the frames sent so far produced.
  Shown Settle() {
    DeliverByQuery({{"eyeTracking.state", kMarkerCode}});
    const std::string marker = Concat({kTrace, NotTracking(kMarkerCode)});
    EXPECT_TRUE(WaitForConsole(marker)) << "the marker never showed";
    Shown shown;
    const std::size_t at = console_text_.find(marker);
    shown.console = console_text_.substr(0, at);
    console_text_.erase(0, at == std::string::npos ? at : at + marker.size());
    char buffer[1024];
    for (long n; (n = testing_support::ReceiveReady(client_pair_[1], buffer, sizeof buffer)) > 0;) {
      shown.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return shown;
  }

  bool WaitForConsole(std::string_view text) {
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
      console_text_ += console_->Take();
      if (console_text_.find(text) != std::string::npos) return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  testing_support::FakeEngine engine_;
  testing_support::ScopedEnvironment endpoint_{gazeengine::transport::kEndpointVariable,
                                               engine_.endpoint()};
  // Stops capturing; what was captured stays in console_text_.
  void EndCapture() {
    if (!console_) return;
    console_text_ += console_->Take();
    console_.reset();
  }

  std::optional<testing_support::ConsoleCapture> console_{std::in_place};
  testing_support::SocketHandle client_pair_[2] = {testing_support::kNoSocket,
                                                   testing_support::kNoSocket};
  bool started_ = false;
  std::string console_text_;
};

TEST_F(TrackerLink, ConnectNarratesCommitsAndReportsTheDeviceState) {
  Start();
  AnswerConnect({{"eyeTracking.state", 5}});
  const Shown shown = Settle();
  EndCapture();
  EXPECT_EQ(shown.console, Concat({kTrying, kConnected, kTrace, kTracking}));
  EXPECT_EQ(shown.bytes, "");
}

TEST_F(TrackerLink, ReconnectNarratesAndCommitsAgain) {
  Start();
  AnswerConnect({{"eyeTracking.state", 5}});
  (void)Settle();

  engine_.DropClient();
  ASSERT_TRUE(engine_.WaitForClient(kPatience));
  AnswerConnect({{"eyeTracking.state", 1}});
  const Shown shown = Settle();
  EndCapture();
  EXPECT_EQ(shown.console, Concat({kDisconnected, kTrying, kConnected, kTrace, NotTracking(1)}));
}

// The engine's program is installed but does not answer yet: the start says
// so, goes on, and connects once the engine comes up.
TEST_F(TrackerLink, EngineNotRunningAtStartIsNarratedAndJoinedLater) {
  const EnginePath path(/*installed=*/true);
  engine_.StopListening();

  ASSERT_EQ(InitializeTracker(), 1);
  started_ = true;
  // The link keeps trying until the engine answers.
  EXPECT_TRUE(WaitForConsole(Concat({kNotRunning, kTrying})));
  ASSERT_TRUE(engine_.Listen());
  ASSERT_TRUE(engine_.WaitForClient(kPatience));
  AnswerConnect({});
  const Shown shown = Settle();
  EndCapture();
  EXPECT_EQ(shown.console, Concat({kNotRunning, kTrying, kConnected, kTrace}));
}

// exit(-1) skips every destructor, so the test holds nothing that needs
// one: the endpoint and PATH point at directories that do not exist.
TEST(TrackerLinkDeathTest, EngineNotInstalledEndsTheProcess) {
  if (testing_support::kConsoleIsAHandle) {
    GTEST_SKIP() << "the child's console text goes to the standard output handle, which the "
                    "death test cannot watch";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing_support::ScopedEnvironment endpoint(gazeengine::transport::kEndpointVariable,
                                                    "/nonexistent-gaze-engine/engine.sock");
  const testing_support::ScopedEnvironment path("PATH", "/nonexistent-gaze-engine");
  // The text goes to standard output; the death test watches standard error.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        (void)InitializeTracker();
      },
      testing::ExitedWithCode(255), "it isn't available\\.\nPlease install the Gaze Engine");
}

struct BagCase {
  const char* name;
  States bag;
  bool gaze_tracking_switch;
  std::string console;  // after the trace line
  std::string bytes;
};

// Bags with every mix of the three paths, each delivered as the reply to the
// eye-tracking query, which the library hands over unfiltered.
TEST_F(TrackerLink, StateBagsPrintAndSendWhatTheyHold) {
  const std::string present(relay_console::kUserPresent);
  const std::string absent(relay_console::kUserNotPresent);
  const std::string tracked(relay_console::kGazeTracked);
  const std::string untracked(relay_console::kGazeNotTracked);
  const BagCase cases[] = {
      {"empty bag", {}, true, "", ""},
      {"device tracking", {{"eyeTracking.state", 5}}, false, std::string(kTracking), ""},
      {"device idle", {{"eyeTracking.state", 0}}, false, NotTracking(0), ""},
      {"device negative code", {{"eyeTracking.state", -7}}, true, NotTracking(-7), ""},
      {"present", {{"userPresence", 1}}, false, present, "UP\r\n"},
      {"presence unknown", {{"userPresence", 3}}, true, "", ""},
      {"absent", {{"userPresence", 0}}, false, absent, "UN\r\n"},
      {"absent, other value", {{"userPresence", 2}}, true, absent, "UN\r\n"},
      {"tracked, switch off", {{"status.gazeTracking", 1}}, false, "", ""},
      {"tracked", {{"status.gazeTracking", 1}}, true, tracked, "GT\r\n"},
      {"untracked", {{"status.gazeTracking", 0}}, true, untracked, "GN\r\n"},
      {"untracked, other value", {{"status.gazeTracking", 5}}, true, untracked, "GN\r\n"},
      {"all three, switch off",
       {{"eyeTracking.state", 5}, {"userPresence", 1}, {"status.gazeTracking", 1}},
       false,
       Concat({kTracking, present}),
       "UP\r\n"},
      {"all three",
       {{"eyeTracking.state", 5}, {"userPresence", 1}, {"status.gazeTracking", 1}},
       true,
       Concat({kTracking, present, tracked}),
       "UP\r\nGT\r\n"},
      {"all three, nothing good",
       {{"status.gazeTracking", 0}, {"userPresence", 3}, {"eyeTracking.state", 3}},
       true,
       Concat({NotTracking(3), untracked}),
       "GN\r\n"},
      {"presence and gaze, bag order reversed",
       {{"status.gazeTracking", 1}, {"userPresence", 0}},
       true,
       Concat({absent, tracked}),
       "UN\r\nGT\r\n"},
      {"device and gaze, switch off",
       {{"eyeTracking.state", 5}, {"status.gazeTracking", 0}},
       false,
       std::string(kTracking),
       ""},
      {"device and presence, switch on",
       {{"eyeTracking.state", 2}, {"userPresence", 1}},
       true,
       Concat({NotTracking(2), present}),
       "UP\r\n"},
      {"unrelated paths only", {{"userPresence.extra", 1}, {"eyeTracking", 5}}, true, "", ""},
  };

  Start();
  AnswerConnect({});
  (void)Settle();
  std::vector<Shown> shown;
  for (const BagCase& c : cases) {
    ReportSwitches.GazeTrackingSwitch = c.gaze_tracking_switch;
    DeliverByQuery(c.bag);
    shown.push_back(Settle());
    if (HasFailure()) break;  // the link is out of step; later rows would only wait
  }
  EndCapture();
  ASSERT_EQ(shown.size(), std::size(cases));
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(shown[i].console, Concat({kTrace, cases[i].console}));
    EXPECT_EQ(shown[i].bytes, cases[i].bytes);
  }
}

// The two notifications the relay registers for reach it on their own, and
// presence is reported whatever the switches say.
TEST_F(TrackerLink, NotificationsReachTheRegisteredHandlers) {
  Start();
  AnswerConnect({});
  (void)Settle();

  engine_.Send(wire::StateChanged{{{"userPresence", 1}}});
  engine_.Send(wire::StateChanged{{{"status.gazeTracking", 1}}});
  const Shown switch_off = Settle();

  ReportSwitches.GazeTrackingSwitch = true;
  engine_.Send(wire::StateChanged{{{"status.gazeTracking", 0}, {"userPresence", 0}}});
  const Shown switch_on = Settle();
  EndCapture();

  EXPECT_EQ(switch_off.console, Concat({kTrace, relay_console::kUserPresent, kTrace}));
  EXPECT_EQ(switch_off.bytes, "UP\r\n");
  // One call per registration, each with its own part of the change.
  EXPECT_EQ(switch_on.console,
            Concat({kTrace, "User is NOT present\n", kTrace, "User's eye-gaze is NOT tracked\n"}));
  EXPECT_EQ(switch_on.bytes, "UN\r\nGN\r\n");
}

struct GazeCase {
  const char* name;
  double x;
  double y;
  bool gaze_point_switch;
  std::string bytes;
};

// Every gaze event also passes the state road and prints the trace line.
TEST_F(TrackerLink, GazeEventsSendPointsUnderTheirSwitch) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const GazeCase cases[] = {
      {"rounded", 812.6, 403.2, true, "GP 813 403\r\n"},
      {"switch off", 812.6, 403.2, false, ""},
      {"negative", -15.2, 1090.4, true, "GP -15 1090\r\n"},
      {"just below zero", -0.3, 0.0, true, "GP -0 0\r\n"},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), 10.0, true, ""},
      {"infinite", 10.0, -kInfinity, true, ""},
      {"too long to print", 1e200, 1e200, true, ""},
  };

  Start();
  AnswerConnect({});
  (void)Settle();
  std::uint64_t sequence = 0;
  std::vector<Shown> shown;
  for (const GazeCase& c : cases) {
    ReportSwitches.GazePointSwitch = c.gaze_point_switch;
    engine_.Send(wire::GazePoint{1000.0, ++sequence, c.x, c.y});
    shown.push_back(Settle());
    if (HasFailure()) break;  // the link is out of step; later rows would only wait
  }

  // A stream of points arrives whole and in order.
  ReportSwitches.GazePointSwitch = true;
  std::string stream;
  for (int i = 0; i < 50; ++i) {
    engine_.Send(wire::GazePoint{1000.0, ++sequence, 100.0 + i, 200.0});
    stream += "GP " + std::to_string(100 + i) + " 200\r\n";
  }
  const Shown streamed = Settle();
  EndCapture();

  ASSERT_EQ(shown.size(), std::size(cases));
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(shown[i].console, kTrace);
    EXPECT_EQ(shown[i].bytes, cases[i].bytes);
  }
  EXPECT_EQ(streamed.bytes, stream);
}

// The library delivers no gaze event whose parameters cannot be read, so the
// failing read is shown with the one handle it rejects: an empty one.
TEST_F(TrackerLink, UnreadableGazePointPrintsItsTextAndSendsNothing) {
  Start();
  AnswerConnect({});
  (void)Settle();
  ReportSwitches.GazePointSwitch = true;
  OnGazePoint(nullptr);
  const Shown shown = Settle();
  EndCapture();
  EXPECT_EQ(shown.console, kGazeUnreadable);
  EXPECT_EQ(shown.bytes, "");
}

// A client that stops reading leaves a handler blocked in its send; the end
// of the run must neither wait for it for ever nor close the socket under it.
TEST(ReportLines, ClosingTheClientEndsASendBlockedOnIt) {
  testing_support::SocketHandle pair[2];
  ASSERT_TRUE(testing_support::CreateSocketPair(pair));
  ClientSocket = static_cast<platform::Socket>(pair[0]);
  // Far more than any socket buffer holds, so the send cannot finish.
  auto handler = std::async(std::launch::async, [] { SendReportLine(std::string(16 << 20, 'x')); });
  char buffer[4096];
  const auto give_up = Clock::now() + kPatience;
  while (testing_support::ReceiveReady(pair[1], buffer, sizeof buffer) <= 0 &&
         Clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }

  EXPECT_EQ(CloseClientSocket(), 0);
  EXPECT_EQ(handler.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(ClientSocket.load(), 0);
  SendReportLine("GP 1 1\r\n");  // no client now: dropped at once
  EXPECT_EQ(CloseClientSocket(), 0);
  testing_support::CloseSocket(pair[1]);
}

}  // namespace
