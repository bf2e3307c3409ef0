// The webcam page server's request reader on arbitrary bytes from a local
// client: it must never crash or read past what it was given; a request it
// takes must have come whole, with a path that starts at the root and a
// checked WebSocket key when it upgrades; a head too long is refused, never
// waited on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridges/webcam/handshake.h"
#include "bridges/webcam/http_request.h"

namespace webcam = gazeengine::service::webcam;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const webcam::RequestResult result = webcam::ReadRequest(bytes, 3493);
  using Status = webcam::RequestResult::Status;
  switch (result.status) {
    case Status::NeedMore:
      if (size >= webcam::kMaxRequestHead) std::abort();
      break;
    case Status::Ready: {
      const webcam::Request& request = result.request;
      if (result.consumed > size || result.consumed > webcam::kMaxRequestHead ||
          bytes.substr(0, result.consumed).find("\r\n\r\n") + 4 != result.consumed) {
        std::abort();
      }
      if (request.path.empty() || request.path.front() != '/') std::abort();
      if (request.upgrade && !webcam::ValidWebSocketKey(request.websocket_key)) std::abort();
      break;
    }
    case Status::Refused:
      if (result.refusal == webcam::Refusal::None) std::abort();
      if (webcam::RefusalStatus(result.refusal) < 400) std::abort();
      break;
  }
  return 0;
}
