// gaze-engine from the outside: the real program on a private endpoint,
// driven by a script on its standard input, spoken to with the real wire and
// transport the way the client library speaks to it.

#include <gazeengine/transport.h>
#include <gazeengine/wire.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/patience.h"
#include "support/process.h"
#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;
namespace transport = gazeengine::transport;
namespace wire = gazeengine::wire;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The result codes are spelled out as numbers, so a change to what the engine puts on the wire
// fails these tests.
constexpr std::int32_t kOk = 2;
constexpr std::int32_t kNotFound = 7;
using testing_support::kPatience;

// Binary mode keeps each newline as one byte. The stream is a temporary that closes at the end of
// the statement, so the text is in the file before an engine is started on it.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// One gaze-engine process, its script lines written to standard input.
class EngineProcess {
 public:
  // `before`: a launcher and its arguments, as prlimit's.
  explicit EngineProcess(std::vector<std::string> args, std::vector<std::string> before = {})
      : process_(Options(std::move(args), std::move(before))) {}

  void Write(const std::string& lines) { process_.Write(lines); }
  void CloseStdin() { process_.CloseInput(); }
  void Signal(int signal) { process_.Signal(signal); }
  // Empty if the process has not ended within kPatience. An empty optional equals no number, so
  // comparing the result with an exit status also fails on a hang.
  std::optional<int> WaitExit() { return process_.WaitForExit(kPatience); }
  std::string Stdout() const { return process_.Output().Text(); }
  std::string Stderr() const { return process_.Errors().Text(); }
  // For text expected while the engine is still running and may not have written it yet. The
  // checks on Stderr() come after WaitExit(), when the output is finished.
  bool Logged(const std::string& text) const { return process_.Errors().WaitFor(text); }

 private:
  static testing_support::Process::Options Options(std::vector<std::string> args,
                                                   std::vector<std::string> before) {
    // The launcher is inserted second and so ends up in front: prlimit, its --fsize option, the
    // engine's path, then the engine's own arguments. prlimit replaces itself with the program it
    // starts, so Signal() and WaitExit() still concern the engine.
    args.insert(args.begin(), GAZE_ENGINE_PATH);
    args.insert(args.begin(), before.begin(), before.end());
    return {std::move(args), {}, true};
  }

  testing_support::Process process_;
};

// What one call of WireClient::Next() came to. The message means something only when the kind is
// Frame: Closed is the end of the connection, Broken is bytes the decoder rejects, TimedOut is
// nothing complete within kPatience.
struct Received {
  enum Kind { Frame, Closed, Broken, TimedOut };
  Kind kind = TimedOut;
  wire::Message message;
};

