#pragma once
// What the engine serves, for whoever republishes it (the LSL outlet).
//
// Threads: the engine calls an observer with its own lock held, on the loop
// thread or on the source's thread (a point sent directly), never two calls
// at once, in the order its clients see the events.
// Never: wait, or call back into the engine, from a call: every gaze point
// of every client waits behind it.

#include <cstdint>
#include <string>

namespace gazeengine::service {

class EngineObserver {
 public:
  virtual ~EngineObserver() = default;
  // A state that has just changed, and, once when the observer is set, each
  // state as it stands.
  virtual void OnState(const std::string& path, std::int32_t value) = 0;
  // Each gaze point as the engine publishes it, shed or not; `timestamp_ms`
  // is when the engine got it (SteadyMilliseconds).
  virtual void OnGaze(double x, double y, double timestamp_ms) = 0;
};

}  // namespace gazeengine::service
