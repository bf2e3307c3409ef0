// Where the build has no cairo (Debian has none for MinGW-w64): pictures
// are written as SVG alone; PNG comes from the Linux build.

#include "png_picture.h"

namespace gazerelay_client {

bool CanWritePng() { return false; }

bool WritePng(int, int, const std::function<bool(Canvas&, std::string&)>&, const std::string&,
              std::string& error) {
  error = "this build writes SVG only (PNG needs cairo, which the Linux build has)";
  return false;
}

void ReleaseDrawingCaches() {}

}  // namespace gazerelay_client
