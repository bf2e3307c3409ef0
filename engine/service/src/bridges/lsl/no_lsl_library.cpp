// liblsl's part of an engine built without it: nothing to report or set.

#include "bridges/lsl/lsl_library.h"

namespace gazeengine::service {

std::string LslLibraryVersion() { return {}; }

void SetLslLogLevel(bool) {}

}  // namespace gazeengine::service
