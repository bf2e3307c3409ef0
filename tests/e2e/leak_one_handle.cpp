// Linked into gazerelay_leaky with --wrap=gzReleaseObject: the first handle
// the relay gives back is kept instead, so the engine library must find a live
// handle at shutdown.

#include <atomic>

#include "gazeengine/gazeengine.h"

extern "C" gz_result __real_gzReleaseObject(gz_handle* handle);

extern "C" gz_result __wrap_gzReleaseObject(gz_handle* handle) {
  static std::atomic<bool> leaked{false};
  if (handle != nullptr && *handle != nullptr && !leaked.exchange(true)) {
    *handle = nullptr;
    return GZ_OK;
  }
  return __real_gzReleaseObject(handle);
}