// Plays the client library's side of the wire by hand.
class WireClient {
 public:
  // Connects, retrying while the engine starts up.
  explicit WireClient(const std::string& endpoint) {
    const auto deadline = Clock::now() + kPatience;
    // Starting the process and opening its socket take time, and a connection tried too early
    // simply fails. When patience runs out the handle stays invalid and no failure is raised here,
    // so a test has to check connected().
    while (handle_ == transport::kInvalidHandle && Clock::now() < deadline) {
      handle_ = transport::Connect(endpoint, 200);
      if (handle_ == transport::kInvalidHandle) {
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  ~WireClient() { transport::Close(handle_); }
  // The destructor closes the handle, so a copy would close it a second time.
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  bool connected() const { return handle_ != transport::kInvalidHandle; }

  // Sends all the bytes, however many calls that takes. It gives up without a failure when the
  // connection breaks or time runs out: the engine may hang up in the middle of bad input, and the
  // test sees that through Next().
  void SendRaw(const std::string& bytes) {
    std::size_t done = 0;
    const auto deadline = Clock::now() + kPatience;
    while (done < bytes.size() && Clock::now() < deadline) {
      const long n = transport::Send(handle_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n == transport::kWouldBlock) {
        // Waits until there is room and then tries again. The short wait lets the loop look at its
        // deadline regularly.
        transport::PollEntry e{handle_, transport::kWritable, 0};
        transport::Poll(&e, 1, 100);
      } else {
        return;
      }
    }
  }
  void Send(const wire::Message& message) {
    std::string frame;
    // ASSERT_TRUE leaves only this function. The caller carries on and fails later, when no reply
    // comes.
    ASSERT_TRUE(wire::Encode(message, frame));
    SendRaw(frame);
  }

  // Decodes what is already buffered before it touches the socket, because one read can bring many
  // frames. Frames received before a hang-up are therefore still handed out, and Closed comes
  // after them.
  Received Next() {
    Received r;
    // One deadline for the whole call. A frame that trickles in does not start the time again with
    // each piece.
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
      // Built anew each round, since the erase and append below invalidate any view into the
      // buffer.
      const auto input = std::as_bytes(std::span(in_).subspan(used_));
      const wire::DecodeResult d = wire::Decode(input, r.message);
      if (d.status == wire::DecodeStatus::Ok) {
        used_ += d.consumed;
        r.kind = Received::Frame;
        return r;
      }
      // The rejected bytes are not consumed, so each later call reports Broken again. There is no
      // way to find the next frame after them.
      if (d.status != wire::DecodeStatus::NeedMore) {
        r.kind = Received::Broken;
        return r;
      }
      // Decoded bytes are dropped only once more input is needed. Erasing after each frame would
      // shift the rest of the buffer for every small frame in a burst, as in the 20000-point
      // stream.
      if (used_ > 0) {
        in_.erase(0, used_);
        used_ = 0;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) {
        r.kind = Received::TimedOut;
        return r;
      }
      transport::PollEntry e{handle_, transport::kReadable, 0};
      transport::Poll(&e, 1, static_cast<int>(left.count()));
      std::array<char, 64 * 1024> buffer{};
      const long n = transport::Receive(handle_, buffer.data(), buffer.size());
      // A close in the middle of a frame also counts as Closed. A read that would block matches
      // neither this test nor the next and goes round again until the deadline.
      if (n == 0 || n == transport::kFailed) {
        r.kind = Received::Closed;
        return r;
      }
      if (n > 0) {
        in_.append(buffer.data(), static_cast<std::size_t>(n));
      }
    }
  }

  // The next frame if it is a T.
  template <class T>
  std::optional<T> NextAs() {
    // Frames of another kind are a failure, not skipped. The tests lean on this: when Query()
    // succeeds, no unexpected state change or gaze point was sent ahead of its reply.
    Received r = Next();
    if (r.kind != Received::Frame) {
      ADD_FAILURE() << "expected a frame, got kind " << r.kind;
      return std::nullopt;
    }
    if (auto* m = std::get_if<T>(&r.message)) {
      return std::move(*m);
    }
    // Frame types have no printable name here, so the message gives their positions in the
    // wire::Message variant.
    ADD_FAILURE() << "expected frame alternative " << wire::Message(T{}).index() << ", got "
                  << r.message.index();
    return std::nullopt;
  }

  // Hello both ways, as the library does first.
  bool Handshake() {
    // Has to come first on a connection, as the engine hangs up on a client that asks anything
    // before its Hello. The engine's answer is read here too, so it cannot turn up as the reply to
    // a later request.
    Send(wire::Hello{wire::kWireVersion, "service test"});
    const auto hello = NextAs<wire::Hello>();
    return hello && hello->version == wire::kWireVersion;
  }

  std::optional<wire::StateReply> Query(const std::string& path) {
    // The counter goes up before use, so the ids start at 1. Commit() draws on the same counter,
    // which keeps every id on a connection distinct.
    Send(wire::GetState{++request_, path});
    auto reply = NextAs<wire::StateReply>();
    if (reply) {
      // An id that does not match is recorded, but the reply is still returned for the caller to
      // look at.
      EXPECT_EQ(reply->request_id, request_);
    }
    return reply;
  }

  // In these tests mode 0 asks for no gaze points, while modes 1 and 2 have them sent. The reply
  // must arrive before the first point, because NextAs() fails on any other frame, even when this
  // commit is what starts the stream.
  bool Commit(std::int32_t gaze_point_mode) {
    Send(wire::CommitSnapshot{++request_, "VeraReviri", {2}, gaze_point_mode});
    const auto reply = NextAs<wire::CommitReply>();
    return reply && reply->request_id == request_ && reply->result == kOk;
  }

 private:
  transport::Handle handle_ = transport::kInvalidHandle;
  std::string in_;
  // How much of in_ has been decoded already, never more than its size.
  std::size_t used_ = 0;
  std::uint32_t request_ = 0;
};

// A scripted engine on its own endpoint, its script read live from stdin.
class ScriptedEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The run directory is not made here: the engine has to create it along with the socket.
    endpoint_ = dir_.path() + "/run/engine.sock";
  }
  // The endpoint goes in front of the given options. Without arguments the engine reads its script
  // from standard input, so a test can feed it steps with Write() as it goes.
  EngineProcess& Start(std::vector<std::string> extra = {"--source", "script", "--file", "-"},
                       std::vector<std::string> before = {}) {
    extra.insert(extra.begin(), {"--endpoint", endpoint_});
    // Replaces any engine started earlier in the same test, so a reference from a previous Start()
    // is dead after the next one.
    engine_.emplace(std::move(extra), std::move(before));
    return *engine_;
  }
  // Checks with EXPECT, since ASSERT cannot be used in a function that returns a value. The
  // pointer is never null, but after a failure the client behind it may not be connected.
  std::unique_ptr<WireClient> Client() {
    auto c = std::make_unique<WireClient>(endpoint_);
    EXPECT_TRUE(c->connected());
    EXPECT_TRUE(c->Handshake());
    return c;
  }

  // Declared before engine_ and so destroyed after it: the process is gone before its directory is
  // removed.
  testing_support::TempDirectory dir_{"gaze-engine-test"};
  std::string endpoint_;
  std::optional<EngineProcess> engine_;
};

wire::StateChanged Change(std::vector<wire::StateEntry> states) {
  return wire::StateChanged{std::move(states)};
}

