#pragma once
// WebSocket frames (RFC 6455) as the page sends them and as the engine
// answers. The decoder is a pure function, fuzzed: it decides a frame's
// fate from its header, so a frame over the limit is refused before its
// payload is waited for and the reader's buffer stays small.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gazeengine::service::webcam {

// The page's messages are a few dozen bytes.
inline constexpr std::size_t kMaxMessage = 1024;

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA
};

// Close codes the engine sends.
enum CloseCode : std::uint16_t {
  kNormalClosure = 1000,
  kProtocolError = 1002,
  kUnsupportedData = 1003,
  kInvalidPayload = 1007,
  kPolicyViolation = 1008,
  kMessageTooBig = 1009,
};

struct FrameResult {
  enum class Status { NeedMore, Frame, Fail };
  Status status = Status::NeedMore;
  std::uint8_t opcode = 0;
  std::string payload;           // unmasked
  std::size_t consumed = 0;      // when Frame
  std::uint16_t close_code = 0;  // when Fail: the code to close with
};

// The frame at the front of `bytes`, from a client: masked, final (the page
// sends no fragments), text or control, a text payload of at most
// kMaxMessage. Binary data fails with kUnsupportedData, an over-long
// payload with kMessageTooBig, text or a close reason that is not UTF-8
// with kInvalidPayload, a close code that may not be sent on the wire
// (RFC 6455 7.4) and anything else not allowed with kProtocolError.
FrameResult DecodeClientFrame(std::string_view bytes);

// Whether a peer may send `code` in a close frame: 1000-1003, 1007-1014
// and 3000-4999. 1004-1006 and 1015 are reserved, the rest unassigned.
bool SendableCloseCode(std::uint16_t code);
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(std::string_view bytes);

// A final, unmasked frame from the server.
std::string EncodeServerFrame(std::uint8_t opcode, std::string_view payload);
// A close frame's payload: the code, big-endian.
std::string ClosePayload(std::uint16_t code);

}  // namespace gazeengine::service::webcam
