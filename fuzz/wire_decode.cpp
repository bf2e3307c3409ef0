// Feeds arbitrary bytes to the frame decoder the way the link thread does:
// frame after frame until the stream is used up or cannot be trusted. Every
// frame that decodes must encode back to exactly the bytes it came from, so
// the decoder accepts nothing the encoder would not write: that covers the
// header's version byte too, which the encoder takes from the frame's type
// (a Heartbeat under version 1, or a version-1 type under 2, is refused).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "gazeengine/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = gazeengine::wire;
  std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
  wire::Message message;
  std::string again;
  for (;;) {
    const auto result = wire::Decode(input, message);
    if (result.status != wire::DecodeStatus::Ok) {
      if (result.consumed != 0) std::abort();
      break;
    }
    if (result.consumed < wire::kHeaderSize || result.consumed > input.size()) std::abort();
    again.clear();
    if (!wire::Encode(message, again) || again.size() != result.consumed ||
        std::memcmp(again.data(), input.data(), result.consumed) != 0)
      std::abort();
    input = input.subspan(result.consumed);
  }
  return 0;
}
