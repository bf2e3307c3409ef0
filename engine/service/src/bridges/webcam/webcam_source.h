#pragma once
// The webcam source: the engine serves a calibration page on
// http://localhost:PORT/ (127.0.0.1 only), a browser gaze estimator runs in
// it, and the page sends its predictions back over a WebSocket on /gaze.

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

  bool operator==(const WebcamOptions&) const = default;
};

// Finds the page and binds the port; nullptr with `error` (one line) when
// either fails. Points are fractions of the viewport mapped to a
// `screen_width` x `screen_height` screen.
std::unique_ptr<Source> MakeWebcamSource(const WebcamOptions& options, unsigned screen_width,
                                         unsigned screen_height, std::string& error);

}  // namespace gazeengine::service