TEST_F(ScriptedEngine, SubscribersGetCurrentValuesThenOnlyMatchingChanges) {
  EngineProcess& engine = Start();
  auto presence = Client();
  auto status = Client();
  auto near_miss = Client();

  // Subscribing is itself answered with the current value, so this first frame must be read before
  // the test waits for a change.
  presence->Send(wire::SubscribeState{"userPresence"});
  EXPECT_EQ(presence->NextAs<wire::StateChanged>(), Change({{"userPresence", 1}}));
  status->Send(wire::SubscribeState{"status"});
  EXPECT_EQ(status->NextAs<wire::StateChanged>(), Change({{"status.gazeTracking", 1}}));
  // "user" is a prefix of "userPresence" but not at a dot: no match, so no
  // current values either; the query reply is the first frame it sees.
  near_miss->Send(wire::SubscribeState{"user"});
  ASSERT_TRUE(near_miss->Query("eyeTracking"));

  // userPresence 2 is given twice and must be reported once. The last step touches a state that
  // none of the three subscribed to, which lets it serve as a marker that the whole script has
  // run.
  engine.Write(
      "state userPresence 2\nstate userPresence 2\nstate status.gazeTracking 2\n"
      "state eyeTracking.state 3\n");
  EXPECT_EQ(presence->NextAs<wire::StateChanged>(), Change({{"userPresence", 2}}));
  EXPECT_EQ(status->NextAs<wire::StateChanged>(), Change({{"status.gazeTracking", 2}}));
  // Once the last change has shown in a query, nothing else was sent before it:
  // not the repeated value, not the states the client did not subscribe to.
  for (WireClient* c : {presence.get(), status.get(), near_miss.get()}) {
    // The engine applies the script in its own time, so the first replies may still show the
    // starting value of 5. Each query also fails on a stray StateChanged, so going round again
    // hides nothing.
    for (;;) {
      const auto reply = c->Query("eyeTracking.state");
      ASSERT_TRUE(reply);
      if (reply->states == std::vector<wire::StateEntry>{{"eyeTracking.state", 3}}) {
        break;
      }
    }
  }
}

TEST_F(ScriptedEngine, GetStateAnswersWithTheStatesAtOrBelowThePath) {
  Start();
  auto c = Client();
  // These are the states a scripted engine starts with. A path finds a state equal to it or below
  // it at a dot: "eyeTracking" finds eyeTracking.state, "eye" stops inside a word, and
  // "eyeTracking.state.more" goes below the state itself.
  const struct {
    const char* path;
    std::int32_t result;
    std::vector<wire::StateEntry> states;
  } cases[] = {
      {"eyeTracking", kOk, {{"eyeTracking.state", 5}}},
      {"eyeTracking.state", kOk, {{"eyeTracking.state", 5}}},
      {"userPresence", kOk, {{"userPresence", 1}}},
      {"status", kOk, {{"status.gazeTracking", 1}}},
      {"eye", kNotFound, {}},
      {"eyeTracking.state.more", kNotFound, {}},
      {"nothing.here", kNotFound, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    const auto reply = c->Query(k.path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, k.result);
    EXPECT_EQ(reply->states, k.states);
  }
}

TEST_F(ScriptedEngine, DropsClientsThatBreakTheProtocolAndServesTheRest) {
  Start();
  std::string garbage(16, '\x7f');  // another version in the header
  std::string other_version;
  // A well-formed frame, so nothing but the version number inside the Hello can be the reason for
  // refusal.
  ASSERT_TRUE(wire::Encode(wire::Hello{wire::kWireVersion + 1, "from the future"}, other_version));
  std::string query_first;
  ASSERT_TRUE(wire::Encode(wire::GetState{1, "userPresence"}, query_first));
  std::string hello;
  ASSERT_TRUE(wire::Encode(wire::Hello{wire::kWireVersion, "test"}, hello));
  std::string engine_only;
  // Sent after a valid Hello, which leaves the direction of the frame as the only thing wrong with
  // it.
  ASSERT_TRUE(wire::Encode(wire::StateReply{1, kOk, {}}, engine_only));

  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"bytes that are no frame", garbage},
      {"Hello of another version", other_version},
      {"a query before Hello", query_first},
      {"a frame only the engine sends", hello + engine_only},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case has a connection of its own and sends raw bytes, without Handshake(), because most
    // of them break the order that it keeps.
    WireClient c(endpoint_);
    ASSERT_TRUE(c.connected());
    c.SendRaw(k.bytes);
    // The engine speaks only after a Hello: to a newer one it answers with
    // its own version before it hangs up.
    Received r = c.Next();
    if (r.kind == Received::Frame && std::holds_alternative<wire::Hello>(r.message)) r = c.Next();
    EXPECT_EQ(r.kind, Received::Closed);
  }
  // Four dropped clients later, an ordinary one must still be served.
  auto good = Client();
  const auto reply = good->Query("userPresence");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, kOk);
}

TEST_F(ScriptedEngine, WaitCommitHoldsTheStreamUntilGazePointsAreAsked) {
  // The arguments of stream are rate, count and an optional fixed position: 200 points at 1000 a
  // second, all at 10.5, -20. The whole stream lasts about 0.2 seconds.
  WriteFile(dir_.path() + "/stream.txt",
            "# the points must not start before someone wants them\n"
            "wait commit\n"
            "stream 1000 200 10.5 -20\n");
  Start({"--source", "script", "--file", dir_.path() + "/stream.txt"});
  auto states_only = Client();
  // A commit that asks for no points must not end the wait. The query after it shows that this
  // client has been sent no points so far.
  ASSERT_TRUE(states_only->Commit(0));
  ASSERT_TRUE(states_only->Query("userPresence"));
  // Time for a wait that wrongly let go to show itself: the first points
  // would be gone before the gaze client commits. A sound engine passes
  // however long this takes.
  std::this_thread::sleep_for(50ms);
  auto gaze = Client();
  ASSERT_TRUE(gaze->Commit(2));

  double last_time = 0;
  // Numbers must run from 1 to 200 without a gap, so a lost, repeated or reordered point fails at
  // once.
  for (std::uint64_t expected = 1; expected <= 200; ++expected) {
    const auto p = gaze->NextAs<wire::GazePoint>();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sequence, expected);
    EXPECT_EQ(p->x, 10.5);
    EXPECT_EQ(p->y, -20);
    // Equal times are allowed; only going back is wrong.
    EXPECT_GE(p->timestamp_ms, last_time);
    last_time = p->timestamp_ms;
  }
  // The stream is over; a client that asked for no points got none before
  // its query reply.
  const auto reply = states_only->Query("userPresence");
  ASSERT_TRUE(reply);
}

