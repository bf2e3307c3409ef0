// The console queue over a console that the test can hold up, as a paused
// terminal or a pipe that nobody reads holds up the real one: writers go on,
// what cannot wait is dropped whole and counted, and the count is said once
// the console takes text again.

#include "console_queue.h"
#include "support/patience.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::detail::ConsoleQueue;
using namespace std::chrono_literals;

// Generous: only a hang comes anywhere near it.
using testing_support::kPatience;

// A console that keeps what it is given and whose writes can be held up.
class HeldConsole {
 public:
  void Hold() {
    const std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    {
      const std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // True once a write is held up in the console.
  bool WaitUntilStuck() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return stuck_ > 0; });
  }
  std::string Text() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }
  std::size_t Writes() const {
    const std::lock_guard lock(mutex_);
    return writes_;
  }
  // The thread of each write, in order.
  std::vector<std::thread::id> Writers() const {
    const std::lock_guard lock(mutex_);
    return writers_;
  }
  void Write(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    if (held_) {
      ++stuck_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      --stuck_;
    }
    text_.append(bytes);
    ++writes_;
    writers_.push_back(std::this_thread::get_id());
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int stuck_ = 0;
  std::string text_;
  std::size_t writes_ = 0;
  std::vector<std::thread::id> writers_;
};

// A queue with a small bound over a HeldConsole; the console is let go
// before the queue waits for its writer, also after a failed assertion.
class QueueOverHeldConsole {
 public:
  static constexpr std::size_t kBound = 90;

  // `room`, when given, says how many of a message's bytes the console takes
  // in place without waiting: those are written by the printing thread.
  explicit QueueOverHeldConsole(ConsoleQueue::Settings settings = {},
                                std::function<std::size_t(std::size_t)> room = {})
      : room_(std::move(room)), queue_(WithSink(std::move(settings))) {}
  ~QueueOverHeldConsole() { console_.Release(); }
  QueueOverHeldConsole(const QueueOverHeldConsole&) = delete;
  QueueOverHeldConsole& operator=(const QueueOverHeldConsole&) = delete;

  HeldConsole& console() { return console_; }
  ConsoleQueue& queue() { return queue_; }

 private:
  ConsoleQueue::Settings WithSink(ConsoleQueue::Settings settings) {
    settings.sink = [this](std::string_view bytes) { console_.Write(bytes); };
    if (room_) {
      settings.write_without_waiting = [this](std::string_view bytes) {
        const std::size_t taken = std::min(room_(bytes.size()), bytes.size());
        if (taken > 0) console_.Write(bytes.substr(0, taken));
        return taken;
      };
    }
    settings.max_queued_bytes = kBound;
    return settings;
  }

  std::function<std::size_t(std::size_t)> room_;
  HeldConsole console_;  // before the queue: its writer writes here until the end
  ConsoleQueue queue_;
};

// Nine bytes each, so that exactly ten fill the queue's bound.
std::string Message(int n) {
  std::string text = std::to_string(n % 1000);
  return "line " + std::string(3 - text.size(), '0') + text + "\n";
}

// Writes on a thread of its own and says whether the writes all returned;
// a writer that the console holds back shows as false instead of a hang.
bool WritesReturn(const std::function<void()>& writes) {
  auto done = std::async(std::launch::async, writes);
  return done.wait_for(kPatience) == std::future_status::ready;
}

struct StuckCase {
  const char* name;
  int while_stuck;    // messages written while the console holds its first write
  const char* after;  // written once the console takes text again ("" for none)
  const char* notice;
};

TEST(ConsoleQueue, WhileTheConsoleIsStuckWritersGoOnAndTheLossIsCountedAndSaid) {
  static const StuckCase kCases[] = {
      {"nothing lost, nothing said", 10, "after\n", ""},
      {"one lost", 11, "after\n", "[console: 1 message dropped]\n"},
      {"many lost, said before the next message", 250, "after\n",
       "[console: 240 messages dropped]\n"},
      {"many lost and nothing after", 250, "", "[console: 240 messages dropped]\n"},
  };
  for (const StuckCase& c : kCases) {
    SCOPED_TRACE(c.name);
    QueueOverHeldConsole fixture;
    fixture.console().Hold();
    fixture.queue().Write("first\n");
    ASSERT_TRUE(fixture.console().WaitUntilStuck());
    const bool returned = WritesReturn([&] {
      for (int n = 0; n < c.while_stuck; ++n) fixture.queue().Write(Message(n));
    });
    fixture.console().Release();
    ASSERT_TRUE(returned) << "a writer waited on the stuck console";
    // Only once the console has caught up: until then a message that does
    // not fit would be dropped too.
    ASSERT_TRUE(fixture.queue().Flush());
    if (*c.after != '\0') fixture.queue().Write(c.after);
    EXPECT_TRUE(fixture.queue().Flush());

    // What fitted beside the held write, whole and in order, then the count.
    std::string expected = "first\n";
    for (int n = 0; n < c.while_stuck && n < 10; ++n) expected += Message(n);
    expected += c.notice;
    expected += c.after;
    EXPECT_EQ(fixture.console().Text(), expected);
  }
}

