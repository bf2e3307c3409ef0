#pragma once
// Waiting for standard input or for a stop, whichever comes first: the
// engine's live script blocks on its input while the engine may be told to
// end at any moment (a signal, a script's own stop).
//
// Threads: one thread reads with ReadInput; any thread may Raise the stop.

#include <atomic>
#include <cstddef>

#include "gazeengine/transport.h"
#include "stream_io/result.h"

namespace gazeengine::transport {

// ReadInput's answer once the stop is raised.
using stream_io::kStopped;

// A one-way switch: once raised it stays raised and wakes every ReadInput.
class StopSignal {
 public:
  StopSignal() = default;
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // False when the system has no descriptor or handle to spare. Until it
  // succeeds Raise only sets the flag, which ReadInput sees before it waits.
  bool Open();
  // Any thread, any number of times; never blocks.
  void Raise();
  bool Raised() const { return raised_.load(); }

 private:
  friend long ReadInput(const StopSignal& stop, void* buffer, std::size_t size);

  // POSIX: a pipe that Raise writes to. Windows: a manual-reset event in [0].
  Handle native_[2] = {kInvalidHandle, kInvalidHandle};
  std::atomic<bool> raised_{false};
};

// Reads what standard input holds, waiting until some arrives, the input
// ends or `stop` is raised. The count (> 0, at most `size`, which must not be
// 0); 0 at the end of input; kFailed when it cannot be read (also when there
// is no standard input); kStopped once `stop` is raised, even with input
// waiting, so a stopping engine acts on nothing more.
long ReadInput(const StopSignal& stop, void* buffer, std::size_t size);

}  // namespace gazeengine::transport
