// Console output leaves through one writer thread. A message is queued whole
// and the writer hands everything queued so far to the system in one write,
// after letting a burst gather for a few milliseconds: at the thousands of
// trace lines a second that a fast tracker causes, that is one write every
// few milliseconds instead of one per line, and the thread that reports gaze
// never waits on the console.
//
// Threads: any thread queues; the writer thread alone writes.
// Shared: everything in ConsoleQueue, under its mutex.
// Never: write to standard output while holding the mutex (except in the
// direct mode below, where there is no writer thread to hand it to).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/console.h"
#include "standard_output.h"

namespace platform {
namespace {

// Well below what a person notices, long enough for a 2 kHz stream to gather
// several lines into one write.
constexpr auto kGatherTime = std::chrono::milliseconds(4);
// A console slower than the text holds writers back here instead of letting
// the queue grow without bound.
constexpr std::size_t kMaxQueuedBytes = 64 * 1024;

class ConsoleQueue {
 public:
  void Write(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    if (mode_ == Mode::NotStarted) Start();
    if (mode_ == Mode::Direct) {
      detail::WriteStandardOutput(bytes);
      return;
    }
    room_or_written_.wait(lock, [&] { return queued_.size() < kMaxQueuedBytes; });
    const bool was_empty = queued_.empty();
    queued_.append(bytes);
    queued_total_ += bytes.size();
    // Later messages join the burst without waking anyone.
    if (was_empty || queued_.size() >= kMaxQueuedBytes) text_or_flush_.notify_one();
  }

  void Flush() {
    std::unique_lock lock(mutex_);
    if (mode_ != Mode::Queued) return;
    const std::uint64_t target = queued_total_;
    if (written_total_ >= target) return;
    if (flush_target_ < target) flush_target_ = target;
    text_or_flush_.notify_one();
    room_or_written_.wait(lock, [&] { return written_total_ >= target; });
  }

 private:
  enum class Mode { NotStarted, Queued, Direct };

  // Under mutex_.
  void Start() {
    try {
      std::thread([this] { Run(); }).detach();
      mode_ = Mode::Queued;
      // What is still queued when the program ends is written before it goes.
      std::atexit([] { FlushConsole(); });
    } catch (const std::system_error&) {
      mode_ = Mode::Direct;  // no thread to be had: every message written at once
    }
  }

  void Run() {
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
      text_or_flush_.wait(lock, [&] { return !queued_.empty(); });
      text_or_flush_.wait_for(lock, kGatherTime, [&] {
        return flush_target_ > written_total_ || queued_.size() >= kMaxQueuedBytes;
      });
      // The emptied batch's buffer becomes the queue's: no allocation once
      // both have grown to their working size.
      batch.swap(queued_);
      lock.unlock();
      detail::WriteStandardOutput(batch);
      lock.lock();
      written_total_ += batch.size();
      batch.clear();
      room_or_written_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable text_or_flush_;    // the writer waits here
  std::condition_variable room_or_written_;  // queuing and flushing threads wait here
  Mode mode_ = Mode::NotStarted;
  std::string queued_;
  std::uint64_t queued_total_ = 0;   // bytes ever queued
  std::uint64_t written_total_ = 0;  // bytes ever handed to the system
  std::uint64_t flush_target_ = 0;   // a flush waits until written_total_ reaches it
};

// Never destroyed: the writer thread and late messages from other threads may
// outlive main.
ConsoleQueue& Queue() {
  static ConsoleQueue* const queue = new ConsoleQueue;
  return *queue;
}

}  // namespace

void WriteToConsole(std::string_view bytes) {
  if (!bytes.empty()) Queue().Write(bytes);
}

void FlushConsole() { Queue().Flush(); }

}  // namespace platform