TEST(ConsoleQueue, AConsoleThatKeepsUpLosesNothingWhenBurstsOverrunTheQueue) {
  // Every message finds the small queue full; only a console slower than
  // the room patience could lose one.
  ConsoleQueue::Settings settings;
  settings.room_patience = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience);
  QueueOverHeldConsole fixture(settings);
  constexpr int kThreads = 4;
  constexpr int kMessages = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&fixture, t] {
      for (int n = 0; n < kMessages; ++n) {
        fixture.queue().Write(std::to_string(t) + " " + std::to_string(n) + "\n");
      }
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_TRUE(fixture.queue().Flush());

  std::vector<int> next(kThreads, 0);
  std::istringstream lines(fixture.console().Text());
  for (std::string line; std::getline(lines, line);) {
    int t = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &n), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(n, next[static_cast<std::size_t>(t)]++) << line;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], kMessages);
}

TEST(ConsoleQueue, AFlushGivesUpOnAConsoleThatTakesNothingAndCompletesOnceItDoes) {
  ConsoleQueue::Settings settings;
  settings.flush_patience = 50ms;
  QueueOverHeldConsole fixture(settings);
  fixture.console().Hold();
  fixture.queue().Write("first\n");
  ASSERT_TRUE(fixture.console().WaitUntilStuck());
  fixture.queue().Write("second\n");
  EXPECT_FALSE(fixture.queue().Flush());
  fixture.console().Release();
  EXPECT_TRUE(fixture.queue().Flush());
  EXPECT_EQ(fixture.console().Text(), "first\nsecond\n");
}

TEST(ConsoleQueue, ABurstLeavesInOneWriteAndALongMessageWhole) {
  QueueOverHeldConsole fixture;
  fixture.console().Hold();
  fixture.queue().Write("first\n");
  ASSERT_TRUE(fixture.console().WaitUntilStuck());
  // Longer than the whole bound, but the queue is empty: it is taken whole.
  const std::string long_message(3 * QueueOverHeldConsole::kBound, 'x');
  fixture.queue().Write(long_message);
  fixture.console().Release();
  ASSERT_TRUE(fixture.queue().Flush());

  fixture.console().Hold();
  fixture.queue().Write("held\n");
  ASSERT_TRUE(fixture.console().WaitUntilStuck());
  for (int n = 0; n < 5; ++n) fixture.queue().Write(Message(n));
  const std::size_t writes_before = fixture.console().Writes();
  fixture.console().Release();
  ASSERT_TRUE(fixture.queue().Flush());

  std::string expected = "first\n" + long_message + "held\n";
  for (int n = 0; n < 5; ++n) expected += Message(n);
  EXPECT_EQ(fixture.console().Text(), expected);
  // "held" was one write; the five that gathered behind it make one more.
  EXPECT_EQ(fixture.console().Writes(), writes_before + 2);
}

TEST(ConsoleQueue, AQuietConsolesLineGoesOutAtOnceAndTheNextBurstGathers) {
  ConsoleQueue::Settings settings;
  settings.gather_time = std::chrono::hours(1);  // only a flush or the end cuts it short
  QueueOverHeldConsole fixture(settings);
  fixture.queue().Write("typed\n");
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (fixture.console().Text().empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(fixture.console().Text(), "typed\n") << "not held back for the gathering time";

  for (int n = 0; n < 3; ++n) fixture.queue().Write(Message(n));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fixture.console().Text(), "typed\n") << "what follows a write gathers";
  ASSERT_TRUE(fixture.queue().Flush());
  EXPECT_EQ(fixture.console().Text(), "typed\n" + Message(0) + Message(1) + Message(2));
  EXPECT_EQ(fixture.console().Writes(), 2u);

  // Half the bound gathered: written without waiting out the hour, and
  // without anyone flushing or waiting for room.
  std::string half_full = fixture.console().Text();
  for (int n = 0; n < 5; ++n) {
    fixture.queue().Write(Message(n));
    half_full += Message(n);
  }
  const auto half_give_up = std::chrono::steady_clock::now() + kPatience;
  while (fixture.console().Writes() < 3 && std::chrono::steady_clock::now() < half_give_up) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(fixture.console().Text(), half_full) << "a half-full queue waited for the timer";
}

struct InPlaceCase {
  const char* name;
  bool console_can_tell;
  bool takes_at_once;
  std::chrono::milliseconds pause;  // written_in_place_after
  bool in_place[3];                 // for three messages written back to back
};

