#include "gazeengine/wire.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace wire = gazeengine::wire;

namespace {

std::span<const std::byte> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

std::string Frame(const wire::Message& m) {
  std::string out;
  EXPECT_TRUE(wire::Encode(m, out));
  return out;
}

// A header with the given type and body, for crafting frames the encoder
// would never write.
std::string RawFrame(std::uint8_t type, const std::string& body, std::uint8_t version = 1) {
  std::string out;
  out += static_cast<char>(version);
  out += static_cast<char>(type);
  out += std::string(2, '\0');
  const auto size = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xFF);
  return out + body;
}

std::string Le16(std::uint16_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
std::string Le32(std::uint32_t v) {
  return Le16(static_cast<std::uint16_t>(v & 0xFFFF)) + Le16(static_cast<std::uint16_t>(v >> 16));
}
std::string Str(const std::string& s) { return Le16(static_cast<std::uint16_t>(s.size())) + s; }

const std::vector<wire::Message>& EveryType() {
  static const std::vector<wire::Message> messages = {
      wire::Hello{wire::kWireVersion, "gaze-engine 0.1"},
      wire::Hello{wire::kWireVersion, ""},
      wire::SubscribeState{"userPresence"},
      wire::UnsubscribeState{"status.gazeTracking"},
      wire::CommitSnapshot{7, "interactor", {2, 1}, 2},
      wire::CommitSnapshot{0, "", {}, 0},
      wire::GetState{0xFFFFFFFFu, "eyeTracking"},
      wire::StateChanged{{{"userPresence", 1}, {"status.gazeTracking", -5}}},
      wire::StateChanged{},
      wire::StateReply{3, 2, {{"eyeTracking.state", 5}}},
      wire::StateReply{4, 7, {}},
      wire::CommitReply{9, -1},
      wire::GazePoint{123.5, 42, -10.25, 1079.75},
      wire::GazePoint{std::numeric_limits<double>::infinity(),
                      std::numeric_limits<std::uint64_t>::max(), -0.0,
                      std::numeric_limits<double>::denorm_min()},
      wire::StateChanged{
          std::vector<wire::StateEntry>(wire::kMaxStateEntries, {std::string(200, 'p'), 1})},
      wire::SubscribeState{std::string(wire::kMaxStringSize, 's')},
      wire::Heartbeat{},
  };
  return messages;
}

TEST(WireCodec, EveryMessageSurvivesARoundTrip) {
  for (const auto& original : EveryType()) {
    SCOPED_TRACE(testing::Message() << "type index " << original.index());
    const std::string frame = Frame(original);
    wire::Message decoded;
    const auto result = wire::Decode(Bytes(frame), decoded);
    ASSERT_EQ(result.status, wire::DecodeStatus::Ok);
    EXPECT_EQ(result.consumed, frame.size());
    EXPECT_EQ(decoded, original);
    // Every shorter prefix is an incomplete frame, never a misread one.
    for (std::size_t size = 0; size < frame.size(); ++size) {
      wire::Message partial;
      const auto cut = wire::Decode(Bytes(frame).first(size), partial);
      ASSERT_EQ(cut.status, wire::DecodeStatus::NeedMore) << "prefix " << size;
      EXPECT_EQ(cut.consumed, 0u);
    }
  }
}

TEST(WireCodec, GazePointLayoutIsLittleEndianIeee) {
  const std::string frame = Frame(wire::GazePoint{1.0, 0x0102030405060708u, -2.0, 0.5});
  const std::string expected = RawFrame(19, std::string("\x00\x00\x00\x00\x00\x00\xF0\x3F", 8) +
                                                "\x08\x07\x06\x05\x04\x03\x02\x01" +
                                                std::string("\x00\x00\x00\x00\x00\x00\x00\xC0", 8) +
                                                std::string("\x00\x00\x00\x00\x00\x00\xE0\x3F", 8));
  EXPECT_EQ(frame, expected);
}

// A header carries the version that introduced its type, so every frame a
// library of the old version knows stays byte for byte what it reads, whatever
// version the link agreed on.
TEST(WireCodec, HeaderVersionIsTheTypesOwn) {
  const struct {
    const char* name;
    wire::Message message;
    std::string frame;
  } cases[] = {
      {"heartbeat", wire::Heartbeat{}, RawFrame(20, "", 2)},
      {"hello offering the old version", wire::Hello{1, "x"}, RawFrame(1, "\x01" + Str("x"), 1)},
      {"hello offering the current version", wire::Hello{2, "x"},
       RawFrame(1, "\x02" + Str("x"), 1)},
      {"commit reply", wire::CommitReply{1, 2}, RawFrame(18, Le32(1) + Le32(2), 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Frame(c.message), c.frame);
  }
}

TEST(WireCodec, EncoderRefusesWhatBreaksALimit) {
  const std::string too_long(wire::kMaxStringSize + 1, 'a');
  const struct {
    const char* name;
    wire::Message message;
  } cases[] = {
      {"long path", wire::SubscribeState{too_long}},
      {"NUL in path", wire::GetState{1, std::string("a\0b", 3)}},
      {"long peer", wire::Hello{1, too_long}},
      {"too many entries",
       wire::StateChanged{std::vector<wire::StateEntry>(wire::kMaxStateEntries + 1, {"a", 1})}},
      {"long entry path", wire::StateReply{1, 2, {{too_long, 1}}}},
      {"too many behaviors",
       wire::CommitSnapshot{1, "i", std::vector<std::int32_t>(wire::kMaxStateEntries + 1, 1), 0}},
      {"body over the frame limit",
       wire::StateChanged{std::vector<wire::StateEntry>(
           wire::kMaxStateEntries, {std::string(wire::kMaxStringSize, 'p'), 1})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "kept";
    EXPECT_FALSE(wire::Encode(c.message, out));
    EXPECT_EQ(out, "kept");
  }
}

TEST(WireCodec, DecoderRejectsMalformedInput) {
  using S = wire::DecodeStatus;
  std::string reserved = Frame(wire::CommitReply{1, 2});
  reserved[2] = 1;
  const std::string huge_length = std::string("\x01\x10\x00\x00", 4) + Le32(wire::kMaxBodySize + 1);
  const struct {
    const char* name;
    std::string input;
    S expected;
  } cases[] = {
      {"other version", RawFrame(1, "\x01" + Str("x"), 2), S::BadVersion},
      {"version zero", RawFrame(19, std::string(32, '\0'), 0), S::BadVersion},
      {"a version past ours", RawFrame(20, "", 3), S::BadVersion},
      {"heartbeat under version 1", RawFrame(20, "", 1), S::BadVersion},
      {"gaze point under version 2", RawFrame(19, std::string(32, '\0'), 2), S::BadVersion},
      {"heartbeat with a body, judged from the header alone",
       std::string("\x02\x14\x00\x00\x01\x00\x00\x00", 8), S::Malformed},
      {"unknown type 0", RawFrame(0, ""), S::UnknownType},
      {"unknown type 6", RawFrame(6, ""), S::UnknownType},
      {"unknown type 255", RawFrame(255, ""), S::UnknownType},
      {"oversized, judged from the header alone", huge_length, S::Oversized},
      {"reserved bytes set", reserved, S::Malformed},
      {"empty hello", RawFrame(1, ""), S::Malformed},
      {"string length past body", RawFrame(2, Le16(5) + "abc"), S::Malformed},
      {"string over the limit", RawFrame(2, Str(std::string(256, 'a'))), S::Malformed},
      {"NUL in a string", RawFrame(2, Str(std::string("a\0b", 3))), S::Malformed},
      {"trailing bytes", RawFrame(2, Str("abc") + "z"), S::Malformed},
      {"short gaze point", RawFrame(19, std::string(31, '\0')), S::Malformed},
      {"long gaze point", RawFrame(19, std::string(33, '\0')), S::Malformed},
      {"count over the limit", RawFrame(16, Le16(65) + std::string(65 * 6, '\0')), S::Malformed},
      {"count past body", RawFrame(16, Le16(3) + Str("a") + Le32(1)), S::Malformed},
      {"entry value cut", RawFrame(16, Le16(1) + Str("a") + "\x01\x00"), S::Malformed},
      {"reply without result", RawFrame(18, Le32(1)), S::Malformed},
      {"commit behaviors past body", RawFrame(4, Le32(1) + Str("i") + Le16(2) + Le32(1) + Le32(0)),
       S::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Message message;
    const auto result = wire::Decode(Bytes(c.input), message);
    EXPECT_EQ(result.status, c.expected) << wire::DecodeStatusName(result.status);
  }
}

TEST(WireCodec, ByteByByteStreamDecodesTheSameFrames) {
  std::string stream;
  for (const auto& m : EveryType()) ASSERT_TRUE(wire::Encode(m, stream));

  std::vector<wire::Message> decoded;
  std::string pending;
  for (char byte : stream) {
    pending += byte;
    for (;;) {
      wire::Message message;
      const auto result = wire::Decode(Bytes(pending), message);
      if (result.status == wire::DecodeStatus::NeedMore) break;
      ASSERT_EQ(result.status, wire::DecodeStatus::Ok);
      decoded.push_back(std::move(message));
      pending.erase(0, result.consumed);
    }
  }
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(decoded, EveryType());
}

TEST(WireCodec, DecodingReusesTheHeldMessage) {
  // A message left over from an earlier frame of another type is fully
  // replaced, and one of the same type is fully overwritten.
  wire::Message message = wire::StateReply{1, 2, {{"a", 1}, {"b", 2}}};
  const std::string frame = Frame(wire::StateReply{5, 2, {{"c", 3}}});
  ASSERT_EQ(wire::Decode(Bytes(frame), message).status, wire::DecodeStatus::Ok);
  EXPECT_EQ(message, (wire::Message{wire::StateReply{5, 2, {{"c", 3}}}}));
  const std::string point = Frame(wire::GazePoint{1, 2, 3, 4});
  ASSERT_EQ(wire::Decode(Bytes(point), message).status, wire::DecodeStatus::Ok);
  EXPECT_EQ(message, (wire::Message{wire::GazePoint{1, 2, 3, 4}}));
}

}  // namespace
