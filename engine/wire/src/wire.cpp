#include "gazeengine/wire.h"

#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

// Bodies, in field order (all little-endian):
//   Hello             u8 version, str peer
//   SubscribeState    str path
//   UnsubscribeState  str path
//   CommitSnapshot    u32 request, str interactor, u16 n, n x i32 behavior, i32 mode
//   GetState          u32 request, str path
//   StateChanged      u16 n, n x (str path, i32 value)
//   StateReply        u32 request, i32 result, u16 n, n x (str path, i32 value)
//   CommitReply       u32 request, i32 result
//   GazePoint         f64 timestamp, u64 sequence, f64 x, f64 y
//   Heartbeat         (empty)
// A body must be used up exactly: trailing bytes make it malformed.

namespace gazeengine::wire {
namespace {

static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);

constexpr std::size_t kGazePointBodySize = 32;

template <class T>
FrameType TypeOf() {
  if constexpr (std::is_same_v<T, Hello>) return FrameType::Hello;
  if constexpr (std::is_same_v<T, SubscribeState>) return FrameType::SubscribeState;
  if constexpr (std::is_same_v<T, UnsubscribeState>) return FrameType::UnsubscribeState;
  if constexpr (std::is_same_v<T, CommitSnapshot>) return FrameType::CommitSnapshot;
  if constexpr (std::is_same_v<T, GetState>) return FrameType::GetState;
  if constexpr (std::is_same_v<T, StateChanged>) return FrameType::StateChanged;
  if constexpr (std::is_same_v<T, StateReply>) return FrameType::StateReply;
  if constexpr (std::is_same_v<T, CommitReply>) return FrameType::CommitReply;
  if constexpr (std::is_same_v<T, GazePoint>) return FrameType::GazePoint;
  if constexpr (std::is_same_v<T, Heartbeat>) return FrameType::Heartbeat;
}

// The header's version byte: the version that introduced the type.
std::uint8_t VersionOf(FrameType type) {
  return type == FrameType::Heartbeat ? kHeartbeatVersion : 1;
}

// Writes into a buffer that the caller has already sized; every Put is
// bounds-free because the size was computed first.
class Writer {
 public:
  explicit Writer(char* at) : at_(at) {}
  void U8(std::uint8_t v) { *at_++ = static_cast<char>(v); }
  void U16(std::uint16_t v) { Le(v); }
  void U32(std::uint32_t v) { Le(v); }
  void I32(std::int32_t v) { Le(static_cast<std::uint32_t>(v)); }
  void U64(std::uint64_t v) { Le(v); }
  void F64(double v) { Le(std::bit_cast<std::uint64_t>(v)); }
  void Str(const std::string& s) {
    U16(static_cast<std::uint16_t>(s.size()));
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }

 private:
  template <class U>
  void Le(U v) {
    for (std::size_t i = 0; i < sizeof(U); ++i) *at_++ = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  char* at_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::byte> body) : body_(body) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && pos_ == body_.size(); }

  std::uint8_t U8() { return static_cast<std::uint8_t>(Le<std::uint8_t>()); }
  std::uint16_t U16() { return Le<std::uint16_t>(); }
  std::uint32_t U32() { return Le<std::uint32_t>(); }
  std::int32_t I32() { return static_cast<std::int32_t>(Le<std::uint32_t>()); }
  std::uint64_t U64() { return Le<std::uint64_t>(); }
  double F64() { return std::bit_cast<double>(Le<std::uint64_t>()); }

  void Str(std::string& out) {
    const std::size_t size = U16();
    if (!ok_ || size > kMaxStringSize || size > body_.size() - pos_) {
      ok_ = false;
      return;
    }
    const char* begin = reinterpret_cast<const char*>(body_.data() + pos_);
    if (std::memchr(begin, '\0', size) != nullptr) {
      ok_ = false;
      return;
    }
    out.assign(begin, size);
    pos_ += size;
  }

  // A list count, refused when over the limit or when the rest of the body
  // cannot hold that many items of at least `min_item` bytes, so a hostile
  // count never makes us reserve memory for items that are not there.
  std::size_t Count(std::size_t min_item) {
    const std::size_t count = U16();
    if (!ok_ || count > kMaxStateEntries || count * min_item > body_.size() - pos_) {
      ok_ = false;
      return 0;
    }
    return count;
  }

 private:
  template <class U>
  U Le() {
    if (!ok_ || body_.size() - pos_ < sizeof(U)) {
      ok_ = false;
      return 0;
    }
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i)
      v = static_cast<U>(
          v | (static_cast<U>(std::to_integer<std::uint8_t>(body_[pos_ + i])) << (8 * i)));
    pos_ += sizeof(U);
    return v;
  }
  std::span<const std::byte> body_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

bool StringFits(const std::string& s) {
  return s.size() <= kMaxStringSize && s.find('\0') == std::string::npos;
}
std::size_t StrSize(const std::string& s) { return 2 + s.size(); }

