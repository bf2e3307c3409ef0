// Console output leaves through one writer thread. A message is queued whole
// and the writer hands everything queued so far to the system in one write.
// A message to a quiet console goes out at once; after each write the writer
// lets the next burst gather for a few milliseconds: at the thousands of trace
// lines a second that a fast tracker causes, that is one write and one
// wake-up every few milliseconds instead of one per line, and the threads
// that print never have to wake the writer while the stream lasts. Flat out
// a burst fills half the queue first; the writer is then woken to write it
// while the printing thread goes on, rather than that thread finding the
// queue full and waiting for the writer to wake.
//
// The console is narration; the threads that print are the ones that carry
// the client's data and commands, so a console that takes nothing (a paused
// terminal, a pipe nobody reads) must not stop them. When the queue is full
// while the writer is in a write, a message waits a few milliseconds at most
// (a console that keeps up is only a moment away from taking the queue, and
// a burst to it should lose nothing) and is then dropped whole. Once one has
// been dropped nothing waits until the console has caught up, and the count
// comes out as soon as it takes text again. Waiting for the writer to wake
// and take the queue, when it is not in a write, touches no console.
//
// At a slow tracker's rate (60 Hz: a line every 17 ms) nothing gathers within
// the writer's few milliseconds, and the writer would wake once a line, which
// costs more than half of what the relay spends on the line. A message that
// comes after a pause, to an empty queue, is therefore written by the thread
// that prints it, as far as the console takes it without waiting for its
// reader (a file, a pipe with room): that thread is awake already, and the
// writer stays asleep. What such a console does not take, and all of it where
// the console cannot be written without waiting, goes to the writer as before.

#include "console_queue.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "standard_output.h"

