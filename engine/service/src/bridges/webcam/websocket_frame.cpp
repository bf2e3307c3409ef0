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

bool SendableCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

bool ValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  while (i < bytes.size()) {
    const std::uint8_t lead = at(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // The second byte's range rules out overlong forms, surrogates and
    // anything past U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > bytes.size() || at(i + 1) < low || at(i + 1) > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((at(i + k) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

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
  if (opcode == kClose && length >= 2) {
    const auto code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(result.payload[0]) << 8 |
                                                 static_cast<std::uint8_t>(result.payload[1]));
    if (!SendableCloseCode(code)) return Fail(kProtocolError);
    if (!ValidUtf8(std::string_view(result.payload).substr(2))) return Fail(kInvalidPayload);
  }
  if (opcode == kText && !ValidUtf8(result.payload)) return Fail(kInvalidPayload);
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