bool EntriesFit(const std::vector<StateEntry>& entries, std::size_t& size) {
  if (entries.size() > kMaxStateEntries) return false;
  size += 2;
  for (const auto& e : entries) {
    if (!StringFits(e.path)) return false;
    size += StrSize(e.path) + 4;
  }
  return true;
}

// Body size of `m`, or false when it breaks a limit.
bool BodySize(const Hello& m, std::size_t& size) {
  size = 1 + StrSize(m.peer);
  return StringFits(m.peer);
}
bool BodySize(const SubscribeState& m, std::size_t& size) {
  size = StrSize(m.path);
  return StringFits(m.path);
}
bool BodySize(const UnsubscribeState& m, std::size_t& size) {
  size = StrSize(m.path);
  return StringFits(m.path);
}
bool BodySize(const CommitSnapshot& m, std::size_t& size) {
  size = 4 + StrSize(m.interactor_id) + 2 + 4 * m.behaviors.size() + 4;
  return StringFits(m.interactor_id) && m.behaviors.size() <= kMaxStateEntries;
}
bool BodySize(const GetState& m, std::size_t& size) {
  size = 4 + StrSize(m.path);
  return StringFits(m.path);
}
bool BodySize(const StateChanged& m, std::size_t& size) {
  size = 0;
  return EntriesFit(m.states, size);
}
bool BodySize(const StateReply& m, std::size_t& size) {
  size = 8;
  return EntriesFit(m.states, size);
}
bool BodySize(const CommitReply&, std::size_t& size) {
  size = 8;
  return true;
}
bool BodySize(const GazePoint&, std::size_t& size) {
  size = kGazePointBodySize;
  return true;
}
bool BodySize(const Heartbeat&, std::size_t& size) {
  size = 0;
  return true;
}

void PutEntries(Writer& w, const std::vector<StateEntry>& entries) {
  w.U16(static_cast<std::uint16_t>(entries.size()));
  for (const auto& e : entries) {
    w.Str(e.path);
    w.I32(e.value);
  }
}

void PutBody(Writer& w, const Hello& m) {
  w.U8(m.version);
  w.Str(m.peer);
}
void PutBody(Writer& w, const SubscribeState& m) { w.Str(m.path); }
void PutBody(Writer& w, const UnsubscribeState& m) { w.Str(m.path); }
void PutBody(Writer& w, const CommitSnapshot& m) {
  w.U32(m.request_id);
  w.Str(m.interactor_id);
  w.U16(static_cast<std::uint16_t>(m.behaviors.size()));
  for (std::int32_t b : m.behaviors) w.I32(b);
  w.I32(m.gaze_point_mode);
}
void PutBody(Writer& w, const GetState& m) {
  w.U32(m.request_id);
  w.Str(m.path);
}
void PutBody(Writer& w, const StateChanged& m) { PutEntries(w, m.states); }
void PutBody(Writer& w, const StateReply& m) {
  w.U32(m.request_id);
  w.I32(m.result);
  PutEntries(w, m.states);
}
void PutBody(Writer& w, const CommitReply& m) {
  w.U32(m.request_id);
  w.I32(m.result);
}
void PutBody(Writer& w, const GazePoint& m) {
  w.F64(m.timestamp_ms);
  w.U64(m.sequence);
  w.F64(m.x);
  w.F64(m.y);
}
void PutBody(Writer&, const Heartbeat&) {}

void GetEntries(Reader& r, std::vector<StateEntry>& entries) {
  const std::size_t count = r.Count(2 + 4);
  entries.resize(count);
  for (auto& e : entries) {
    r.Str(e.path);
    e.value = r.I32();
  }
}

void GetBody(Reader& r, Hello& m) {
  m.version = r.U8();
  r.Str(m.peer);
}
void GetBody(Reader& r, SubscribeState& m) { r.Str(m.path); }
void GetBody(Reader& r, UnsubscribeState& m) { r.Str(m.path); }
void GetBody(Reader& r, CommitSnapshot& m) {
  m.request_id = r.U32();
  r.Str(m.interactor_id);
  m.behaviors.resize(r.Count(4));
  for (auto& b : m.behaviors) b = r.I32();
  m.gaze_point_mode = r.I32();
}
void GetBody(Reader& r, GetState& m) {
  m.request_id = r.U32();
  r.Str(m.path);
}
void GetBody(Reader& r, StateChanged& m) { GetEntries(r, m.states); }
void GetBody(Reader& r, StateReply& m) {
  m.request_id = r.U32();
  m.result = r.I32();
  GetEntries(r, m.states);
}
void GetBody(Reader& r, CommitReply& m) {
  m.request_id = r.U32();
  m.result = r.I32();
}
void GetBody(Reader& r, GazePoint& m) {
  m.timestamp_ms = r.F64();
  m.sequence = r.U64();
  m.x = r.F64();
  m.y = r.F64();
}
void GetBody(Reader&, Heartbeat&) {}

