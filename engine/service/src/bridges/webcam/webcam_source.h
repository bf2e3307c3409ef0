#pragma once
// The webcam source: the engine serves a calibration page on
// http://localhost:PORT/ (127.0.0.1 only), a browser gaze estimator runs in
// it, and the page sends its predictions back over a WebSocket on /gaze.
// The address holds a token drawn for the run (page_access.h).

#include <cstdint>
#include <memory>
#include <string>

#include "gazeengine/service/source.h"

namespace gazeengine::service {

inline constexpr std::uint16_t kWebcamDefaultPort = 3493;

struct WebcamOptions {
  std::uint16_t port = kWebcamDefaultPort;  // 0: a free port, which the log names
  std::string page;                         // --page; empty: beside the program
  bool smooth = false;
  bool open = false;  // open the address in the user's browser
  // What turns the validation's pixels into degrees of visual angle, and
  // the accuracy a calibration must reach for its points to be passed on.
  double screen_diagonal_in = 24;
  double viewing_distance_cm = 60;
  double max_error_deg = 5;

  bool operator==(const WebcamOptions&) const = default;
};

// Finds the page and binds the port; nullptr with `error` (one line) when
// either fails. Points are fractions of the viewport mapped to a
// `screen_width` x `screen_height` screen.
std::unique_ptr<Source> MakeWebcamSource(const WebcamOptions& options, unsigned screen_width,
                                         unsigned screen_height, std::string& error);

}  // namespace gazeengine::service
