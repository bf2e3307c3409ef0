// The webcam page server's frame decoder on arbitrary bytes from a page: it
// must never crash, read past its input or hand out more than the message
// limit; a frame it takes must be one the page may send (text in UTF-8), and
// every failure must carry a close code the engine sends.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridges/webcam/websocket_frame.h"

namespace webcam = gazeengine::service::webcam;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A stream of frames, as the server decodes them one after another.
  while (!bytes.empty()) {
    const webcam::FrameResult frame = webcam::DecodeClientFrame(bytes);
    using Status = webcam::FrameResult::Status;
    if (frame.status == Status::NeedMore) break;
    if (frame.status == Status::Fail) {
      if (frame.close_code != webcam::kProtocolError &&
          frame.close_code != webcam::kUnsupportedData &&
          frame.close_code != webcam::kInvalidPayload &&
          frame.close_code != webcam::kMessageTooBig) {
        std::abort();
      }
      break;
    }
    if (frame.consumed == 0 || frame.consumed > bytes.size() ||
        frame.payload.size() > webcam::kMaxMessage) {
      std::abort();
    }
    if (frame.opcode != webcam::kText && frame.payload.size() > 125) std::abort();
    if (frame.opcode == webcam::kText && !webcam::ValidUtf8(frame.payload)) std::abort();
    if (frame.opcode != webcam::kText && frame.opcode != webcam::kClose &&
        frame.opcode != webcam::kPing && frame.opcode != webcam::kPong) {
      std::abort();
    }
    bytes.remove_prefix(frame.consumed);
  }
  return 0;
}
