#pragma once
// What the engine serves, for whoever republishes it (the LSL outlet, the
// Open Gaze API server).
//
// Threads: the engine calls an observer on the loop thread or on the source's
// thread (a point sent directly), never two calls at once, in the order its
// clients see the events, and never with its own lock held: it queues each
// call under the lock and makes it after unlocking, so an observer that is
// slow (liblsl, a recorder's socket) never holds up another thread that needs
// the engine. It still delays the thread it runs on: keep each call short.
// Never: call back into the engine from a call.

#include <cstdint>
#include <string>

namespace gazeengine::service {

class EngineObserver {
 public:
  virtual ~EngineObserver() = default;
  // A state that has just changed, and, once when the observer is set, each
  // state as it stands; `timestamp_ms` is when the source reported it
  // (SteadyMilliseconds).
  virtual void OnState(const std::string& path, std::int32_t value, double timestamp_ms) = 0;
  // Each gaze point as the engine publishes it, shed or not; `timestamp_ms`
  // is when the source took it (SteadyMilliseconds): its own time for the
  // datum where it has one, else when the engine got it.
  virtual void OnGaze(double x, double y, double timestamp_ms) = 0;
};

// Whether the calling thread holds an engine's lock: an observer, or code it
// calls, may check that it never runs under it.
bool EngineLockHeldByThisThread();

}  // namespace gazeengine::service
