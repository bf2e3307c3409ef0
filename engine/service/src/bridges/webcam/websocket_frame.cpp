#include "bridges/webcam/websocket_frame.h"

namespace gazeengine::service::webcam {
namespace {

FrameResult Fail(std::uint16_t code) {
  FrameResult result;
  result.status = FrameResult::Status::Fail;
  result.close_code = code;
  return result;
}

}  // namespace

FrameResult DecodeClientFrame(std::string_view bytes) {
  if (bytes.size() < 2) return {};
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const bool fin = (byte(0) & 0x80) != 0;
  const std::uint8_t opcode = byte(0) & 0x0F;
  const bool masked = (byte(1) & 0x80) != 0;
  // No extension was negotiated, so the reserved bits are zero.
  if ((byte(0) & 0x70) != 0 || !masked) return Fail(kProtocolError);
  const bool control = (opcode & 0x08) != 0;
  if (opcode == kBinary) return Fail(kUnsupportedData);
  if (opcode != kText && opcode != kClose && opcode != kPing && opcode != kPong) {
    return Fail(kProtocolError);  // a continuation (we never began a fragmented message) or unknown
  }
  if (!fin) return Fail(kProtocolError);

  std::uint64_t length = byte(1) & 0x7F;
  std::size_t at = 2;
  if (length == 126 || length == 127) {
    const std::size_t width = length == 126 ? 2 : 8;
    if (bytes.size() < at + width) return {};
    length = 0;
    for (std::size_t i = 0; i < width; ++i) length = length << 8 | byte(at + i);
    at += width;
    // The shortest form is required, and the top bit of the 64-bit form is 0.
    if ((width == 2 && length < 126) || (width == 8 && (length <= 0xFFFF || length >> 63))) {
      return Fail(kProtocolError);
    }
  }
  if (control && length > 125) return Fail(kProtocolError);
  if (length > kMaxMessage) return Fail(kMessageTooBig);
  if (bytes.size() < at + 4 + length) return {};
  const std::size_t mask_at = at;
  at += 4;

  FrameResult result;
  result.status = FrameResult::Status::Frame;
  result.opcode = opcode;
  result.payload.resize(static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < length; ++i) {
    result.payload[i] = static_cast<char>(byte(at + i) ^ byte(mask_at + i % 4));
  }
  if (opcode == kClose && length == 1) return Fail(kProtocolError);
  result.consumed = at + static_cast<std::size_t>(length);
  return result;
}

std::string EncodeServerFrame(std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) {
      frame += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xFF);
    }
  }
  frame += payload;
  return frame;
}

std::string ClosePayload(std::uint16_t code) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

}  // namespace gazeengine::service::webcam
