#pragma once
// PNG output, where the build has it: cairo draws the picture into an image
// and writes the file. Debian has no cairo for MinGW-w64, so the Windows
// build has no PNG and writes SVG alone (svg_canvas.h).

#include <functional>
#include <string>

#include "canvas.h"

namespace gazerelay_client {

// True when this build writes PNG.
bool CanWritePng();

// Makes a `width` x `height` canvas, lets `draw` paint it and writes the PNG
// to `path`. False, with `error` saying why, when `draw` fails or the build
// has no PNG or the file cannot be made.
bool WritePng(int width, int height, const std::function<bool(Canvas&, std::string&)>& draw,
              const std::string& path, std::string& error);

// Frees the caches cairo and fontconfig keep for the whole process (fonts,
// patterns), so that a leak checker sees a clean exit. Call it only when no
// cairo object is alive, for example just before exiting; drawing afterwards
// builds them again.
void ReleaseDrawingCaches();

}  // namespace gazerelay_client
