// The Windows stop: a manual-reset event, and standard input turned into an
// event too by one reader thread per process.
//
// Threads: the reader thread does blocking ReadFile on the standard input
// handle and hands each chunk over under the input's mutex; ReadInput waits
// for that hand-over or the stop with WaitForMultipleObjects on two events.
// Never: wait on the input handle itself, or wait for the reader at a stop.

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "gazeengine/stop_wait.h"

namespace gazeengine::transport {
namespace {

HANDLE Native(Handle handle) {
  return handle == kInvalidHandle ? nullptr : reinterpret_cast<HANDLE>(handle);
}

struct Input {
  std::mutex mutex;
  std::condition_variable taken;
  std::string pending;  // read, not yet handed to ReadInput
  bool done = false;
  long end = 0;            // once done: 0 at the end of input, kFailed
  HANDLE ready = nullptr;  // set while `pending` holds bytes or `done`
};

void ReadLoop(Input* input) {
  const HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
  char chunk[4096];
  for (;;) {
    DWORD got = 0;
    long end = 1;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
      end = kFailed;
    } else if (!ReadFile(handle, chunk, sizeof chunk, &got, nullptr)) {
      const DWORD code = GetLastError();
      // A pipe whose writer has closed ends the input; so does a file's end.
      end = code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF ? 0 : kFailed;
    } else if (got == 0) {
      end = 0;
    }
    std::unique_lock lock(input->mutex);
    if (end <= 0) {
      input->done = true;
      input->end = end;
      SetEvent(input->ready);
      return;
    }
    input->pending.append(chunk, got);
    SetEvent(input->ready);
    // One chunk ahead at most: a fast writer fills the pipe, not our memory.
    input->taken.wait(lock, [&] { return input->pending.empty(); });
  }
}

// Started on first use and never destroyed: its thread may still be blocked
// in ReadFile when the process exits. One per process, so nothing it read is
// lost to a later ReadInput.
Input* StandardInput() {
  static Input* const input = []() -> Input* {
    auto* made = new Input;
    made->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (made->ready == nullptr) return nullptr;
    try {
      // A reader thread rather than PeekNamedPipe polling: it serves a pipe,
      // a file and a console alike, and wakes at once instead of per tick.
      std::thread(ReadLoop, made).detach();
    } catch (const std::system_error&) {
      return nullptr;
    }
    return made;
  }();
  return input;
}

}  // namespace

StopSignal::~StopSignal() {
  if (native_[0] != kInvalidHandle) CloseHandle(Native(native_[0]));
  native_[0] = kInvalidHandle;
}

bool StopSignal::Open() {
  if (native_[0] != kInvalidHandle) return true;
  const HANDLE event = CreateEventW(nullptr, TRUE, raised_.load() ? TRUE : FALSE, nullptr);
  if (event == nullptr) return false;
  native_[0] = reinterpret_cast<Handle>(event);
  return true;
}

void StopSignal::Raise() {
  if (raised_.exchange(true) || native_[0] == kInvalidHandle) return;
  SetEvent(Native(native_[0]));
}

long ReadInput(const StopSignal& stop, void* buffer, std::size_t size) {
  if (stop.Raised()) return kStopped;
  Input* const input = StandardInput();
  if (input == nullptr) return kFailed;
  // The stop first: WaitForMultipleObjects names the lowest signalled one.
  HANDLE events[2] = {Native(stop.native_[0]), input->ready};
  const DWORD count = events[0] != nullptr ? 2 : 1;
  HANDLE* const wanted = count == 2 ? events : events + 1;
  for (;;) {
    const DWORD woke = WaitForMultipleObjects(count, wanted, FALSE, INFINITE);
    if (woke == WAIT_FAILED) return kFailed;
    if (stop.Raised()) return kStopped;
    const std::lock_guard lock(input->mutex);
    if (!input->pending.empty()) {
      const std::size_t n = std::min(size, input->pending.size());
      std::memcpy(buffer, input->pending.data(), n);
      input->pending.erase(0, n);
      if (input->pending.empty()) {
        if (!input->done) ResetEvent(input->ready);
        input->taken.notify_one();
      }
      return static_cast<long>(n);
    }
    if (input->done) return input->end;
    ResetEvent(input->ready);
  }
}

}  // namespace gazeengine::transport
