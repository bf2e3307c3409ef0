// The Pupil bridge's reader of msgpack payloads: what it makes of sound gaze
// and surface messages, and that a payload from a broken or hostile peer is a
// bad record rather than a point, an exception or an allocation of what its
// headers claim.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <msgpack.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "bridges/bridge.h"
#include "bridges/pupil/pupil_datum.h"

namespace gazeengine::service::pupil {

// Compares exactly, with no tolerance: the expected values are the same literals that went into
// the payload, and msgpack carries them without rounding. A datum with a NaN in it would never
// match, not even itself. Two missing timestamps are equal, and a missing one differs from any
// that is set. It stands outside the unnamed namespace below so that std::vector's comparison
// finds it by argument-dependent lookup.
bool operator==(const Datum& a, const Datum& b) {
  return a.x == b.x && a.y == b.y && a.confidence == b.confidence && a.on_surf == b.on_surf &&
         a.valid == b.valid && a.timestamp == b.timestamp;
}

// gtest prints mismatched vectors through this, so a failed case shows its fields and not raw
// bytes. The time is left out when there is none: {0.5, 0.5, c 1, on, valid} is a datum without a
// timestamp.
std::ostream& operator<<(std::ostream& out, const Datum& d) {
  return out << "{" << d.x << ", " << d.y << ", c " << d.confidence
             << (d.on_surf ? ", on" : ", off") << (d.valid ? ", valid" : ", invalid")
             << (d.timestamp ? ", t " + std::to_string(*d.timestamp) : std::string()) << "}";
}

namespace {

// msgpack values built in place, so each case reads like the message it is.
using Buffer = msgpack::sbuffer;
using Packer = msgpack::packer<Buffer>;
using Value = std::function<void(Buffer&)>;

// Like the builders after it, this returns a closure that appends one value to the buffer it is
// given. Nothing is encoded until Bytes() runs the outermost closure, which is what lets values
// nest freely.
Value Num(double v) {
  return [v](Buffer& b) { Packer(b).pack_double(v); };
}
Value F32(float v) {
  return [v](Buffer& b) { Packer(b).pack_float(v); };
}
// pack_int64 chooses the shortest integer form that holds the value, so Int(0) takes one byte. The
// reader has to accept such integers wherever it accepts a float.
Value Int(std::int64_t v) {
  return [v](Buffer& b) { Packer(b).pack_int64(v); };
}
Value Str(std::string v) {
  return [v](Buffer& b) { Packer(b).pack(v); };
}
// Writes msgpack's own true and false, which are other types on the wire than Int(1) and Int(0).
// The case "on_surf a number" rests on that difference.
Value Bool(bool v) {
  return [v](Buffer& b) { v ? Packer(b).pack_true() : Packer(b).pack_false(); };
}
// Bytes as they are, for what a packer would not write.
Value Raw(std::string bytes) {
  // No header is added. Inside Map or Arr the bytes must form exactly one complete value, or the
  // count in the enclosing header no longer fits what follows it.
  return [bytes](Buffer& b) { b.write(bytes.data(), bytes.size()); };
}
Value Arr(std::vector<Value> items) {
  return [items](Buffer& b) {
    // An msgpack array is a count followed by that many values, with no end mark, so the header
    // has to go out before the items and its count must equal the number of items run.
    Packer(b).pack_array(static_cast<std::uint32_t>(items.size()));
    for (const Value& item : items) item(b);
  };
}
// The fields are a vector of pairs and not a std::map, so they keep their order, a key may come
// twice, and a key may be of any type. The cases with a repeated norm_pos and with Int(7) as a key
// need this.
Value Map(std::vector<std::pair<Value, Value>> fields) {
  return [fields](Buffer& b) {
    Packer(b).pack_map(static_cast<std::uint32_t>(fields.size()));
    for (const auto& [key, value] : fields) {
      key(b);
      value(b);
    }
  };
}
// Runs the closures against a fresh buffer. The length is passed on explicitly because an encoded
// payload may contain zero bytes.
std::string Bytes(const Value& v) {
  Buffer buffer;
  v(buffer);
  return std::string(buffer.data(), buffer.size());
}

// A gaze datum as the peer sends one, with fields the reader passes over.
Value Gaze(Value x, Value y, Value confidence) {
  // The coordinates and the confidence come in as Values, not doubles, so that a case can put a
  // string, an integer or a NaN where a number belongs and leave the rest of the message sound.
  return Map({{Str("topic"), Str("gaze.3d.01.")},
              {Str("norm_pos"), Arr({std::move(x), std::move(y)})},
              {Str("confidence"), std::move(confidence)},
              {Str("timestamp"), Num(8123.25)},
              {Str("base_data"),
               Arr({Map({{Str("ellipse"), Map({{Str("center"), Arr({Num(96), Num(96)})}})}})})}});
}
// An entry has no timestamp key of its own. The 8123.25 inside base_data must not be taken for
// one, which is why the surface cases expect D() and not G().
Value OnSurface(double x, double y, double confidence, bool on) {
  return Map({{Str("norm_pos"), Arr({Num(x), Num(y)})},
              {Str("confidence"), Num(confidence)},
              {Str("on_surf"), Bool(on)},
              {Str("base_data"), Arr({Str("gaze.3d.01."), Num(8123.25)})}});
}
// The timestamp here belongs to the message as a whole. The expected entries carry none, so a
// reader that handed it down to them would fail the surface cases.
Value Surface(Value entries) {
  return Map({{Str("name"), Str("screen")},
              {Str("surf_to_img_trans"), Arr({Arr({Num(1), Num(0)}), Arr({Num(0), Num(1)})})},
              {Str("gaze_on_surfaces"), std::move(entries)},
              {Str("timestamp"), Num(8123.25)}});
}

// on_surf defaults to true for gaze cases too: a gaze message has no such key, and its datum is
// expected to come out as on the surface.
Datum D(double x, double y, double confidence, bool on_surf = true, bool valid = true) {
  return {x, y, confidence, on_surf, valid, std::nullopt};
}
// A datum of Gaze(): stamped 8123.25 on the peer's clock.
Datum G(double x, double y, double confidence, bool valid = true) {
  // The stamp must stay equal to the one Gaze() packs, since the comparison is exact. 8123.25 has
  // an exact binary form.
  return {x, y, confidence, true, valid, 8123.25};
}

// Only for payloads that must be refused. NaN is not equal to itself, so an expected Datum holding
// it could not match even a right result.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One row of the table: the topic tells DecodePayload which message layout to expect, so the same
// bytes can be sound under one topic and refused under the other, as the last case shows.
struct Case {
  const char* name;
  Topic topic;
  std::string payload;
  // An empty vector is not the same as nullopt: "a frame without gaze" is a sound message that
  // adds nothing.
  std::optional<std::vector<Datum>> expected;  // nullopt: a bad record
};

std::vector<Case> Cases() {
  // Also the base of the truncated, trailing-byte and wrong-topic cases, so each of those differs
  // from an accepted payload in one respect only.
  const std::string good = Bytes(Gaze(Num(0.25), Num(0.75), Num(0.9)));
  std::string nested = "\x01";
  // 0x91 heads an array of one element and 0x01 is the integer 1, so a hundred rounds give a
  // hundred nested arrays in 101 bytes. In deep_datum they sit under a key the reader otherwise
  // passes over, beside a sound norm_pos and confidence, which leaves the depth as the one ground
  // for refusal.
  for (int i = 0; i < 100; ++i) nested = "\x91" + nested;  // [[[...1...]]]
  const std::string deep_datum = Bytes(Map({{Str("norm_pos"), Arr({Num(0.5), Num(0.5)})},
                                            {Str("confidence"), Num(1)},
                                            {Str("base_data"), Raw(nested)}}));
  // Two kinds of bad number are told apart. A finite position far outside, such as x = -3, still
  // gives a datum, with valid false, while -0.1 and 1.2 stay valid. A position that is not finite,
  // or a confidence outside 0 to 1 such as -0.2, refuses the whole message. A timestamp that is
  // not finite costs only the time.
  return {
      {"a gaze datum", Topic::Gaze, good, {{G(0.25, 0.75, 0.9)}}},
      {"whole numbers and single floats are numbers",
       Topic::Gaze,
       Bytes(Gaze(Int(0), F32(0.5f), Int(1))),
       {{G(0, 0.5, 1)}}},
      {"low confidence is still a datum",
       Topic::Gaze,
       Bytes(Gaze(Num(0.5), Num(0.5), Num(0.2))),
       {{G(0.5, 0.5, 0.2)}}},
      {"a little past the edge is still on the screen",
       Topic::Gaze,
       Bytes(Gaze(Num(-0.1), Num(1.2), Num(0.9))),
       {{G(-0.1, 1.2, 0.9)}}},
      {"far off the screen is no point",
       Topic::Gaze,
       Bytes(Gaze(Num(-3), Num(0.5), Num(0.9))),
       {{G(-3, 0.5, 0.9, false)}}},
      {"1e308 is no point",
       Topic::Gaze,
       Bytes(Gaze(Num(0.5), Num(1e308), Num(0.9))),
       {{G(0.5, 1e308, 0.9, false)}}},
      // The time is optional: without a usable one the datum is timed by
      // its arrival, never refused for it.
      {"a timestamp that is no finite number is no time",
       Topic::Gaze,
       Bytes(Map({{Str("norm_pos"), Arr({Num(0.5), Num(0.5)})},
                  {Str("confidence"), Num(1)},
                  {Str("timestamp"), Num(kInf)}})),
       {{D(0.5, 0.5, 1)}}},
      {"a timestamp given twice, as any key, spoils the datum", Topic::Gaze,
       Bytes(Map({{Str("norm_pos"), Arr({Num(0.5), Num(0.5)})},
                  {Str("confidence"), Num(1)},
                  {Str("timestamp"), Num(1)},
                  {Str("timestamp"), Num(2)}})),
       std::nullopt},
      {"a whole-number timestamp",
       Topic::Gaze,
       Bytes(Map({{Str("norm_pos"), Arr({Num(0.5), Num(0.5)})},
                  {Str("confidence"), Num(1)},
                  {Str("timestamp"), Int(12)}})),
       {{Datum{0.5, 0.5, 1, true, true, 12.0}}}},
      {"other keys, of any type, are passed over",
       Topic::Gaze,
       Bytes(Map({{Int(7), Str("x")},
                  {Str("norm_pos"), Arr({Num(0.5), Num(0.5)})},
                  {Str("confidence"), Num(1)},
                  {Str("norm_pos_3d"), Str("nothing")}})),
       {{D(0.5, 0.5, 1)}}},

      {"no norm_pos", Topic::Gaze, Bytes(Map({{Str("confidence"), Num(1)}})), std::nullopt},
      {"norm_pos not an array", Topic::Gaze,
       Bytes(Map({{Str("norm_pos"), Str("0.5,0.5")}, {Str("confidence"), Num(1)}})), std::nullopt},
      {"norm_pos of three numbers", Topic::Gaze,
       Bytes(Map(
           {{Str("norm_pos"), Arr({Num(0.5), Num(0.5), Num(0.5)})}, {Str("confidence"), Num(1)}})),
       std::nullopt},
      {"norm_pos of strings", Topic::Gaze, Bytes(Gaze(Str("0.5"), Num(0.5), Num(1))), std::nullopt},
      {"norm_pos given twice", Topic::Gaze,
       Bytes(Map({{Str("norm_pos"), Arr({Num(0.5), Num(0.5)})},
                  {Str("confidence"), Num(1)},
                  {Str("norm_pos"), Arr({Num(0.1), Num(0.1)})}})),
       std::nullopt},
      {"NaN", Topic::Gaze, Bytes(Gaze(Num(kNaN), Num(0.5), Num(0.9))), std::nullopt},
      {"infinity", Topic::Gaze, Bytes(Gaze(Num(0.5), Num(-kInf), Num(0.9))), std::nullopt},
      {"confidence NaN", Topic::Gaze, Bytes(Gaze(Num(0.5), Num(0.5), Num(kNaN))), std::nullopt},
      {"negative confidence", Topic::Gaze, Bytes(Gaze(Num(0.5), Num(0.5), Num(-0.2))),
       std::nullopt},
      {"confidence above 1", Topic::Gaze, Bytes(Gaze(Num(0.5), Num(0.5), Num(1e308))),
       std::nullopt},
      {"no confidence", Topic::Gaze, Bytes(Map({{Str("norm_pos"), Arr({Num(0.5), Num(0.5)})}})),
       std::nullopt},
      {"a payload that is not a map", Topic::Gaze, Bytes(Arr({Num(0.5), Num(0.5), Num(1)})),
       std::nullopt},
      {"an empty payload", Topic::Gaze, "", std::nullopt},
      {"truncated msgpack", Topic::Gaze, good.substr(0, good.size() - 3), std::nullopt},
      {"bytes after the value", Topic::Gaze, good + '\xc0', std::nullopt},
      {"a byte msgpack never uses", Topic::Gaze, "\xc1", std::nullopt},
      // Headers that claim four billion items with nothing after them.
      {"a huge array", Topic::Gaze, std::string("\xdd\xff\xff\xff\xff", 5), std::nullopt},
      {"a huge map", Topic::Gaze, std::string("\xdf\xff\xff\xff\xff", 5), std::nullopt},
      {"a huge string", Topic::Gaze, std::string("\x81\xdb\xff\xff\xff\xff", 6), std::nullopt},
      {"nesting past the depth limit", Topic::Gaze, deep_datum, std::nullopt},
      {"a payload past the size limit", Topic::Gaze,
       Bytes(Map({{Str("norm_pos"), Arr({Num(0.5), Num(0.5)})},
                  {Str("confidence"), Num(1)},
                  {Str("pad"), Str(std::string(kMaxMessageBytes, 'x'))}})),
       std::nullopt},

      {"gaze on the surface",
       Topic::Surface,
       Bytes(Surface(Arr({OnSurface(0.25, 0.25, 0.95, true)}))),
       {{D(0.25, 0.25, 0.95)}}},
      {"gaze off the surface may lie anywhere",
       Topic::Surface,
       Bytes(Surface(Arr({OnSurface(1.7, -2.4, 0.95, false)}))),
       {{D(1.7, -2.4, 0.95, false, false)}}},
      {"every entry, in order",
       Topic::Surface,
       Bytes(Surface(Arr({OnSurface(0.1, 0.2, 0.9, true), OnSurface(0.3, 0.4, 0.5, true)}))),
       {{D(0.1, 0.2, 0.9), D(0.3, 0.4, 0.5)}}},
      {"a frame without gaze", Topic::Surface, Bytes(Surface(Arr({}))), {{}}},
      {"no on_surf", Topic::Surface, Bytes(Surface(Arr({Gaze(Num(0.5), Num(0.5), Num(0.9))}))),
       std::nullopt},
      {"on_surf a number", Topic::Surface,
       Bytes(Surface(Arr({Map({{Str("norm_pos"), Arr({Num(0.5), Num(0.5)})},
                               {Str("confidence"), Num(1)},
                               {Str("on_surf"), Int(1)}})}))),
       std::nullopt},
      {"one bad entry spoils the message", Topic::Surface,
       Bytes(Surface(Arr({OnSurface(0.1, 0.2, 0.9, true), OnSurface(kNaN, 0.4, 0.5, true)}))),
       std::nullopt},
      {"an entry that is not a map", Topic::Surface, Bytes(Surface(Arr({Num(0.5)}))), std::nullopt},
      {"gaze_on_surfaces not an array", Topic::Surface, Bytes(Surface(Str("none"))), std::nullopt},
      {"a gaze datum on a surface's topic", Topic::Surface, good, std::nullopt},
  };
}

TEST(PupilDatum, ReadsSoundMessagesAndRefusesTheRest) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // What was there before stays, whatever the payload.
    const Datum earlier = D(0.5, 0.5, 1);
    // Starting with one datum exposes a reader that clears the vector or leaves half a message in
    // it. In "one bad entry spoils the message" the first entry is sound, and it must not be left
    // behind when the second is refused.
    std::vector<Datum> out = {earlier};
    std::string_view why;
    const bool sound = DecodePayload(c.topic, c.payload, out, why);
    // A wrong verdict ends the test here, because the checks below assume that the verdict and the
    // expectation agree. The reason is printed for a payload that should have been read.
    ASSERT_EQ(sound, c.expected.has_value()) << why;
    std::vector<Datum> expected = {earlier};
    if (c.expected) {
      // For a refused payload nothing is appended, so the comparison below then demands that only
      // the earlier datum is left.
      expected.insert(expected.end(), c.expected->begin(), c.expected->end());
    } else {
      // A refusal has to come with a reason.
      EXPECT_FALSE(why.empty());
    }
    EXPECT_EQ(out, expected);
  }
}

