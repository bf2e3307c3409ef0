#pragma once
// `gazerelay-client plot`: a recording's CSV in, its picture (and, when
// asked, its fixations as CSV) out.

#include <span>
#include <string>

#include "plot.h"

namespace gazerelay_client {

struct PlotRequest {
  std::string input;
  std::string output;  // the picture; its ending picks the format
  ImageFormat format = ImageFormat::Png;
  std::string background;     // a PNG to draw under the gaze, or empty
  std::string fixations_csv;  // where to write the fixations, or empty
  PlotOptions options;        // its analysis holds the time window, in ms
};

enum class PlotParse { Run, Help, Bad };

// Reads the plot command's arguments (those after "plot"). Bad, with `error`
// saying why, on an unknown option, a missing or out-of-range value, a
// window whose end is not after its start, an output the build cannot write
// (PNG without cairo), or an output that would overwrite the recording.
PlotParse ParsePlotArguments(std::span<const std::string> args, PlotRequest& request,
                             std::string& error);

// Runs the plot command; argv[0] is "plot", the rest its arguments. Returns
// the exit status: 0 when the picture was written (an empty recording
// included), 1 when the CSV or the background cannot be read or is not what
// it should be, or the picture or fixations cannot be written, 2 on a bad
// command line.
int RunPlotCommand(int argc, char** argv);

}  // namespace gazerelay_client
