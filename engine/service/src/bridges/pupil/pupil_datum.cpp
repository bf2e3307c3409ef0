#include "bridges/pupil/pupil_datum.h"

#include <cmath>
#include <exception>
#include <msgpack.hpp>

#include "bridges/bridge.h"

namespace gazeengine::service::pupil {
namespace {

// Containers in a real message hold a handful of items (a gaze datum has a
// few dozen keys, its pupil data nests five or six deep). The unpacker sizes
// each container from its header before reading its items, so these bound
// what a lying header can make it allocate; the frame limit bounds the rest.
msgpack::unpack_limit Limits() {
  return msgpack::unpack_limit(/*array=*/kMaxEntries, /*map=*/1024, /*str=*/kMaxMessageBytes,
                               /*bin=*/kMaxMessageBytes, /*ext=*/kMaxMessageBytes,
                               /*depth=*/32);
}

enum class Found { Absent, Once, Twice };

// The value of `key` in `map`. A key given twice would let the peer say two
// things at once, so it makes the record bad.
Found Lookup(const msgpack::object& map, std::string_view key, const msgpack::object*& value) {
  Found found = Found::Absent;
  const msgpack::object_map& entries = map.via.map;
  for (std::uint32_t i = 0; i < entries.size; ++i) {
    const msgpack::object& k = entries.ptr[i].key;
    if (k.type == msgpack::type::STR && std::string_view(k.via.str.ptr, k.via.str.size) == key) {
      if (found == Found::Once) {
        return Found::Twice;
      }
      found = Found::Once;
      value = &entries.ptr[i].val;
    }
  }
  return found;
}

bool Number(const msgpack::object& o, double& out) {
  switch (o.type) {
    case msgpack::type::POSITIVE_INTEGER:
      out = static_cast<double>(o.via.u64);
      break;
    case msgpack::type::NEGATIVE_INTEGER:
      out = static_cast<double>(o.via.i64);
      break;
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      out = o.via.f64;
      break;
    default:
      return false;
  }
  return std::isfinite(out);
}

// One gaze datum: a map with norm_pos, confidence and, on a surface, on_surf.
bool ReadDatum(const msgpack::object& o, bool surface, Datum& d, std::string_view& why) {
  if (o.type != msgpack::type::MAP) {
    why = surface ? "an entry of gaze_on_surfaces is not a map" : "the payload is not a map";
    return false;
  }
  const msgpack::object* norm_pos = nullptr;
  const msgpack::object* confidence = nullptr;
  switch (Lookup(o, "norm_pos", norm_pos)) {
    case Found::Absent:
      why = "no norm_pos";
      return false;
    case Found::Twice:
      why = "norm_pos given twice";
      return false;
    case Found::Once:
      break;
  }
  if (norm_pos->type != msgpack::type::ARRAY || norm_pos->via.array.size != 2) {
    why = "norm_pos is not a pair";
    return false;
  }
  if (!Number(norm_pos->via.array.ptr[0], d.x) || !Number(norm_pos->via.array.ptr[1], d.y)) {
    why = "norm_pos is not two finite numbers";
    return false;
  }
  if (Lookup(o, "confidence", confidence) != Found::Once || !Number(*confidence, d.confidence)) {
    why = "no confidence, or not one finite number";
    return false;
  }
  if (d.confidence < 0 || d.confidence > 1) {
    why = "confidence outside 0..1";
    return false;
  }
  d.on_surf = true;
  if (surface) {
    const msgpack::object* on_surf = nullptr;
    if (Lookup(o, "on_surf", on_surf) != Found::Once || on_surf->type != msgpack::type::BOOLEAN) {
      why = "no on_surf, or not one boolean";
      return false;
    }
    d.on_surf = on_surf->via.boolean;
  }
  const msgpack::object* timestamp = nullptr;
  switch (Lookup(o, "timestamp", timestamp)) {
    case Found::Absent:
      break;
    case Found::Twice:
      why = "timestamp given twice";
      return false;
    case Found::Once:
      if (double t = 0; Number(*timestamp, t)) d.timestamp = t;
      break;
  }
  d.valid = bridge::PlausibleFraction(d.x) && bridge::PlausibleFraction(d.y);
  return true;
}

}  // namespace

bool DecodePayload(Topic topic, std::string_view payload, std::vector<Datum>& out,
                   std::string_view& why) {
  if (payload.size() > kMaxMessageBytes) {
    why = "the payload is too large";
    return false;
  }
  msgpack::object_handle handle;
  try {
    std::size_t used = 0;
    handle = msgpack::unpack(payload.data(), payload.size(), used, nullptr, nullptr, Limits());
    if (used != payload.size()) {
      why = "bytes after the msgpack value";
      return false;
    }
  } catch (const std::exception&) {
    // Truncated or malformed msgpack, a container past the limits, or no
    // memory for what the headers claim.
    why = "not msgpack, or past the size limits";
    return false;
  }
  const msgpack::object& root = handle.get();
  if (topic == Topic::Gaze) {
    Datum d;
    if (!ReadDatum(root, false, d, why)) {
      return false;
    }
    out.push_back(d);
    return true;
  }
  if (root.type != msgpack::type::MAP) {
    why = "the payload is not a map";
    return false;
  }
  const msgpack::object* entries = nullptr;
  if (Lookup(root, "gaze_on_surfaces", entries) != Found::Once ||
      entries->type != msgpack::type::ARRAY) {
    why = "no gaze_on_surfaces, or not one array";
    return false;
  }
  const std::size_t before = out.size();
  for (std::uint32_t i = 0; i < entries->via.array.size; ++i) {
    Datum d;
    if (!ReadDatum(entries->via.array.ptr[i], true, d, why)) {
      out.resize(before);
      return false;
    }
    out.push_back(d);
  }
  return true;
}

bool Binocular(std::string_view topic) {
  if (topic.ends_with('.')) {
    topic.remove_suffix(1);
  }
  const std::size_t dot = topic.rfind('.');
  return dot != std::string_view::npos && topic.substr(dot + 1) == "01";
}

}  // namespace gazeengine::service::pupil