TEST_F(ScriptedEngine, WaitClientsHoldsTheScriptUntilEnoughClientsShakeHands) {
  EngineProcess& engine = Start();
  auto first = Client();
  first->Send(wire::SubscribeState{"userPresence"});
  EXPECT_EQ(first->NextAs<wire::StateChanged>(), Change({{"userPresence", 1}}));
  // One client is connected, so the script must stop at the wait and leave the state line after it
  // unread.
  engine.Write("wait clients 2\nstate userPresence 2\n");
  auto reply = first->Query("userPresence");
  ASSERT_TRUE(reply);
  // The outer parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(reply->states, (std::vector<wire::StateEntry>{{"userPresence", 1}}));

  // Shaking hands is all this client does. It neither subscribes nor commits, so the count of
  // clients alone must release the script.
  auto second = Client();
  EXPECT_EQ(first->NextAs<wire::StateChanged>(), Change({{"userPresence", 2}}));
}

TEST_F(ScriptedEngine, SlowClientLosesGazePointsWithoutHoldingUpTheOthers) {
  // Two seconds of stream at 10000 points a second. It has to be more than the engine and the
  // socket will hold for a client that does not read, or nothing would be dropped and the check on
  // the summary would fail.
  constexpr int kPoints = 20000;
  EngineProcess& engine = Start();
  auto fast = Client();
  auto stalled = Client();
  ASSERT_TRUE(fast->Commit(2));
  ASSERT_TRUE(stalled->Commit(2));  // and from here on it reads nothing

  engine.Write("stream 10000 " + std::to_string(kPoints) + "\n");
  for (int i = 0; i < kPoints; ++i) {
    const auto p = fast->NextAs<wire::GazePoint>();
    ASSERT_TRUE(p) << "point " << i;
    // Stops at the first gap, so one lost point does not bring thousands of failures after it.
    ASSERT_EQ(p->sequence, static_cast<std::uint64_t>(i + 1));
    // Without a position in the script the points walk over the screen and wrap: the one with i =
    // 1920 has x = 0 and y = 1920 - 1080 = 840. Each point can thus be checked against its number.
    ASSERT_EQ(p->x, static_cast<double>(i % 1920));
    ASSERT_EQ(p->y, static_cast<double>(i % 1080));
  }
  // Replies still reach the fast client behind the stream.
  ASSERT_TRUE(fast->Query("userPresence"));

  // The engine writes its summary when it ends, so it is stopped and waited for before standard
  // error is read.
  engine.Signal(SIGTERM);
  EXPECT_EQ(engine.WaitExit(), 0);
  const std::string summary = engine.Stderr();
  EXPECT_NE(summary.find("points produced 20000,"), std::string::npos) << summary;
  // The comma matters: without it the search would also hit any text where a longer number follows
  // the 0. The next check makes sure the count is there at all, since a summary without it would
  // pass this one.
  EXPECT_EQ(summary.find("points dropped 0,"), std::string::npos) << summary;
  EXPECT_NE(summary.find("points dropped "), std::string::npos) << summary;
  // The stalled client loses points but must not be disconnected for it.
  EXPECT_NE(summary.find("slow clients cut off 0"), std::string::npos) << summary;
}

TEST_F(ScriptedEngine, MalformedAndDisconnectStepsReachEveryClient) {
  EngineProcess& engine = Start();
  {
    auto a = Client();
    auto b = Client();
    engine.Write("malformed\n");
    // The engine sends bytes that the decoder rejects on purpose, and both clients connected at
    // that moment must get them.
    EXPECT_EQ(a->Next().kind, Received::Broken);
    EXPECT_EQ(b->Next().kind, Received::Broken);
  }
  auto a = Client();
  auto b = Client();
  // This time the connections end without bad bytes first, so the kind must be Closed and not
  // Broken.
  engine.Write("wait clients 2\ndisconnect\n");
  EXPECT_EQ(a->Next().kind, Received::Closed);
  EXPECT_EQ(b->Next().kind, Received::Closed);
  // And it takes the next connection as if nothing happened.
  auto again = Client();
  ASSERT_TRUE(again->Query("userPresence"));
}

