#pragma once
// The frames between gaze-engine and its client library.
//
// A frame is an 8-byte header and a body, all little-endian:
//   byte 0     the wire version that introduced the frame's type
//   byte 1     FrameType
//   bytes 2-3  0
//   bytes 4-7  body length, at most kMaxBodySize
// Strings are a u16 length and that many bytes (at most kMaxStringSize, no NUL
// inside); lists are a u16 count (at most kMaxStateEntries) and the items.
//
// A version only ever adds types; a type's body never changes. So a frame of
// a version-1 type is the same bytes on every link, and a peer of version 1,
// which refuses any header byte but 1, reads every frame of the types it
// knows. The library's first frame is Hello with the version it speaks; the
// engine answers with a Hello of the same version when it speaks it, and
// from then on neither side sends a type newer than that version. The
// decoder never reads past the input it is given.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace gazeengine::wire {

inline constexpr std::uint8_t kWireVersion = 2;
inline constexpr std::uint8_t kOldestWireVersion = 1;
// The first version with Heartbeat, and so with the library's silence limit.
inline constexpr std::uint8_t kHeartbeatVersion = 2;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxBodySize = 16 * 1024;
inline constexpr std::size_t kMaxStringSize = 255;
inline constexpr std::size_t kMaxStateEntries = 64;

enum class FrameType : std::uint8_t {
  Hello = 1,             // both ways, first
  SubscribeState = 2,    // library -> engine
  UnsubscribeState = 3,  // library -> engine
  CommitSnapshot = 4,    // library -> engine
  GetState = 5,          // library -> engine
  StateChanged = 16,     // engine -> library
  StateReply = 17,       // engine -> library
  CommitReply = 18,      // engine -> library
  GazePoint = 19,        // engine -> library
  Heartbeat = 20,        // engine -> library, from version 2
};

struct StateEntry {
  std::string path;  // for example "userPresence" or "eyeTracking.state"
  std::int32_t value = 0;
  friend bool operator==(const StateEntry&, const StateEntry&) = default;
};

struct Hello {
  std::uint8_t version = kWireVersion;  // the version the sender speaks on this link
  std::string peer;                     // a name for diagnostics, such as "gaze-engine 0.1"
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct SubscribeState {
  std::string path;
  friend bool operator==(const SubscribeState&, const SubscribeState&) = default;
};

struct UnsubscribeState {
  std::string path;
  friend bool operator==(const UnsubscribeState&, const UnsubscribeState&) = default;
};

struct CommitSnapshot {
  std::uint32_t request_id = 0;
  std::string interactor_id;
  std::vector<std::int32_t> behaviors;  // behavior types on the interactor
  std::int32_t gaze_point_mode = 0;     // 0: no gaze-point data asked for
  friend bool operator==(const CommitSnapshot&, const CommitSnapshot&) = default;
};

struct GetState {
  std::uint32_t request_id = 0;
  std::string path;
  friend bool operator==(const GetState&, const GetState&) = default;
};

// The states that changed, each under its full path.
struct StateChanged {
  std::vector<StateEntry> states;
  friend bool operator==(const StateChanged&, const StateChanged&) = default;
};

struct StateReply {
  std::uint32_t request_id = 0;
  std::int32_t result = 0;  // a gz_result
  std::vector<StateEntry> states;
  friend bool operator==(const StateReply&, const StateReply&) = default;
};

struct CommitReply {
  std::uint32_t request_id = 0;
  std::int32_t result = 0;  // a gz_result
  friend bool operator==(const CommitReply&, const CommitReply&) = default;
};

struct GazePoint {
  double timestamp_ms = 0;
  std::uint64_t sequence = 0;
  double x = 0;
  double y = 0;
  friend bool operator==(const GazePoint&, const GazePoint&) = default;
};

// Sent by the engine to a client of version 2 or later after a second in
// which it sent that client nothing else, so that a link that stays silent
// much longer than that belongs to an engine that is stuck or gone. No body.
struct Heartbeat {
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

using Message = std::variant<Hello, SubscribeState, UnsubscribeState, CommitSnapshot, GetState,
                             StateChanged, StateReply, CommitReply, GazePoint, Heartbeat>;

// Appends the frame of `message` to `out`. False (and `out` unchanged) when the
// message breaks a limit: a string too long or holding a NUL, too many entries.
bool Encode(const Message& message, std::string& out);

enum class DecodeStatus {
  Ok,           // a frame was decoded; `consumed` bytes belong to it
  NeedMore,     // the input holds no whole frame yet; nothing consumed
  BadVersion,   // the header names a version we do not know, or not its type's
  UnknownType,  // the header names no FrameType
  Oversized,    // the body length is over kMaxBodySize
  Malformed,    // the body does not match its type
};

struct DecodeResult {
  DecodeStatus status = DecodeStatus::NeedMore;
  std::size_t consumed = 0;
};

// Decodes the first frame of `input` into `message`. Any status but Ok and
// NeedMore means the stream cannot be trusted any further.
DecodeResult Decode(std::span<const std::byte> input, Message& message);

const char* DecodeStatusName(DecodeStatus status);

}  // namespace gazeengine::wire
