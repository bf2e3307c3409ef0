// The lsl source of an engine built without liblsl: refuses to start, so a
// user learns at once that this build cannot read LSL, not after waiting for
// gaze that never comes.

#include <memory>
#include <string>

#include "bridges/lsl/lsl_source.h"

namespace gazeengine::service {

std::unique_ptr<Source> MakeLslSource(const LslOptions&, unsigned, unsigned,
                                      std::chrono::milliseconds, std::string& error) {
  error =
      "--source lsl: this gaze-engine was built without LSL (liblsl); build it with "
      "GAZERELAY_LSL_SOURCE set to liblsl's release archive, or with liblsl installed";
  return nullptr;
}

}  // namespace gazeengine::service