TEST_F(ScriptedEngine, ReplaysARecordingOnceAClientAsksForGazePoints) {
  const fs::path csv = dir_.path() + "/run1.csv";
  // Comment lines, the empty line and the blanks around 101.25 must all be tolerated. A row with a
  // state path in the x column sets that state to the value in the y column instead of giving a
  // point.
  WriteFile(csv,
            "# recorded on the test bench\n"
            "time_ms,x,y\n"
            "0,userPresence,2\n"
            "0,100,200\n"
            "\n"
            "5.5, 101.25 ,-3\n"
            "10,status.gazeTracking,2\n");
  Start({"--source", "replay", "--file", csv.string()});
  auto c = Client();
  // Both subscriptions come before the commit, because the commit starts the replay. Later ones
  // could miss the starting values that are checked here.
  c->Send(wire::SubscribeState{"userPresence"});
  c->Send(wire::SubscribeState{"status.gazeTracking"});
  EXPECT_EQ(c->NextAs<wire::StateChanged>(), Change({{"userPresence", 1}}));
  EXPECT_EQ(c->NextAs<wire::StateChanged>(), Change({{"status.gazeTracking", 1}}));
  ASSERT_TRUE(c->Commit(2));

  EXPECT_EQ(c->NextAs<wire::StateChanged>(), Change({{"userPresence", 2}}));
  auto p = c->NextAs<wire::GazePoint>();
  ASSERT_TRUE(p);
  // The sequence counts points only: the state row ahead of this one does not take a number.
  EXPECT_EQ(std::make_tuple(p->sequence, p->x, p->y),
            std::make_tuple(std::uint64_t{1}, 100.0, 200.0));
  p = c->NextAs<wire::GazePoint>();
  ASSERT_TRUE(p);
  EXPECT_EQ(std::make_tuple(p->sequence, p->x, p->y),
            std::make_tuple(std::uint64_t{2}, 101.25, -3.0));
  // The state change written last must also arrive last, after both points: rows are played in the
  // order of the file.
  EXPECT_EQ(c->NextAs<wire::StateChanged>(), Change({{"status.gazeTracking", 2}}));
}

// The bench source's send times past the file size limit: the write fails
// and is said, and the engine serves on (SIGXFSZ would end it, and its relay
// would lose it).
TEST_F(ScriptedEngine, SendTimesPastTheFileSizeLimitAreReportedAndTheEngineServesOn) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit (util-linux)";
  const std::string times = dir_.path() + "/times.bin";
  // The limit of 1000 bytes is less than the send times of 200 points take up, so writing them out
  // must fail.
  EngineProcess& engine = Start({"--source", "bench", "--count", "200", "--flood", "--file", times},
                                {"/usr/bin/prlimit", "--fsize=1000"});
  auto c = Client();
  ASSERT_TRUE(c->Commit(1));
  for (int points = 0; points < 200;) {
    // Read with Next() and not NextAs(), so frames of other kinds are passed over and only points
    // are counted. If the engine died at the limit, the kind would be Closed and its standard
    // error is printed.
    const Received r = c->Next();
    ASSERT_EQ(r.kind, Received::Frame) << engine.Stderr();
    if (std::holds_alternative<wire::GazePoint>(r.message)) ++points;
  }
  // The engine is still running here, so this waits for the line. The ending is the system's text
  // for EFBIG, the error a write gives past the limit once SIGXFSZ does not end the process.
  EXPECT_TRUE(engine.Logged("cannot write the send times to " + times + ": File too large"))
      << engine.Stderr();
  auto after = Client();
  EXPECT_TRUE(after->Query("userPresence"));
  engine.Signal(SIGTERM);
  EXPECT_EQ(engine.WaitExit(), 0) << engine.Stderr();
}

struct BadInput {
  const char* name;
  std::string text;
  const char* error;  // what stderr must hold, after "FILE:"
};

class BadInputFile : public ScriptedEngine {
 protected:
  // Runs an engine on a file with one fault and expects exit status 2, with a message made of the
  // path, the line number and the reason, such as "input.txt:3: unknown step 'jump'". The reason
  // is matched as a part, so a case may give only its beginning.
  void ExpectRefused(const char* source, const BadInput& k) {
    SCOPED_TRACE(k.name);
    const fs::path file = dir_.path() + "/input.txt";
    WriteFile(file, k.text);
    EngineProcess& engine = Start({"--source", source, "--file", file.string()});
    // Standard error is complete only once the process has ended, so the wait comes before the
    // search.
    EXPECT_EQ(engine.WaitExit(), 2);
    const std::string err = engine.Stderr();
    EXPECT_NE(err.find(file.string() + ":" + k.error), std::string::npos) << err;
    // A refused file must leave no socket behind that a client could try.
    EXPECT_FALSE(fs::exists(endpoint_));
  }
};

TEST_F(BadInputFile, ScriptErrorsNameTheLine) {
  const BadInput cases[] = {
      {"unknown step", "# fine\nstate userPresence 1\njump 3\n", "3: unknown step 'jump'"},
      {"value not a number", "state userPresence yes\n", "1: expected a whole number"},
      {"bad path", "state user..presence 1\n", "1: expected a state path"},
      {"gaze lacks y", "\ngaze 10\n", "2: expected 'gaze X Y'"},
      {"gaze not finite", "gaze nan 3\n", "1: expected a number for X"},
      {"stream rate zero", "stream 0 10\n", "1: expected a whole number from 1"},
      {"stream with x only", "stream 60 10 5\n", "1: expected 'stream RATE_HZ COUNT [X Y]'"},
      {"negative sleep", "sleep -5\n", "1: expected a whole number from 0"},
      {"wait for what", "wait forever\n", "1: expected 'wait commit' or 'wait clients N'"},
      {"stop with a word", "stop now\n", "1: 'stop' takes nothing after it"},
  };
  for (const auto& k : cases) {
    ExpectRefused("script", k);
  }
}