TEST(ConsoleQueue, AMessageAfterAPauseToAConsoleThatTakesItAtOnceIsWrittenByItsOwnThread) {
  constexpr InPlaceCase kCases[] = {
      {"every message after a pause, at once", true, true, 0ms, {true, true, true}},
      {"the first after a quiet spell; the burst behind it goes to the writer",
       true,
       true,
       1h,
       {true, false, false}},
      {"a console with no room: the writer", true, false, 0ms, {false, false, false}},
      {"a console that cannot tell: the writer", false, false, 0ms, {false, false, false}},
  };
  for (const InPlaceCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ConsoleQueue::Settings settings;
    settings.written_in_place_after = c.pause;
    std::function<std::size_t(std::size_t)> room;
    if (c.console_can_tell) room = [&c](std::size_t bytes) { return c.takes_at_once ? bytes : 0; };
    QueueOverHeldConsole fixture(settings, room);
    std::string expected;
    for (int n = 0; n < 3; ++n) {
      fixture.queue().Write(Message(n));
      expected += Message(n);
      // In place means written before Write returned.
      if (c.in_place[n]) {
        EXPECT_EQ(fixture.console().Text(), expected) << "message " << n;
      }
    }
    ASSERT_TRUE(fixture.queue().Flush());
    EXPECT_EQ(fixture.console().Text(), expected);
    const std::vector<std::thread::id> writers = fixture.console().Writers();
    const auto in_place = std::count(writers.begin(), writers.end(), std::this_thread::get_id());
    EXPECT_EQ(in_place, std::count(std::begin(c.in_place), std::end(c.in_place), true));
  }
}

TEST(ConsoleQueue, AMessageWrittenInPlaceNeverOvertakesWhatTheWriterHoldsOrTheLossNotice) {
  std::atomic<bool> takes{false};
  ConsoleQueue::Settings settings;
  settings.written_in_place_after = 0ms;
  settings.room_patience = 0ms;
  QueueOverHeldConsole fixture(settings,
                               [&takes](std::size_t bytes) { return takes.load() ? bytes : 0; });
  fixture.console().Hold();
  fixture.queue().Write("held\n");
  ASSERT_TRUE(fixture.console().WaitUntilStuck());
  takes = true;
  // Behind the one in the console's write, and then behind a queue that
  // overflowed: none may leave first or skip the notice.
  std::string expected = "held\n";
  const bool returned = WritesReturn([&] {
    for (int n = 0; n < 12; ++n) fixture.queue().Write(Message(n));
  });
  ASSERT_TRUE(returned);
  for (int n = 0; n < 10; ++n) expected += Message(n);
  fixture.console().Release();
  ASSERT_TRUE(fixture.queue().Flush());
  fixture.queue().Write("after\n");
  ASSERT_TRUE(fixture.queue().Flush());
  EXPECT_EQ(fixture.console().Text(), expected + ConsoleQueue::DropNotice(2) + "after\n");
  const std::vector<std::thread::id> writers = fixture.console().Writers();
  ASSERT_FALSE(writers.empty());
  EXPECT_EQ(writers.back(), std::this_thread::get_id()) << "once caught up, in place again";
}

TEST(ConsoleQueue, HeldMessagesLeaveInOneWriteInPlaceOrEachAsItsOwnMessage) {
  std::string batch;
  std::vector<std::size_t> ends;
  for (int n = 0; n < 12; ++n) {
    batch += Message(n);
    ends.push_back(batch.size());
  }
  {
    SCOPED_TRACE("in place: one write");
    ConsoleQueue::Settings settings;
    settings.written_in_place_after = 0ms;
    QueueOverHeldConsole fixture(settings, [](std::size_t bytes) { return bytes; });
    fixture.queue().Write(batch, ends);
    EXPECT_EQ(fixture.console().Text(), batch);
    EXPECT_EQ(fixture.console().Writes(), 1u);
  }
  {
    SCOPED_TRACE("in place as far as the console takes them: the rest whole, through the writer");
    ConsoleQueue::Settings settings;
    settings.written_in_place_after = 0ms;
    settings.room_patience = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience);
    // Four bytes cut the first message; what is left of the batch is more
    // than the queue's bound, so nothing of it may be dropped for its size.
    QueueOverHeldConsole fixture(settings, [](std::size_t) { return std::size_t{4}; });
    fixture.queue().Write(batch, ends);
    ASSERT_TRUE(fixture.queue().Flush());
    EXPECT_EQ(fixture.console().Text(), batch);
    const std::vector<std::thread::id> writers = fixture.console().Writers();
    ASSERT_GE(writers.size(), 2u);
    EXPECT_EQ(writers.front(), std::this_thread::get_id());
    EXPECT_TRUE(std::none_of(writers.begin() + 1, writers.end(),
                             [](std::thread::id id) { return id == std::this_thread::get_id(); }));
  }
  {
    SCOPED_TRACE("queued behind a stuck console: what does not fit is dropped message by message");
    ConsoleQueue::Settings settings;
    settings.room_patience = 0ms;
    QueueOverHeldConsole fixture(settings);
    fixture.console().Hold();
    fixture.queue().Write("held\n");
    ASSERT_TRUE(fixture.console().WaitUntilStuck());
    ASSERT_TRUE(WritesReturn([&] { fixture.queue().Write(batch, ends); }));
    fixture.console().Release();
    ASSERT_TRUE(fixture.queue().Flush());
    fixture.queue().Write("after\n");
    ASSERT_TRUE(fixture.queue().Flush());
    EXPECT_EQ(fixture.console().Text(),
              "held\n" + batch.substr(0, ends[9]) + ConsoleQueue::DropNotice(2) + "after\n");
  }
}

}  // namespace