// Decodes a body of type T into `message`, reusing the alternative already
// held when it is the same type, so a stream of gaze points never allocates.
template <class T>
bool DecodeAs(std::span<const std::byte> body, Message& message) {
  T* target = std::get_if<T>(&message);
  if (target == nullptr) target = &message.emplace<T>();
  Reader reader(body);
  GetBody(reader, *target);
  return reader.done();
}

bool DecodeBody(FrameType type, std::span<const std::byte> body, Message& message) {
  switch (type) {
    case FrameType::Hello:
      return DecodeAs<Hello>(body, message);
    case FrameType::SubscribeState:
      return DecodeAs<SubscribeState>(body, message);
    case FrameType::UnsubscribeState:
      return DecodeAs<UnsubscribeState>(body, message);
    case FrameType::CommitSnapshot:
      return DecodeAs<CommitSnapshot>(body, message);
    case FrameType::GetState:
      return DecodeAs<GetState>(body, message);
    case FrameType::StateChanged:
      return DecodeAs<StateChanged>(body, message);
    case FrameType::StateReply:
      return DecodeAs<StateReply>(body, message);
    case FrameType::CommitReply:
      return DecodeAs<CommitReply>(body, message);
    case FrameType::GazePoint:
      return DecodeAs<GazePoint>(body, message);
    case FrameType::Heartbeat:
      return DecodeAs<Heartbeat>(body, message);
  }
  return false;
}

bool KnownType(std::uint8_t type) {
  switch (static_cast<FrameType>(type)) {
    case FrameType::Hello:
    case FrameType::SubscribeState:
    case FrameType::UnsubscribeState:
    case FrameType::CommitSnapshot:
    case FrameType::GetState:
    case FrameType::StateChanged:
    case FrameType::StateReply:
    case FrameType::CommitReply:
    case FrameType::GazePoint:
    case FrameType::Heartbeat:
      return true;
  }
  return false;
}

std::uint8_t ByteAt(std::span<const std::byte> input, std::size_t i) {
  return std::to_integer<std::uint8_t>(input[i]);
}

}  // namespace

bool Encode(const Message& message, std::string& out) {
  return std::visit(
      [&out](const auto& m) {
        std::size_t body = 0;
        if (!BodySize(m, body) || body > kMaxBodySize) return false;
        const std::size_t start = out.size();
        out.resize(start + kHeaderSize + body);
        Writer w(out.data() + start);
        const FrameType type = TypeOf<std::decay_t<decltype(m)>>();
        w.U8(VersionOf(type));
        w.U8(static_cast<std::uint8_t>(type));
        w.U16(0);
        w.U32(static_cast<std::uint32_t>(body));
        PutBody(w, m);
        return true;
      },
      message);
}

DecodeResult Decode(std::span<const std::byte> input, Message& message) {
  if (input.size() < kHeaderSize) return {DecodeStatus::NeedMore, 0};
  // The header is judged before waiting for a body, so a bad length or type
  // fails at once instead of leaving the reader waiting for bytes.
  const std::uint8_t version = ByteAt(input, 0);
  if (version < kOldestWireVersion || version > kWireVersion) return {DecodeStatus::BadVersion, 0};
  const std::uint8_t type = ByteAt(input, 1);
  if (!KnownType(type)) return {DecodeStatus::UnknownType, 0};
  if (version != VersionOf(static_cast<FrameType>(type))) return {DecodeStatus::BadVersion, 0};
  if (ByteAt(input, 2) != 0 || ByteAt(input, 3) != 0) return {DecodeStatus::Malformed, 0};
  const std::size_t body = static_cast<std::size_t>(ByteAt(input, 4)) |
                           static_cast<std::size_t>(ByteAt(input, 5)) << 8 |
                           static_cast<std::size_t>(ByteAt(input, 6)) << 16 |
                           static_cast<std::size_t>(ByteAt(input, 7)) << 24;
  if (body > kMaxBodySize) return {DecodeStatus::Oversized, 0};
  if (static_cast<FrameType>(type) == FrameType::GazePoint && body != kGazePointBodySize)
    return {DecodeStatus::Malformed, 0};
  if (static_cast<FrameType>(type) == FrameType::Heartbeat && body != 0)
    return {DecodeStatus::Malformed, 0};
  if (input.size() - kHeaderSize < body) return {DecodeStatus::NeedMore, 0};
  if (!DecodeBody(static_cast<FrameType>(type), input.subspan(kHeaderSize, body), message))
    return {DecodeStatus::Malformed, 0};
  return {DecodeStatus::Ok, kHeaderSize + body};
}

const char* DecodeStatusName(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok:
      return "ok";
    case DecodeStatus::NeedMore:
      return "need more";
    case DecodeStatus::BadVersion:
      return "bad version";
    case DecodeStatus::UnknownType:
      return "unknown type";
    case DecodeStatus::Oversized:
      return "oversized";
    case DecodeStatus::Malformed:
      return "malformed";
  }
  return "unknown";
}

}  // namespace gazeengine::wire
