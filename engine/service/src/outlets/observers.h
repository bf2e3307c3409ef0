#pragma once
// More than one outlet on the engine's one observer: each hears every call,
// in the order they were added, on the engine's call (see observer.h).

#include <cstdint>
#include <string>
#include <vector>

#include "gazeengine/service/observer.h"

namespace gazeengine::service {

class Observers final : public EngineObserver {
 public:
  // Not owned; nullptr is passed over.
  void Add(EngineObserver* observer) {
    if (observer != nullptr) observers_.push_back(observer);
  }
  bool empty() const { return observers_.empty(); }

  void OnState(const std::string& path, std::int32_t value, double timestamp_ms) override {
    for (EngineObserver* o : observers_) o->OnState(path, value, timestamp_ms);
  }
  void OnGaze(double x, double y, double timestamp_ms) override {
    for (EngineObserver* o : observers_) o->OnGaze(x, y, timestamp_ms);
  }

 private:
  std::vector<EngineObserver*> observers_;
};

}  // namespace gazeengine::service
