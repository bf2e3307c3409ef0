#pragma once
// The page's messages to the engine, one WebSocket text frame each:
//   gaze X Y        a prediction, X and Y fractions of the page's viewport
//   tracked         still tracked, no new prediction since the last point
//   face            a face, no prediction yet (not calibrated)
//   noface          no face
//   validation PX   the validation's mean error in pixels of the viewport
//   hidden, visible the page was hidden or shown again

#include <string>
#include <string_view>

namespace gazeengine::service::webcam {

struct PageMessage {
  enum class Kind {
    Gaze,
    Tracked,
    Face,
    NoFace,
    Calibrating,
    Validation,
    Hidden,
    Visible,
    Unknown
  };
  Kind kind = Kind::Unknown;
  double x = 0;  // Gaze
  double y = 0;  // Gaze
  // Validation, each 0 or more: the mean offset from the targets and the
  // RMS from one sample to the next, in the page's pixels and in degrees of
  // visual angle.
  double accuracy_px = 0;
  double precision_px = 0;
  double accuracy_deg = 0;
  double precision_deg = 0;
};

// Words separated by single spaces, numbers finite; anything else is Unknown.
PageMessage ParsePageMessage(std::string_view text);

// `text` fit for one log line: at most 40 characters, anything but
// printable ASCII as '?', "..." when cut.
std::string Printable(std::string_view text);

}  // namespace gazeengine::service::webcam