TEST_F(BadInputFile, RecordingErrorsNameTheLine) {
  // Three headers are understood: time_ms,x,y, then the one with five columns, and the older
  // receive_time_ms,line. Faults in the x column are told apart: "left" is neither number nor
  // path, "12o" is a spoiled number, and "nan" is a number but not finite. Times end at a year of
  // 365 days, 31536000000 ms, so half a millisecond more is refused. The overlong line has 70004
  // bytes against a bound of 65536.
  const BadInput cases[] = {
      {"no header", "0,1,2\n", "1: expected the header time_ms,x,y"},
      {"empty file", "", "1: expected the header time_ms,x,y"},
      {"x not a number", "time_ms,x,y\n0,1,2\n16,12o,3\n", "3: expected a number in column x"},
      {"y missing", "time_ms,x,y\n# c\n0,1,\n", "3: expected a number in column y"},
      {"too few columns", "time_ms,x,y\n0,1\n", "2: expected 3 columns"},
      {"time goes back", "time_ms,x,y\n10,1,2\n5,1,2\n", "3: time_ms goes back"},
      {"time not a number", "time_ms,x,y\nsoon,1,2\n", "2: expected a number of milliseconds"},
      {"state value", "time_ms,x,y\n0,userPresence,1.5\n",
       "2: expected a whole number from 1 to 3 in column y"},
      {"state value out of range", "time_ms,x,y\n0,status.gazeTracking,99\n",
       "2: expected a whole number from 1 to 2 in column y (the value of status.gazeTracking)"},
      {"unknown state path", "time_ms,x,y\n0,userPresense,2\n",
       "2: expected a number or a state path"},
      {"x nan", "time_ms,x,y\n0,nan,5\n", "2: expected a finite number in column x"},
      {"x -inf", "time_ms,x,y\n0,-inf,5\n", "2: expected a finite number in column x"},
      {"y Infinity", "time_ms,x,y\n0,5,Infinity\n", "2: expected a finite number in column y"},
      {"x a word", "time_ms,x,y\n0,left,5\n", "2: expected a number or a state path"},
      {"time past a year", "time_ms,x,y\n1e19,1,2\n", "2: expected a number of milliseconds"},
      {"time just past a year", "time_ms,x,y\n31536000000.5,1,2\n",
       "2: expected a number of milliseconds"},
      {"line too long", ("time_ms,x,y\n0,1," + std::string(70000, '2') + "\n"),
       "2: the line is longer than 65536 bytes"},
      {"recording: unknown kind", "receive_time_ms,kind,x,y,line\n1.5,blink,,,UP\n",
       "2: expected a kind (presence, gaze_tracking, gaze_point or other)"},
      {"recording: presence that is not", "receive_time_ms,kind,x,y,line\n1.5,presence,,,GT\n",
       "2: expected UP or UN in column line"},
      {"recording: point without y", "receive_time_ms,kind,x,y,line\n1.5,gaze_point,3,,GP 3\n",
       "2: expected a number in column y"},
      {"recording: point nan", "receive_time_ms,kind,x,y,line\n1.5,gaze_point,nan,1,GP nan 1\n",
       "2: expected a finite number in column x"},
      {"recording: too few columns", "receive_time_ms,kind,x,y,line\n1.5,presence,UP\n",
       "2: expected 5 columns"},
      {"recording: time goes back",
       "receive_time_ms,kind,x,y,line\n2,other,,,hi\n1,presence,,,UP\n",
       "3: receive_time_ms goes back in time"},
      {"older recording: bad time", "receive_time_ms,line\n-1,UP\n",
       "2: expected a number of milliseconds"},
  };
  for (const auto& k : cases) {
    ExpectRefused("replay", k);
  }
}

// A line that never ends (here a pipe that a writer keeps filling) is refused
// once it passes the bound, not read until memory runs out.
TEST_F(ScriptedEngine, AnEndlessRecordingLineIsRefusedWithoutReadingItWhole) {
  const std::string fifo = dir_.path() + "/endless.csv";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // By default a write to a pipe without a reader would end the test program. With the signal
  // ignored, the write returns an error instead, and that is how the writer learns that it can
  // stop.
  std::signal(SIGPIPE, SIG_IGN);  // the engine closes its end while we write
  // Opening a pipe for writing blocks until someone opens it for reading, so this needs a thread
  // of its own beside the engine.
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string head = "time_ms,x,y\n0,1,";
    bool open_end = write(fd, head.data(), head.size()) > 0;
    // No newline is ever written. With the four bytes "0,1," before it, the first chunk already
    // takes the line to 65540 bytes, past the bound of 65536.
    const std::string chunk(65536, '2');
    while (open_end) open_end = write(fd, chunk.data(), chunk.size()) > 0;
    close(fd);
  });
  EngineProcess& engine = Start({"--source", "replay", "--file", fifo});
  // Kept for the check after the join. When the engine ends, its side of the pipe closes, the
  // writer's next write fails and the thread can finish.
  const std::optional<int> status = engine.WaitExit();
  // An engine still reading is ended, so the writer's next write fails; one
  // that ended before it opened the pipe is stood in for, so the writer's
  // open returns.
  if (!status) engine.Signal(SIGKILL);
  // With O_NONBLOCK this open returns at once, whether or not a writer is there. Closing it again
  // leaves the writer without a reader, so a writer that was only now let in fails on its next
  // write.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (reader >= 0) close(reader);
  // Must happen on every path once the thread is running: destroying a std::thread that has not
  // been joined ends the whole program.
  writer.join();
  EXPECT_EQ(status, 2);
  EXPECT_NE(engine.Stderr().find(fifo + ":2: the line is longer than 65536 bytes"),
            std::string::npos)
      << engine.Stderr();
}

