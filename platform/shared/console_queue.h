#pragma once
// The queue between the threads that print and the one thread that writes
// the console. The platform's console functions use one of these for
// standard output; tests build their own around a sink they control.
//
// Threads: any thread calls Write and Flush; the writer thread alone calls
// the sink.
// Shared: everything below, under mutex_.
// Never: call the sink while holding mutex_, except in the direct mode (there
// is no writer thread to hand it to) and for a message written in place (the
// queue is empty, and it must stay behind nothing and ahead of what comes
// next; that write never waits for the console's reader).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace platform::detail {

class ConsoleQueue {
 public:
  struct Settings {
    // Writes its bytes to the console, all of them unless the console fails.
    std::function<void(std::string_view)> sink;
    // What may wait while the sink is busy; beyond it messages are dropped.
    std::size_t max_queued_bytes = 64 * 1024;
    // How long a message that finds the queue full may wait for a sink that
    // is busy, so that a burst to a console that keeps up loses nothing.
    // Once the console has fallen behind, nothing waits until it catches up.
    std::chrono::milliseconds room_patience{10};
    // After a write, how long the next burst gathers before it is written
    // (the first message after a quiet spell is written at once). A burst
    // that fills half the queue sooner is written then.
    std::chrono::milliseconds gather_time{20};
    // How long a flush waits for a console that takes nothing.
    std::chrono::milliseconds flush_patience{1500};
    // Writes what of its bytes the console takes now without waiting for
    // whoever reads it, and returns how many that was (all of them when the
    // console failed, which the sink would not report either); empty where
    // the console cannot be written so.
    std::function<std::size_t(std::string_view)> write_without_waiting;
    // A message that comes at least this long after the one before and
    // after the writer's last write, to an empty queue, is written by the
    // thread that prints it, as far as the console takes it without waiting;
    // the writer takes the rest.
    std::chrono::milliseconds written_in_place_after{5};
  };

  explicit ConsoleQueue(Settings settings);
  // Waits for the writer thread, which must not be stuck in the sink.
  ~ConsoleQueue();
  ConsoleQueue(const ConsoleQueue&) = delete;
  ConsoleQueue& operator=(const ConsoleQueue&) = delete;

  // Queues `bytes` as one message. When it does not fit beside what already
  // waits while the sink is busy, it waits at most room_patience (and not at
  // all once the console has fallen behind) and is then dropped whole and
  // counted; the next text that reaches the console after such a loss starts
  // with DropNotice(count).
  void Write(std::string_view bytes);

  // As Write for each message of `bytes`, which ends at each of `ends`, in
  // order; where one write in place may take them all, they leave in it.
  void Write(std::string_view bytes, std::span<const std::size_t> ends);

  // Waits until everything queued so far has gone to the sink, at most
  // flush_patience; false when that time ran out.
  bool Flush();

  // The console's own line that says how many messages were lost.
  static std::string DropNotice(std::uint64_t dropped);

 private:
  enum class Mode { NotStarted, Queued, Direct };

  void Start();  // under mutex_
  // Write's queuing of one message, under mutex_, held through `lock`.
  void QueueMessage(std::unique_lock<std::mutex>& lock, std::string_view bytes);
  void Run();
  // Hands the queue to the sink, with mutex_ released meanwhile.
  void WriteQueued(std::unique_lock<std::mutex>& lock, std::string& batch);
  bool Fits(std::size_t bytes) const;  // under mutex_
  bool HalfFull() const;               // under mutex_
  // Under mutex_, held through `lock`; false when the message was dropped.
  bool WaitForRoom(std::unique_lock<std::mutex>& lock, std::size_t bytes);
  void QueueDropNotice();  // under mutex_
  // Under mutex_: whether a message may be written by the calling thread.
  bool MayWriteInPlace();

  const Settings settings_;
  std::mutex mutex_;
  std::condition_variable text_or_flush_;    // the writer waits here
  std::condition_variable room_or_written_;  // queuing and flushing threads wait here
  Mode mode_ = Mode::NotStarted;
  bool stopping_ = false;
  bool idle_ = false;     // the writer waits for text with no burst under way
  bool writing_ = false;  // the writer is in the sink
  bool behind_ = false;   // messages were dropped and the queue has not been empty since
  std::size_t waiting_for_room_ = 0;
  std::string queued_;
  std::uint64_t dropped_ = 0;        // messages dropped since the last notice
  std::uint64_t queued_total_ = 0;   // bytes ever queued
  std::uint64_t written_total_ = 0;  // bytes ever handed to the sink
  std::uint64_t flush_target_ = 0;   // a flush waits until written_total_ reaches it
  // The last message that found the queue empty, or the writer's last write.
  std::chrono::steady_clock::time_point last_activity_;
  std::thread writer_;
};

}  // namespace platform::detail