// The bridge's whole path from norm_pos (origin bottom left) to pixels.
TEST(PupilDatum, NormPosBecomesPixelsWithYFlipped) {
  const struct {
    const char* name;
    double nx, ny;
    double x, y;
  } cases[] = {
      {"bottom left is the last line", 0, 0, 0, 1079},
      {"top right is the last column", 1, 1, 1919, 0},
      {"the middle", 0.5, 0.5, 960, 540},
      {"low on the left", 0.25, 0.25, 480, 810},
      {"past the edges is the edge", -0.2, 1.3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Datum> out;
    std::string_view why;
    ASSERT_TRUE(DecodePayload(Topic::Gaze, Bytes(Gaze(Num(c.nx), Num(c.ny), Num(1))), out, why));
    ASSERT_EQ(out.size(), 1u);
    // Even -0.2 and 1.3 must count as valid here, or the clamping to the edge in the last case
    // would never be reached.
    ASSERT_TRUE(out[0].valid);
    const auto p = bridge::ToPixels(out[0].x, out[0].y, 1920, 1080, bridge::Origin::BottomLeft);
    ASSERT_TRUE(p.has_value());
    // These values are computed, not copied, so the comparison allows the few last-place steps of
    // EXPECT_DOUBLE_EQ.
    EXPECT_DOUBLE_EQ(p->x, c.x);
    EXPECT_DOUBLE_EQ(p->y, c.y);
  }
}

TEST(PupilDatum, BinocularTopicsAreTold) {
  // The last part must be exactly "01", with or without a dot after it. "010" guards against a
  // match on the beginning alone, and the bare "gaze" topics against reading a part that is not
  // there.
  const struct {
    const char* topic;
    bool binocular;
  } cases[] = {
      {"gaze.3d.01.", true}, {"gaze.2d.01.", true}, {"gaze.3d.01", true},
      {"gaze.3d.0.", false}, {"gaze.3d.1.", false}, {"gaze.2d.0.", false},
      {"gaze.", false},      {"gaze", false},       {"gaze.3d.010.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(Binocular(c.topic), c.binocular);
  }
}

}  // namespace
}  // namespace gazeengine::service::pupil