TEST_F(ScriptedEngine, BadLiveScriptLineEndsTheEngineWithItsNumber) {
  EngineProcess& engine = Start();
  // The faulty line comes after good ones that are carried out as they arrive. The number still
  // counts from the start of the input, comment included, and the name given is stdin because
  // there is no file.
  engine.Write("# live\nstate userPresence 2\nwarp 9\n");
  EXPECT_EQ(engine.WaitExit(), 2);
  EXPECT_NE(engine.Stderr().find("stdin:3: unknown step 'warp'"), std::string::npos)
      << engine.Stderr();
}

TEST_F(ScriptedEngine, StopsCleanlyOnSignalsStopAndEndOfInput) {
  // Four ways to end an engine that must all look alike from outside: status 0, the socket file
  // gone, and a summary. A null tail stands for closing standard input without a last step.
  const struct {
    const char* name;
    int signal;        // 0: by script
    const char* tail;  // what the script says last
  } cases[] = {
      {"SIGTERM", SIGTERM, ""},
      {"SIGINT", SIGINT, ""},
      {"stop step", 0, "stop\n"},
      {"end of input", 0, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EngineProcess& engine = Start();
    {
      // The client is gone before the engine is told to stop, yet the summary must still count it.
      // Seeing the socket here gives meaning to the later check that it has been removed.
      auto c = Client();
      ASSERT_TRUE(c->Query("userPresence"));
      ASSERT_TRUE(fs::exists(endpoint_));
    }
    if (k.signal != 0) {
      engine.Signal(k.signal);
    } else if (k.tail != nullptr) {
      engine.Write(k.tail);
    } else {
      engine.CloseStdin();
    }
    EXPECT_EQ(engine.WaitExit(), 0);
    EXPECT_FALSE(fs::exists(endpoint_));
    EXPECT_NE(engine.Stderr().find("clients served 1,"), std::string::npos) << engine.Stderr();
  }
}

TEST_F(ScriptedEngine, StaleSocketFileDoesNotStopANewEngine) {
  // The engine normally makes this directory itself, but bind needs it to exist before any engine
  // has run.
  fs::create_directory(dir_.path() + "/run");
  fs::permissions(dir_.path() + "/run", fs::perms::owner_all);
  // A socket file that nothing listens on any more, as a crashed engine leaves.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds. The structure was zeroed, so the path stays
  // terminated.
  endpoint_.copy(address.sun_path, sizeof address.sun_path - 1);
  // bind creates the socket file, and closing the descriptor does not remove it. As listen was
  // never called, a connection to it is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  ASSERT_TRUE(fs::is_socket(endpoint_));

  Start();
  auto c = Client();
  ASSERT_TRUE(c->Query("userPresence"));
}

TEST_F(ScriptedEngine, SecondEngineOnTheSameEndpointRefusesToStart) {
  Start();
  auto c = Client();
  {
    // Started directly and not through Start(), which would destroy the first engine in order to
    // replace it.
    EngineProcess second({"--endpoint", endpoint_, "--source", "script", "--file", "-"});
    // Status 1, where bad options and bad input give 2, so a caller can tell an endpoint in use
    // from a mistake on the command line.
    EXPECT_EQ(second.WaitExit(), 1);
    EXPECT_NE(second.Stderr().find("another engine"), std::string::npos) << second.Stderr();
  }
  // The first one did not notice.
  ASSERT_TRUE(c->Query("userPresence"));
}

TEST_F(ScriptedEngine, SyntheticSourceIsReproducibleWithASeed) {
  // Two engines with one seed give the same points, sequence number for
  // sequence number, whenever each client happened to connect.
  constexpr std::uint64_t kFrom = 5000;
  // The window runs from 5000 up to but not including 5200. At 4000 points a second, number 5000
  // comes about 1.25 seconds into the stream, which leaves both clients time to connect before it.
  constexpr std::uint64_t kTo = 5200;
  std::vector<std::map<std::uint64_t, std::pair<double, double>>> runs;
  // The order of these vectors matters at the end of the test: locals are destroyed in reverse, so
  // the clients close first, then the engines end, then the directories go.
  std::vector<std::unique_ptr<testing_support::TempDirectory>> dirs;
  std::vector<std::unique_ptr<EngineProcess>> engines;
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int run = 0; run < 2; ++run) {
    dirs.push_back(std::make_unique<testing_support::TempDirectory>("gaze-engine-test"));
    const std::string endpoint = dirs.back()->path() + "/run/e.sock";
    // No --source is given: the synthetic source is the default. Each engine has a directory of
    // its own, as two cannot share an endpoint.
    engines.push_back(std::make_unique<EngineProcess>(
        std::vector<std::string>{"--endpoint", endpoint, "--rate", "4000", "--seed", "7"}));
    clients.push_back(std::make_unique<WireClient>(endpoint));
    ASSERT_TRUE(clients.back()->Handshake());
    ASSERT_TRUE(clients.back()->Commit(2));
  }
  // Both read at once: a client left unread would lose points to the
  // engine's slow-client rule.
  runs.resize(clients.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs. An ASSERT
    // inside leaves only the thread's function, and the missing points then show in the size check
    // below.
    readers.emplace_back([&, i] {
      WireClient& c = *clients[i];
      auto p = c.NextAs<wire::GazePoint>();
      ASSERT_TRUE(p);
      ASSERT_LT(p->sequence, kFrom) << "the client connected too late to compare";
      while (p->sequence < kTo) {
        if (p->sequence >= kFrom) {
          // The bounds are a 1920 by 1080 screen with a margin of 50 pixels on each side, since
          // points may lie a little outside it.
          EXPECT_GT(p->x, -50);
          EXPECT_LT(p->x, 1970);
          EXPECT_GT(p->y, -50);
          EXPECT_LT(p->y, 1130);
          runs[i][p->sequence] = {p->x, p->y};
        }
        p = c.NextAs<wire::GazePoint>();
        ASSERT_TRUE(p);
      }
    });
  }
  for (auto& r : readers) {
    r.join();
  }
  // Two runs with the same gap would still be equal, so the full count of 200 is checked before
  // they are compared.
  EXPECT_EQ(runs[0].size(), kTo - kFrom);
  EXPECT_EQ(runs[0], runs[1]);
}