namespace platform {
namespace detail {

ConsoleQueue::ConsoleQueue(Settings settings)
    : settings_(std::move(settings)),
      // The first message comes after a pause.
      last_activity_(std::chrono::steady_clock::now() - settings_.written_in_place_after) {}

ConsoleQueue::~ConsoleQueue() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  text_or_flush_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void ConsoleQueue::Write(std::string_view bytes) {
  const std::size_t end = bytes.size();
  Write(bytes, std::span(&end, 1));
}

void ConsoleQueue::Write(std::string_view bytes, std::span<const std::size_t> ends) {
  std::unique_lock lock(mutex_);
  if (mode_ == Mode::NotStarted) Start();
  if (mode_ == Mode::Direct) {
    settings_.sink(bytes);
    return;
  }
  std::size_t begin = 0;
  if (MayWriteInPlace()) {
    begin = std::min(settings_.write_without_waiting(bytes), bytes.size());
    queued_total_ += begin;
    written_total_ += begin;
  }
  // What the console did not take leaves through the writer, each message
  // whole: the rest of one cut short finds the queue empty, and an empty
  // queue takes any message.
  for (const std::size_t end : ends) {
    if (end <= begin) continue;
    QueueMessage(lock, bytes.substr(begin, end - begin));
    begin = end;
  }
}

void ConsoleQueue::QueueMessage(std::unique_lock<std::mutex>& lock, std::string_view bytes) {
  if (!Fits(bytes.size()) && !WaitForRoom(lock, bytes.size())) return;
  QueueDropNotice();
  const bool was_half_full = HalfFull();
  queued_.append(bytes);
  queued_total_ += bytes.size();
  // A writer that is between bursts wakes by itself, unless the burst fills
  // half the queue first: woken then, it writes while this thread goes on,
  // instead of this thread waiting for it once the queue is full.
  if (idle_ || (!was_half_full && HalfFull())) text_or_flush_.notify_one();
}

bool ConsoleQueue::Flush() {
  std::unique_lock lock(mutex_);
  if (mode_ != Mode::Queued) return true;
  // A loss at the very end is said too, if the console still takes it.
  QueueDropNotice();
  const std::uint64_t target = queued_total_;
  if (written_total_ >= target) return true;
  flush_target_ = std::max(flush_target_, target);
  text_or_flush_.notify_one();
  return room_or_written_.wait_for(lock, settings_.flush_patience,
                                   [&] { return written_total_ >= target; });
}

std::string ConsoleQueue::DropNotice(std::uint64_t dropped) {
  return "[console: " + std::to_string(dropped) + (dropped == 1 ? " message" : " messages") +
         " dropped]\n";
}

void ConsoleQueue::Start() {
  try {
    writer_ = std::thread([this] { Run(); });
    mode_ = Mode::Queued;
  } catch (const std::system_error&) {
    mode_ = Mode::Direct;  // no thread to be had: every message written at once
  }
}

void ConsoleQueue::Run() {
  std::string batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    idle_ = true;
    text_or_flush_.wait(lock, [&] { return !queued_.empty() || stopping_; });
    idle_ = false;
    while (!queued_.empty()) {
      WriteQueued(lock, batch);
      // While text keeps coming, the writer wakes by its own timer, once a
      // burst, and nobody who queues text has to wake it.
      text_or_flush_.wait_for(lock, settings_.gather_time, [&] {
        return flush_target_ > written_total_ || waiting_for_room_ > 0 || HalfFull() || stopping_;
      });
    }
    if (stopping_) return;
  }
}

void ConsoleQueue::WriteQueued(std::unique_lock<std::mutex>& lock, std::string& batch) {
  // The emptied batch's buffer becomes the queue's: no allocation once both
  // have grown to their working size.
  batch.swap(queued_);
  writing_ = true;
  if (waiting_for_room_ > 0) room_or_written_.notify_all();
  lock.unlock();
  settings_.sink(batch);
  lock.lock();
  writing_ = false;
  last_activity_ = std::chrono::steady_clock::now();
  written_total_ += batch.size();
  batch.clear();
  if (queued_.empty() && dropped_ == 0) behind_ = false;
  // The console has taken text again: what it missed meanwhile is said next.
  QueueDropNotice();
  room_or_written_.notify_all();
}

bool ConsoleQueue::WaitForRoom(std::unique_lock<std::mutex>& lock, std::size_t bytes) {
  const auto give_up = std::chrono::steady_clock::now() + settings_.room_patience;
  bool room = true;
  ++waiting_for_room_;
  text_or_flush_.notify_one();
  while (!Fits(bytes)) {
    if (!writing_) {
      // The writer has yet to wake for what is queued; taking it is quick.
      room_or_written_.wait(lock, [&] { return Fits(bytes) || writing_; });
    } else if (!behind_ && std::chrono::steady_clock::now() < give_up) {
      room_or_written_.wait_until(lock, give_up, [&] { return Fits(bytes) || !writing_; });
    } else {
      behind_ = true;
      ++dropped_;
      room = false;
      break;
    }
  }
  --waiting_for_room_;
  return room;
}

bool ConsoleQueue::MayWriteInPlace() {
  // Behind nothing: no text waits or is being written, and no loss waits to
  // be said. Only such a message reads the clock: flat out that is the one
  // after each of the writer's writes, not every line.
  if (!queued_.empty() || writing_ || dropped_ != 0 || behind_ ||
      !settings_.write_without_waiting) {
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  const bool after_a_pause = now - last_activity_ >= settings_.written_in_place_after;
  last_activity_ = now;
  return after_a_pause;
}

// An empty queue takes any message, however long, so that none is ever cut
// or refused for its size alone.
bool ConsoleQueue::Fits(std::size_t bytes) const {
  return queued_.empty() || queued_.size() + bytes <= settings_.max_queued_bytes;
}

bool ConsoleQueue::HalfFull() const { return queued_.size() >= settings_.max_queued_bytes / 2; }

// The notice may take the queue a few bytes past its bound; it is the one
// message that must not be dropped.
void ConsoleQueue::QueueDropNotice() {
  if (dropped_ == 0) return;
  const std::string notice = DropNotice(dropped_);
  dropped_ = 0;
  queued_.append(notice);
  queued_total_ += notice.size();
}

}  // namespace detail

namespace {

// Never destroyed: the writer thread and late messages from other threads may
// outlive main, and a writer stuck on a console that takes nothing must not
// hold up the end.
detail::ConsoleQueue& Queue() {
  static detail::ConsoleQueue* const queue = [] {
    detail::ConsoleQueue::Settings settings;
    settings.sink = &detail::WriteStandardOutput;
    settings.write_without_waiting = &detail::WriteStandardOutputWithoutWaiting;
    auto* const created = new detail::ConsoleQueue(std::move(settings));
    // What is still queued when the program ends is written before it goes,
    // as far as the console takes it within the flush's patience.
    std::atexit([] { FlushConsole(); });
    return created;
  }();
  return *queue;
}

// What this thread writes while it holds the console, and where each
// message ends; kept between holds, so that a handler's hold allocates
// nothing once they have grown to its working size.
thread_local int hold_depth = 0;
thread_local std::string held;
thread_local std::vector<std::size_t> held_ends;

}  // namespace

void WriteToConsole(std::string_view bytes) {
  if (bytes.empty()) return;
  if (hold_depth > 0) {
    held.append(bytes);
    held_ends.push_back(held.size());
    return;
  }
  Queue().Write(bytes);
}

ConsoleHold::ConsoleHold() { ++hold_depth; }

ConsoleHold::~ConsoleHold() {
  if (--hold_depth > 0 || held.empty()) return;
  Queue().Write(held, held_ends);
  held.clear();
  held_ends.clear();
}

void FlushConsole() { (void)Queue().Flush(); }

}  // namespace platform
