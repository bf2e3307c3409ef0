#pragma once
// `gazerelay-client plot`: a recording's CSV in, its picture out.

namespace gazerelay_client {

// Runs the plot command; argv[0] is "plot", the rest its arguments. Returns
// the exit status: 0 when the picture was written (an empty recording
// included), 1 when the CSV cannot be read or is not a recording or the
// picture cannot be written, 2 on a bad command line.
int RunPlotCommand(int argc, char** argv);

}  // namespace gazerelay_client