TEST(CommandLine, HelpVersionAndBadOptions) {
  // Wrong use ends with status 2 and a message on standard error, while help and version go to
  // standard output with status 0. Options that do not suit the chosen source are refused and not
  // ignored. The row with --source=script covers the form with an equals sign.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;  // in stdout
    const char* err;  // in stderr
  } cases[] = {
      {{"--help"}, 0, "GAZE_ENGINE_ENDPOINT", ""},
      {{"--version"}, 0, "gaze-engine ", ""},
      {{"--colour"}, 2, "", "unknown option '--colour'\nusage: gaze-engine"},
      {{"--source", "camera"}, 2, "", "unknown source 'camera'"},
      {{"--source", "replay"}, 2, "", "--source replay needs --file"},
      {{"--rate", "0"}, 2, "", "--rate takes a whole number"},
      {{"--rate"}, 2, "", "--rate needs a value"},
      {{"--source=script", "--file=missing.txt"}, 2, "", "cannot open missing.txt"},
      {{"--count", "5"}, 2, "", "--count and --flood go with --source bench"},
      {{"--source", "bench", "--file", "t.bin", "--count", "0"},
       2,
       "",
       "--count takes a whole number"},
      {{"--source", "bench", "--file", "t.bin", "--seed", "3"},
       2,
       "",
       "--seed goes with --source synthetic"},
      {{"--source", "replay", "--file", "r.csv", "--rate", "5"},
       2,
       "",
       "--rate goes with --source synthetic or"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.front());
    // No endpoint is given, since each of these runs has to end by itself before it would serve
    // anyone.
    EngineProcess engine(k.args);
    EXPECT_EQ(engine.WaitExit(), k.status);
    EXPECT_NE(engine.Stdout().find(k.out), std::string::npos) << engine.Stdout();
    EXPECT_NE(engine.Stderr().find(k.err), std::string::npos) << engine.Stderr();
  }
}

// What --version and --help say is built in, against what this build was
// configured with: liblsl, and the estimator that npm installed (or not).
TEST(CommandLine, VersionAndHelpMatchTheBuild) {
  const bool lsl = GAZERELAY_BUILT_WITH_LSL;
  // Only a first line that is exactly "on" means the webcam source was built. If the stamp file is
  // missing, nothing is read and the webcam counts as absent.
  std::ifstream stamp(GAZERELAY_WEBCAM_STAMP);
  std::string stamp_line;
  std::getline(stamp, stamp_line);
  const bool webcam = stamp_line == "on";

  EngineProcess version({"--version"});
  ASSERT_EQ(version.WaitExit(), 0);
  const std::string out = version.Stdout();
  SCOPED_TRACE(out);
  // The newline in the search text ties the match to the start of a line, so the word elsewhere in
  // the output does not count.
  const std::size_t sources = out.find("\nsources: ");
  ASSERT_NE(sources, std::string::npos);
  // Cuts out this one line. The search for its end begins one character on, because the match
  // itself starts with a newline. Looking only here keeps a name under "not in this build" from
  // passing as a source.
  const std::string listed = out.substr(sources, out.find('\n', sources + 1) - sources);
  EXPECT_EQ(listed.find(", lsl (liblsl 1.") != std::string::npos, lsl);
  EXPECT_EQ(listed.find(", webcam") != std::string::npos, webcam);
  EXPECT_NE(listed.find(", pupil"), std::string::npos);  // POSIX builds always have ZeroMQ
  // Without LSL the line must end right after oga-server, so the newline is part of what is looked
  // for.
  EXPECT_NE(out.find(lsl ? "\noutlets: lsl (liblsl 1." : "\noutlets: oga-server\n"),
            std::string::npos);
  // The line must appear when at least one of the two is missing, and must not appear in a full
  // build.
  EXPECT_EQ(out.find("\nnot in this build: ") != std::string::npos, !lsl || !webcam);

  EngineProcess help({"--help"});
  ASSERT_EQ(help.WaitExit(), 0);
  std::size_t marks = 0;
  // Counts the places where the text occurs. Stepping on by one after each match keeps the search
  // from finding the same place again.
  for (std::size_t at = 0; (at = help.Stdout().find("Not in this build", at)) != std::string::npos;
       ++at) {
    ++marks;
  }
  // Without LSL both the source and --lsl-outlet say so.
  EXPECT_EQ(marks, (lsl ? 0u : 2u) + (webcam ? 0u : 1u)) << help.Stdout();
}

}  // namespace
