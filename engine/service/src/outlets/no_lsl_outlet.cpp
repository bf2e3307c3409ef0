// The LSL outlet of an engine built without liblsl: refuses to start, so a
// user learns at once that nothing will be recorded.

#include <memory>
#include <string>

#include "outlets/lsl_outlet.h"

namespace gazeengine::service {

std::unique_ptr<LslOutlet> MakeLslOutlet(const LslOutletSettings&, std::string& error) {
  error =
      "--lsl-outlet: this gaze-engine was built without LSL (liblsl); build it with "
      "GAZERELAY_LSL_SOURCE set to liblsl's release archive, or with liblsl installed";
  return nullptr;
}

std::unique_ptr<MarkerOutlet> MakeLslMarkerOutlet(const LslOutletSettings&, std::string& error) {
  error = "--lsl-outlet: this gaze-engine was built without LSL (liblsl)";
  return nullptr;
}

}  // namespace gazeengine::service
