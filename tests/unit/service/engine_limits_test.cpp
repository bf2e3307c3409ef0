// gaze-engine's limits from the outside: the real program on a private
// endpoint, flooded with connections that never say Hello (with a low
// descriptor limit, and past its client limit), greeted in each wire version,
// and left idle under the real client library.

#include <gazeengine/gazeengine.h>
#include <gazeengine/service/engine.h>
#include <gazeengine/transport.h>
#include <gazeengine/wire.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_engine.h"
#include "support/patience.h"
#include "support/process.h"
#include "support/temp_directory.h"

namespace {

namespace transport = gazeengine::transport;
namespace wire = gazeengine::wire;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing_support::kPatience;

class Engine {
 public:
  explicit Engine(const std::string& endpoint, std::vector<std::string> before = {})
      : process_(Options(endpoint, std::move(before))) {}
  pid_t pid() const { return process_.pid(); }
  std::string Log() const { return process_.Errors().Text(); }
  bool Logged(const std::string& text) const { return process_.Errors().WaitFor(text, kPatience); }

 private:
  static testing_support::Process::Options Options(const std::string& endpoint,
                                                   std::vector<std::string> argv) {
    for (const char* arg : {GAZE_ENGINE_PATH, "--source", "script", "--file", "-", "--endpoint"})
      argv.emplace_back(arg);
    argv.push_back(endpoint);
    argv.emplace_back("--verbose");
    return {std::move(argv), {}, true};
  }
  testing_support::Process process_;
};

struct Received {
  enum Kind { Frame, Closed, Broken, TimedOut };
  Kind kind = TimedOut;
  wire::Message message;
  std::uint8_t header_version = 0;
};

// The library's side of the wire by hand.
class RawClient {
 public:
  explicit RawClient(const std::string& endpoint) {
    const auto deadline = Clock::now() + kPatience;
    while (handle_ == transport::kInvalidHandle && Clock::now() < deadline) {
      handle_ = transport::Connect(endpoint, 200);
      if (handle_ == transport::kInvalidHandle) std::this_thread::sleep_for(10ms);
    }
  }
  ~RawClient() { transport::Close(handle_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return handle_ != transport::kInvalidHandle; }

  bool Send(const wire::Message& message) {
    std::string frame;
    if (!wire::Encode(message, frame)) return false;
    // A fresh connection's buffer takes these small frames whole.
    return transport::Send(handle_, frame.data(), frame.size()) == static_cast<long>(frame.size());
  }

  Received Next(std::chrono::milliseconds timeout = kPatience) {
    Received r;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto d = wire::Decode(std::as_bytes(std::span(in_)), r.message);
      if (d.status == wire::DecodeStatus::Ok) {
        r.kind = Received::Frame;
        r.header_version = static_cast<std::uint8_t>(in_[0]);
        in_.erase(0, d.consumed);
        return r;
      }
      if (d.status != wire::DecodeStatus::NeedMore) {
        r.kind = Received::Broken;
        return r;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return r;
      transport::PollEntry e{handle_, transport::kReadable, 0};
      transport::Poll(&e, 1, static_cast<int>(left.count()));
      std::array<char, 4096> buffer{};
      const long n = transport::Receive(handle_, buffer.data(), buffer.size());
      if (n == 0 || n == transport::kFailed) {
        r.kind = Received::Closed;
        return r;
      }
      if (n > 0) in_.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }

  // Hello in `version`; true when the engine answers in the same.
  bool Handshake(std::uint8_t version = wire::kWireVersion) {
    if (!Send(wire::Hello{version, "engine limits test"})) return false;
    const Received r = Next();
    const auto* hello = std::get_if<wire::Hello>(&r.message);
    return r.kind == Received::Frame && hello != nullptr && hello->version == version;
  }

  // Whether the engine has closed the connection (without waiting).
  bool ClosedByEngine() {
    transport::PollEntry e{handle_, transport::kReadable, 0};
    if (transport::Poll(&e, 1, 0) <= 0) return false;
    char byte = 0;
    const long n = transport::Receive(handle_, &byte, 1);
    return n == 0 || n == transport::kFailed;
  }

 private:
  transport::Handle handle_ = transport::kInvalidHandle;
  std::string in_;
};

// User and system time the process has used, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);  // one line; the name in parentheses may hold spaces
  if (text.rfind(')') == std::string::npos) return -1;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> field;
  for (std::string f; fields >> f;) field.push_back(f);
  if (field.size() < 13) return -1;
  // From the state (field 3 of proc(5)) on: utime and stime are fields 14 and 15.
  return (std::stod(field[11]) + std::stod(field[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int Ping(const std::string& endpoint) {
  testing_support::Process ping({{GAZE_ENGINE_PATH, "--ping", "--endpoint", endpoint}, {}, false});
  return ping.WaitForExit(kPatience).value_or(-1);
}

class EngineLimits : public testing::Test {
 protected:
  testing_support::TempDirectory dir_{"gzlimits"};
  const std::string endpoint_ = dir_.path() + "/engine.sock";
};

// Out of descriptors, the engine neither spins on its listener nor keeps the
// connections that never say Hello: they go after the handshake limit, the
// queued ones get their turn, and then it answers again.
TEST_F(EngineLimits, OutOfDescriptorsItBacksOffAndClosesSilentConnections) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit (util-linux)";
  Engine engine(endpoint_, {"/usr/bin/prlimit", "--nofile=32:32"});
  {
    RawClient first(endpoint_);
    ASSERT_TRUE(first.Handshake()) << engine.Log();
  }

  // More than the engine has descriptors for, fewer than its listener queues.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 48; ++i) {
    silent.push_back(std::make_unique<RawClient>(endpoint_));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  std::this_thread::sleep_for(300ms);  // for its accepts to run out

  // A bound against a spin, not a measure of speed: a loop that polls a
  // listener it cannot accept from burns a whole processor.
  const double cpu_before = CpuSeconds(engine.pid());
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(2s);
  const double cpu = CpuSeconds(engine.pid()) - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  ASSERT_GE(cpu_before, 0);
  EXPECT_LT(cpu, 0.5 * wall) << "the engine used " << cpu << " s of processor in " << wall << " s";

  const auto deadline = Clock::now() + kPatience;
  std::size_t open = silent.size();
  while (open > 0 && Clock::now() < deadline) {
    open = 0;
    for (auto& c : silent) {
      if (c && c->ClosedByEngine()) c.reset();
      if (c) ++open;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(open, 0u) << "connections that never said Hello are still open";

  EXPECT_EQ(Ping(endpoint_), 0) << engine.Log();
  RawClient later(endpoint_);
  EXPECT_TRUE(later.Handshake());
  EXPECT_TRUE(engine.Logged("cannot accept a connection")) << engine.Log();
}

// Up to the client limit every connection is served; one beyond it is closed
// at once, and a place that frees up is taken again.
TEST_F(EngineLimits, AConnectionBeyondTheClientLimitIsClosedAtOnce) {
  Engine engine(endpoint_);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < gazeengine::service::kMaxClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(endpoint_));
    ASSERT_TRUE(clients.back()->Handshake()) << "client " << i;
  }

  RawClient beyond(endpoint_);
  ASSERT_TRUE(beyond.connected());
  beyond.Send(wire::Hello{wire::kWireVersion, "one too many"});
  EXPECT_EQ(beyond.Next().kind, Received::Closed);

  clients.front().reset();
  // Once the engine has seen that one leave, the next connection gets its
  // place. (Counting attempts instead was no wait at all: a hundred came and
  // went in 30 ms on a loaded machine before the engine's turn came.)
  ASSERT_TRUE(engine.Logged("client 1 closed the connection")) << engine.Log();
  RawClient next(endpoint_);
  EXPECT_TRUE(next.Handshake()) << engine.Log();
  EXPECT_TRUE(engine.Logged("clients connected, the most served at once")) << engine.Log();
}

struct Greeting {
  const char* name;
  std::uint8_t offered;
  std::optional<std::uint8_t> answered;  // none: closed without an answer
  bool stays;
  bool heartbeats;
};

// The engine answers a Hello in the version it offers, if it speaks it: an
// old library gets frames of its version only and no heartbeat, a current one
// gets heartbeats while nothing else happens, and a newer one learns the
// engine's version before it is let go.
TEST_F(EngineLimits, AHelloIsAnsweredInTheVersionItOffers) {
  const Greeting greetings[] = {
      {"old library", wire::kOldestWireVersion, wire::kOldestWireVersion, true, false},
      {"current library", wire::kWireVersion, wire::kWireVersion, true, true},
      {"newer library", wire::kWireVersion + 1, wire::kWireVersion, false, false},
      {"version zero", 0, std::nullopt, false, false},
  };
  Engine engine(endpoint_);
  for (const auto& g : greetings) {
    SCOPED_TRACE(g.name);
    RawClient c(endpoint_);
    ASSERT_TRUE(c.Send(wire::Hello{g.offered, g.name}));
    Received r = c.Next();
    if (g.answered) {
      ASSERT_EQ(r.kind, Received::Frame);
      const auto* hello = std::get_if<wire::Hello>(&r.message);
      ASSERT_NE(hello, nullptr);
      EXPECT_EQ(hello->version, *g.answered);
      r = c.Next(g.stays ? 2500ms : kPatience);
    }
    if (!g.stays) {
      EXPECT_EQ(r.kind, Received::Closed);
      continue;
    }
    if (!g.heartbeats) {
      EXPECT_EQ(r.kind, Received::TimedOut) << "a frame to a quiet link of the old version";
      // It is still served, in its own version.
      ASSERT_TRUE(c.Send(wire::GetState{1, "userPresence"}));
      const Received reply = c.Next();
      ASSERT_EQ(reply.kind, Received::Frame);
      EXPECT_TRUE(std::holds_alternative<wire::StateReply>(reply.message));
      EXPECT_EQ(reply.header_version, wire::kOldestWireVersion);
      continue;
    }
    ASSERT_EQ(r.kind, Received::Frame);
    EXPECT_TRUE(std::holds_alternative<wire::Heartbeat>(r.message));
    EXPECT_EQ(r.header_version, wire::kHeartbeatVersion);
  }
}

struct States {
  static void On(gz_connection_state state, void* self) {
    auto* s = static_cast<States*>(self);
    std::lock_guard lock(s->mutex);
    s->seen.push_back(state);
    s->changed.notify_all();
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return seen.size() >= count; });
  }
  std::vector<int> Seen() {
    std::lock_guard lock(mutex);
    return seen;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> seen;
};

// Nothing happens on the link for longer than the library's silence limit,
// yet it stays up: the engine's heartbeats keep it from being silent.
TEST_F(EngineLimits, HeartbeatsKeepAnIdleLibraryLinkUp) {
  Engine engine(endpoint_);
  const testing_support::ScopedEnvironment endpoint(transport::kEndpointVariable, endpoint_);
  ASSERT_EQ(gzInitializeLibrary(0, nullptr, nullptr, nullptr, nullptr), GZ_OK);
  gz_context_handle context = nullptr;
  ASSERT_EQ(gzCreateContext(&context, 0), GZ_OK);
  States states;
  gz_ticket ticket = 0;
  ASSERT_EQ(gzRegisterConnectionStateChangedHandler(context, &ticket, States::On, &states), GZ_OK);
  ASSERT_EQ(gzEnableConnection(context), GZ_OK);
  EXPECT_TRUE(states.WaitFor(2));
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(states.Seen(), (std::vector<int>{3, 1}));
  EXPECT_EQ(gzShutdownContext(context, 2000, 0), GZ_OK);
  EXPECT_EQ(gzReleaseContext(&context), GZ_OK);
  gzUninitializeLibrary();
}

}  // namespace
