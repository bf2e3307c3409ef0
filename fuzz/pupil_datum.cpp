// The Pupil bridge's payload reader on arbitrary bytes. The first byte picks
// the topic (even: gaze, odd: a surface), the rest is the payload. It must
// never crash nor allocate what a header merely claims, and every datum it
// accepts must be finite, with its confidence in 0..1 and, when it says it is
// a place on the screen, a plausible one.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bridges/bridge.h"
#include "bridges/pupil/pupil_datum.h"

namespace pupil = gazeengine::service::pupil;
namespace bridge = gazeengine::service::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const pupil::Topic topic = data[0] % 2 == 0 ? pupil::Topic::Gaze : pupil::Topic::Surface;
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<pupil::Datum> out;
  std::string_view why;
  const bool sound = pupil::DecodePayload(topic, payload, out, why);
  if (!sound && (!out.empty() || why.empty())) {
    std::abort();  // a refused payload leaves nothing behind and says why
  }
  if (sound && topic == pupil::Topic::Gaze && out.size() != 1) {
    std::abort();
  }
  for (const pupil::Datum& d : out) {
    if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.confidence) ||
        d.confidence < 0 || d.confidence > 1) {
      std::abort();
    }
    if (d.valid && (!bridge::PlausibleFraction(d.x) || !bridge::PlausibleFraction(d.y))) {
      std::abort();
    }
    if (topic == pupil::Topic::Gaze && !d.on_surf) {
      std::abort();
    }
  }
  return 0;
}
