#include "plot_command.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "plot.h"
#include "recording.h"
#include "scanpath.h"

namespace gazerelay_client {

namespace {

constexpr const char* kPlotUsage =
    "usage: gazerelay-client plot REC.csv [-o OUT.png|OUT.svg] [--screen WxH]\n"
    "                             [--dispersion PX] [--min-fixation MS] [--gap MS] [--sigma PX]\n"
    "                             [--width PX]\n"
    "Try 'gazerelay-client plot --help' for more.\n";

constexpr const char* kPlotHelp =
    R"(gazerelay-client plot: a picture of a recording made with --csv.

Usage:
  gazerelay-client plot REC.csv [options]

It draws the screen's rectangle with the gaze as a heatmap (the density of
the gaze points, smoothed with a Gaussian: dark blue little, red most), the
fixations over it as white discs whose area grows with their duration, joined
in time order by grey lines, and below it a timeline of the recording:
present green, away grey (from UN to the next UP), gaps orange (no gaze point
for longer than the gap threshold while present). A legend gives the
duration and the counts.

Fixations are found by dispersion (I-DT): a run of consecutive gaze points
lasting at least the minimum duration whose dispersion, (max x - min x) +
(max y - min y), is at most the threshold, grown for as long as it stays
within it. A fixation never spans a gap, an away time or an off-screen point.
Points outside the screen are counted as off screen and left out of the
heatmap and the fixations.

Options:
  -o FILE            the picture, PNG or SVG by its extension
                     (default: REC with .png in place of .csv)
  --screen WxH       the screen in pixels (default 1920x1080)
  --dispersion PX    the fixations' dispersion threshold (default 50)
  --min-fixation MS  the fixations' minimum duration (default 100)
  --gap MS           the gap threshold (default 250)
  --sigma PX         the heatmap's smoothing, in screen pixels (default 40)
  --width PX         the drawn screen's largest width in the picture, 100 to
                     4000 (default 960; its height is at most 3/4 of that)
  --help             this text

Bad rows are counted, skipped and reported on standard error, and the
legend counts them. A recording without gaze points (an empty file too)
gives a picture that says so.

Exit status: 0 when the picture was written, 1 when the CSV cannot be read
or is not a recording or the picture cannot be written, 2 on a bad command
line.
)";

constexpr const char* kName = "gazerelay-client plot";

bool ParseNumber(std::string_view text, double low, double high, double& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() &&
         std::isfinite(value) && value >= low && value <= high;
}

bool ParseScreen(std::string_view text, ScreenSize& screen) {
  constexpr int kLargest = 100000;
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return false;
  const auto whole = [](std::string_view t, int& v) {
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size() && v >= 1 && v <= kLargest;
  };
  return whole(text.substr(0, x), screen.width) && whole(text.substr(x + 1), screen.height);
}

bool EndsWith(std::string_view text, std::string_view end) {
  if (text.size() < end.size()) return false;
  for (std::size_t i = 0; i < end.size(); ++i) {
    const char c = text[text.size() - end.size() + i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != end[i]) return false;
  }
  return true;
}

int BadCommandLine(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n%s", kName, why.c_str(), kPlotUsage);
  return 2;
}

}  // namespace

int RunPlotCommand(int argc, char** argv) {
  std::string input;
  std::string output;
  PlotOptions options;
  AnalysisParams& analysis = options.analysis;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kPlotHelp, stdout);
      return 0;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      if (i + 1 >= argc) return BadCommandLine(arg + " needs a value");
      const std::string value = argv[++i];
      if (arg == "-o") {
        output = value;
      } else if (arg == "--screen") {
        if (!ParseScreen(value, analysis.screen))
          return BadCommandLine("--screen takes WxH, each 1 to 100000");
      } else if (arg == "--dispersion") {
        if (!ParseNumber(value, 1e-9, 1e6, analysis.fixation.max_dispersion_px)) {
          return BadCommandLine("--dispersion takes a number of pixels above 0");
        }
      } else if (arg == "--min-fixation") {
        if (!ParseNumber(value, 0, 1e9, analysis.fixation.min_duration_ms)) {
          return BadCommandLine("--min-fixation takes a number of milliseconds, 0 or more");
        }
      } else if (arg == "--gap") {
        if (!ParseNumber(value, 1e-9, 1e9, analysis.gap_ms)) {
          return BadCommandLine("--gap takes a number of milliseconds above 0");
        }
      } else if (arg == "--width") {
        double width = 0;
        if (!ParseNumber(value, 100, 4000, width) || width != std::floor(width)) {
          return BadCommandLine("--width takes a whole number of pixels, 100 to 4000");
        }
        options.drawn_width = static_cast<int>(width);
      } else if (arg == "--sigma") {
        // Bounded so that the smoothing's cost stays that of a picture.
        if (!ParseNumber(value, 1e-9, 1000, options.heat_sigma_px)) {
          return BadCommandLine("--sigma takes a number of pixels above 0, up to 1000");
        }
      } else {
        return BadCommandLine("unknown option '" + arg + "'");
      }
    } else if (input.empty()) {
      input = arg;
    } else {
      return BadCommandLine("one recording at a time ('" + arg + "' is a second)");
    }
  }
  if (input.empty()) return BadCommandLine("which recording? (REC.csv)");
  if (output.empty())
    output = (EndsWith(input, ".csv") ? input.substr(0, input.size() - 4) : input) + ".png";
  ImageFormat format = ImageFormat::Png;
  if (EndsWith(output, ".svg")) {
    format = ImageFormat::Svg;
  } else if (!EndsWith(output, ".png")) {
    return BadCommandLine("-o takes a file name ending in .png or .svg");
  }

  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s: %s\n", kName, input.c_str(), std::strerror(errno));
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  Recording recording;
  std::string error;
  if (!ReadRecording(text.str(), recording, error)) {
    std::fprintf(stderr, "%s: %s: %s\n", kName, input.c_str(), error.c_str());
    return 1;
  }
  for (const std::string& note : recording.bad_row_notes) {
    std::fprintf(stderr, "%s: %s %s\n", kName, input.c_str(), note.c_str());
  }
  if (recording.bad_rows > recording.bad_row_notes.size()) {
    std::fprintf(stderr, "%s: and %llu more bad rows\n", kName,
                 recording.bad_rows - recording.bad_row_notes.size());
  }

  const Scanpath scanpath = Analyse(recording, analysis);
  const std::size_t slash = input.find_last_of("/\\");
  options.title = slash == std::string::npos ? input : input.substr(slash + 1);
  const bool written = WritePlot(scanpath, options, format, output, error);
  ReleaseDrawingCaches();
  if (!written) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", kName, output.c_str(), error.c_str());
    return 1;
  }
  std::fprintf(
      stderr,
      "%s: %s: rows %zu, gaze points %llu, off screen %llu, fixations %zu, gaps %zu, away %.1f s, "
      "bad rows %llu\n",
      kName, input.c_str(), recording.lines.size(), scanpath.gaze_points, scanpath.off_screen,
      scanpath.fixations.size(), scanpath.gaps.size(), scanpath.away_ms / 1000, recording.bad_rows);
  if (scanpath.on_screen.empty()) {
    std::fprintf(stderr, "%s: %s has no gaze points on the screen; the picture says so\n", kName,
                 input.c_str());
  }
  std::fprintf(stderr, "%s: wrote %s\n", kName, output.c_str());
  return 0;
}

}  // namespace gazerelay_client
