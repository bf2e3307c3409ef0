#pragma once
// The gaze in one message of Pupil Core's network API, read from its msgpack
// payload: the map in the frame after the topic.
//
// A `gaze.` message is one gaze datum:
//     {"norm_pos": [x, y], "confidence": c, "timestamp": t, "base_data": [...], ...}
// A `surfaces.NAME` message is one world-camera frame in which the surface was
// found; "gaze_on_surfaces" lists the gaze mapped onto it since the frame
// before, each entry with "norm_pos", "confidence" and "on_surf".
// norm_pos is in fractions with the origin at the bottom left. Keys other than
// these are passed over, so newer versions of the peer that add fields still
// work.
//
// The payload is outside input: it is read with bounded container sizes and
// depth, and every number that is kept is checked to be finite.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace gazeengine::service::pupil {

// The largest frame the bridge takes (ZMQ_MAXMSGSIZE) and the largest payload
// the decoder reads. A gaze datum with its pupil data is a few KiB; a surface
// message carries a few dozen of them at most.
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
// More gaze entries than this in one surface message is no world-camera frame.
inline constexpr std::size_t kMaxEntries = 4096;

enum class Topic {
  Gaze,     // gaze.*: one datum, always on the screen the peer maps to
  Surface,  // surfaces.NAME: the datums in its gaze_on_surfaces
};

struct Datum {
  double x = 0;           // norm_pos, from the left
  double y = 0;           // norm_pos, from the bottom
  double confidence = 0;  // 0..1
  bool on_surf = true;    // Gaze: always true
  // norm_pos is a place on the screen (bridge::PlausibleFraction). A datum
  // that is off the surface or of low confidence may lie anywhere; one that
  // is neither but not valid is no gaze point.
  bool valid = false;
  // "timestamp": when the eye cameras took it, in seconds on the peer's
  // clock. Optional: a datum without one (or with one that is not a finite
  // number) is still gaze, timed by its arrival.
  std::optional<double> timestamp;
};

// Whether a gaze topic is of both eyes ("gaze.3d.01.") rather than of one
// ("gaze.3d.0.", "gaze.2d.1."). When one eye is poorly detected the peer
// publishes each eye's own gaze, interleaved with the binocular gaze while
// there is any; the binocular datum is the better one.
bool Binocular(std::string_view topic);

// The datums in `payload` (appended to `out`: one for Gaze, any number for
// Surface). False when the payload is not a sound message of its topic; then
// `why` says what is wrong and `out` is as it was.
bool DecodePayload(Topic topic, std::string_view payload, std::vector<Datum>& out,
                   std::string_view& why);

}  // namespace gazeengine::service::pupil
