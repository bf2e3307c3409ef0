// The Open Gaze API record reader on arbitrary bytes from a server, cut into
// reads of every size: it must never crash or hold on to more than a bounded
// amount, every record it accepts must be a plausible fraction that maps to
// a pixel of the screen, and a refused ID must be safe to log as it is.

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridges/bridge.h"
#include "bridges/oga/oga_record.h"

namespace oga = gazeengine::service::oga;
namespace bridge = gazeengine::service::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the point read and the size of each read, so cuts
  // fall anywhere.
  const auto point = static_cast<gazeengine::service::OgaPoint>(data[0] % 5);
  const std::size_t read_size = 1 + static_cast<std::size_t>(data[0] / 5) * 37;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  oga::RecordReader reader(point);
  while (!rest.empty()) {
    const std::string_view piece = rest.substr(0, read_size);
    rest.remove_prefix(piece.size());
    reader.Feed(piece);
    oga::GazeRecord record;
    std::string_view why;
    for (oga::Result r; (r = reader.Next(record, why)) != oga::Result::NeedMore;) {
      if (r == oga::Result::Bad && why.empty()) std::abort();
      if (r == oga::Result::Refused) {
        if (why.empty()) std::abort();
        for (const char c : why) {
          if (c != '?' && c != '_' && !std::isalnum(static_cast<unsigned char>(c))) std::abort();
        }
      }
      if (r != oga::Result::Record) continue;
      if (!bridge::PlausibleFraction(record.x) || !bridge::PlausibleFraction(record.y)) {
        std::abort();
      }
      const auto pixels = bridge::ToPixels(record.x, record.y, 1920, 1080);
      if (!pixels || !std::isfinite(pixels->x) || !std::isfinite(pixels->y) || pixels->x < 0 ||
          pixels->x > 1919 || pixels->y < 0 || pixels->y > 1079) {
        std::abort();
      }
    }
  }
  return 0;
}
