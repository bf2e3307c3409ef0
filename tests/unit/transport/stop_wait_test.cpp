#include "gazeengine/stop_wait.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace transport = gazeengine::transport;
using namespace std::chrono_literals;

namespace {

// Standard input replaced by a pipe whose write end the test holds (or by
// nothing at all), and put back afterwards, even after a failed assertion.
class StandardInputPipe {
 public:
  enum class Kind { Pipe, Closed };

  explicit StandardInputPipe(Kind kind = Kind::Pipe) : saved_(dup(STDIN_FILENO)) {
    if (kind == Kind::Closed) {
      close(STDIN_FILENO);
      return;
    }
    int fds[2];
    if (pipe(fds) == 0) {
      dup2(fds[0], STDIN_FILENO);
      close(fds[0]);
      writer_ = fds[1];
    }
  }
  ~StandardInputPipe() {
    CloseWriter();
    if (saved_ >= 0) {
      dup2(saved_, STDIN_FILENO);
      close(saved_);
    } else {
      close(STDIN_FILENO);
    }
  }
  StandardInputPipe(const StandardInputPipe&) = delete;
  StandardInputPipe& operator=(const StandardInputPipe&) = delete;

  bool Write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(writer_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void CloseWriter() {
    if (writer_ >= 0) close(writer_);
    writer_ = -1;
  }

 private:
  int saved_ = -1;
  int writer_ = -1;
};

struct ReadCase {
  const char* name;
  StandardInputPipe::Kind kind;
  const char* waiting;  // already in the pipe when ReadInput starts
  bool writer_closed;
  bool open_stop;
  bool raised;
  long expected;  // what ReadInput returns; a count means the `waiting` bytes
};

const ReadCase kReadCases[] = {
    {"bytes waiting are read", StandardInputPipe::Kind::Pipe, "state userPresence 1\n", false, true,
     false, 21},
    {"bytes before the end are read first", StandardInputPipe::Kind::Pipe, "stop\n", true, true,
     false, 5},
    {"a closed writer is the end of input", StandardInputPipe::Kind::Pipe, "", true, true, false,
     0},
    {"no standard input is a failure, not an end", StandardInputPipe::Kind::Closed, "", false, true,
     false, transport::kFailed},
    {"a stop wins over waiting bytes", StandardInputPipe::Kind::Pipe, "gaze 1 2\n", false, true,
     true, transport::kStopped},
    {"a stop wins over the end of input", StandardInputPipe::Kind::Pipe, "", true, true, true,
     transport::kStopped},
    {"a stop raised before Open still counts", StandardInputPipe::Kind::Pipe, "gaze 1 2\n", false,
     false, true, transport::kStopped},
};

TEST(StopWait, ReadInputAnswersWhatItFinds) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.name);
    StandardInputPipe input(c.kind);
    const std::string waiting = c.waiting;
    ASSERT_TRUE(input.Write(waiting));
    if (c.writer_closed) input.CloseWriter();
    transport::StopSignal stop;
    if (c.open_stop) {
      ASSERT_TRUE(stop.Open());
    }
    if (c.raised) stop.Raise();

    char buffer[256] = {};
    const long got = transport::ReadInput(stop, buffer, sizeof buffer);
    EXPECT_EQ(got, c.expected);
    if (got > 0) {
      EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), waiting);
    }
  }
}

// The reason the seam exists: input that stays open and silent must not hold
// a stopping engine.
TEST(StopWait, StopWakesAReaderBlockedOnASilentPipe) {
  StandardInputPipe input;
  transport::StopSignal stop;
  ASSERT_TRUE(stop.Open());
  std::promise<long> result;
  std::future<long> answer = result.get_future();
  std::thread reader([&] {
    char buffer[64];
    result.set_value(transport::ReadInput(stop, buffer, sizeof buffer));
  });
  // Most likely the reader waits by now; the answer must be the same if not.
  std::this_thread::sleep_for(50ms);
  stop.Raise();
  stop.Raise();  // a second stop (signal, then shutdown) is harmless
  const bool answered = answer.wait_for(30s) == std::future_status::ready;
  // A reader that missed the stop is let go, so a failure cannot hang here.
  if (!answered) input.CloseWriter();
  reader.join();
  ASSERT_TRUE(answered) << "ReadInput did not return after the stop";
  EXPECT_EQ(answer.get(), transport::kStopped);
}

// More than a pipe holds, written while the reader reads in small pieces:
// every byte arrives once, in order, and then the end.
TEST(StopWait, EveryByteArrivesInOrderThenTheEnd) {
  StandardInputPipe input;
  transport::StopSignal stop;
  ASSERT_TRUE(stop.Open());
  std::string sent;
  for (int i = 0; sent.size() < 300'000; ++i) sent += "gaze " + std::to_string(i) + " 7\n";
  std::thread writer([&] {
    input.Write(sent);
    input.CloseWriter();
  });
  std::string received;
  long got = 0;
  char buffer[1000];
  while ((got = transport::ReadInput(stop, buffer, sizeof buffer)) > 0) {
    received.append(buffer, static_cast<std::size_t>(got));
  }
  writer.join();
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size()
                                << " bytes, or out of order";
}

}  // namespace
