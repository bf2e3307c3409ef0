#include "plot_command.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "recording.h"
#include "scanpath.h"

namespace gazerelay_client {

namespace {

constexpr const char* kPlotUsage =
    "usage: gazerelay-client plot REC.csv [-o OUT.svg|OUT.png] [--background IMAGE.png]\n"
    "                             [--from S] [--to S] [--fixations OUT.csv] [--screen WxH]\n"
    "                             [--dispersion PX] [--min-fixation MS] [--gap MS] [--sigma PX]\n"
    "                             [--width PX]\n"
    "Try 'gazerelay-client plot --help' for more.\n";

constexpr const char* kPlotHelp =
    R"(gazerelay-client plot: a picture of a recording made with --csv.

Usage:
  gazerelay-client plot REC.csv [options]

It draws the screen's rectangle with pixel axes, the gaze over it as a
heatmap (the density of the gaze points, smoothed with a Gaussian: dark blue
little, red most), the fixations as white discs whose area grows with their
duration, numbered in time order and joined by a line whose colour runs from
cyan at the start to magenta at the end (the first and last discs ringed in
those colours). Below the screen, on one axis of seconds since the
connection: x and y of the gaze over time; the presence strip, present
green, away grey (from UN to the next UP), gaps orange (gaze points missing:
none for longer than the gap threshold while the tracker said present and
tracked); and the tracking strip, tracking lost red (from GN to the next
GT), which is never also a gap. A legend gives the duration, the counts and
a key to the discs' sizes.

Fixations are found by dispersion (I-DT): a run of consecutive gaze points
lasting at least the minimum duration whose dispersion, (max x - min x) +
(max y - min y), is at most the threshold, grown for as long as it stays
within it. A fixation never spans a gap, an away time, a tracking loss or an
off-screen point.
Points outside the screen are counted as off screen and left out of the
heatmap and the fixations.

Options (a value follows its option, or is joined to it: --from=2):
  -o FILE            the picture, SVG or PNG by its extension (default: REC
                     with .png in place of .csv; .svg where the build has no
                     PNG). SVG keeps its words as text. PNG is drawn by the
                     Linux build only; the Windows build writes SVG.
  --background FILE  a PNG drawn under the gaze, stretched over the screen:
                     the stimulus's screenshot
  --from S, --to S   draw the time window from S to S seconds since the
                     connection (defaults: the start, the last row); the
                     summary's figures are the window's
  --fixations FILE   also write the fixations as CSV: fixation (its number),
                     start_ms, end_ms, duration_ms (milliseconds on the
                     recording's clock), x, y (the centroid, screen pixels),
                     samples (its gaze points)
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

Exit status: 0 when the picture was written, 1 when the CSV or the
background cannot be read or is not what it should be, or the picture or
the fixations cannot be written, 2 on a bad command line.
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

// Either the same name or, when both exist, the same file by another name.
bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

bool ReadWhole(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  bytes = text.str();
  return !in.bad();
}

// "from 2.000 s to 7.000 s"
std::string WindowText(const Scanpath& s) {
  char text[96];
  std::snprintf(text, sizeof text, "from %.3f s to %.3f s", s.start_ms / 1000, s.end_ms / 1000);
  return text;
}

int BadCommandLine(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n%s", kName, why.c_str(), kPlotUsage);
  return 2;
}

}  // namespace

PlotParse ParsePlotArguments(std::span<const std::string> args, PlotRequest& request,
                             std::string& error) {
  PlotRequest r;
  AnalysisParams& analysis = r.options.analysis;
  bool from_given = false;
  const auto bad = [&](std::string why) {
    error = std::move(why);
    return PlotParse::Bad;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--help" || arg == "-h") return PlotParse::Help;
    if (arg.size() > 1 && arg[0] == '-') {
      // --name=value or --name value, as for gaze-engine and the client.
      std::optional<std::string> inline_value;
      if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg.resize(eq);
      }
      static constexpr std::string_view kValueOptions[] = {
          "-o",           "--background",   "--fixations", "--from",  "--to",   "--screen",
          "--dispersion", "--min-fixation", "--gap",       "--width", "--sigma"};
      if (std::find(std::begin(kValueOptions), std::end(kValueOptions), arg) ==
          std::end(kValueOptions)) {
        return bad("unknown option '" + args[i] + "'");
      }
      if (!inline_value && i + 1 >= args.size()) return bad(arg + " needs a value");
      const std::string value = inline_value ? *inline_value : args[++i];
      if (arg == "-o") {
        r.output = value;
      } else if (arg == "--background") {
        r.background = value;
      } else if (arg == "--fixations") {
        r.fixations_csv = value;
      } else if (arg == "--from" || arg == "--to") {
        double seconds = 0;
        if (!ParseNumber(value, 0, 1e9, seconds))
          return bad(arg + " takes a number of seconds, 0 or more");
        (arg == "--from" ? analysis.from_ms : analysis.to_ms) = seconds * 1000;
        from_given = from_given || arg == "--from";
      } else if (arg == "--screen") {
        if (!ParseScreen(value, analysis.screen))
          return bad("--screen takes WxH, each 1 to 100000");
      } else if (arg == "--dispersion") {
        if (!ParseNumber(value, 1e-9, 1e6, analysis.fixation.max_dispersion_px))
          return bad("--dispersion takes a number of pixels above 0");
      } else if (arg == "--min-fixation") {
        if (!ParseNumber(value, 0, 1e9, analysis.fixation.min_duration_ms))
          return bad("--min-fixation takes a number of milliseconds, 0 or more");
      } else if (arg == "--gap") {
        if (!ParseNumber(value, 1e-9, 1e9, analysis.gap_ms))
          return bad("--gap takes a number of milliseconds above 0");
      } else if (arg == "--width") {
        double width = 0;
        if (!ParseNumber(value, 100, 4000, width) || width != std::floor(width))
          return bad("--width takes a whole number of pixels, 100 to 4000");
        r.options.drawn_width = static_cast<int>(width);
      } else if (arg == "--sigma") {
        // Bounded so that the smoothing's cost stays that of a picture.
        if (!ParseNumber(value, 1e-9, 1000, r.options.heat_sigma_px))
          return bad("--sigma takes a number of pixels above 0, up to 1000");
      }
    } else if (r.input.empty()) {
      r.input = arg;
    } else {
      return bad("one recording at a time ('" + arg + "' is a second)");
    }
  }
  if (r.input.empty()) return bad("which recording? (REC.csv)");
  if (analysis.to_ms <= analysis.from_ms) {
    return bad(from_given ? "--to must be after --from" : "--to must be after 0");
  }
  if (r.output.empty()) {
    r.output = (EndsWith(r.input, ".csv") ? r.input.substr(0, r.input.size() - 4) : r.input) +
               (CanWritePng() ? ".png" : ".svg");
  }
  if (EndsWith(r.output, ".svg")) {
    r.format = ImageFormat::Svg;
  } else if (EndsWith(r.output, ".png")) {
    r.format = ImageFormat::Png;
    if (!CanWritePng())
      return bad("this build writes SVG only (-o OUT.svg); PNG is drawn on Linux");
  } else {
    return bad("-o takes a file name ending in .png or .svg");
  }
  // Writing over the recording would lose it.
  for (const std::string* out : {&r.output, &r.fixations_csv}) {
    if (!out->empty() && SameFile(*out, r.input))
      return bad("'" + *out + "' is the recording itself; name another file");
  }
  if (!r.fixations_csv.empty() && SameFile(r.fixations_csv, r.output))
    return bad("--fixations and -o name the same file");
  request = std::move(r);
  return PlotParse::Run;
}

int RunPlotCommand(int argc, char** argv) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  PlotRequest request;
  std::string error;
  switch (ParsePlotArguments(args, request, error)) {
    case PlotParse::Help:
      std::fputs(kPlotHelp, stdout);
      return 0;
    case PlotParse::Bad:
      return BadCommandLine(error);
    case PlotParse::Run:
      break;
  }
  const std::string& input = request.input;
  PlotOptions& options = request.options;

  std::string text;
  if (!ReadWhole(input, text)) {
    std::fprintf(stderr, "%s: cannot read %s: %s\n", kName, input.c_str(), std::strerror(errno));
    return 1;
  }
  Recording recording;
  if (!ReadRecording(text, recording, error)) {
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
  if (!request.background.empty()) {
    PngFile png;
    if (!ReadWhole(request.background, png.bytes)) {
      std::fprintf(stderr, "%s: cannot read %s: %s\n", kName, request.background.c_str(),
                   std::strerror(errno));
      return 1;
    }
    if (!ReadPngSize(png.bytes, png.width, png.height)) {
      std::fprintf(stderr, "%s: %s is not a PNG image\n", kName, request.background.c_str());
      return 1;
    }
    // Its header alone sets what decoding it allocates: bounded like any
    // screen's screenshot.
    constexpr int kLargestBackground = 16384;
    if (png.width > kLargestBackground || png.height > kLargestBackground) {
      std::fprintf(stderr, "%s: %s is %dx%d; a background is at most %dx%d\n", kName,
                   request.background.c_str(), png.width, png.height, kLargestBackground,
                   kLargestBackground);
      return 1;
    }
    const std::size_t slash = request.background.find_last_of("/\\");
    options.background_name =
        slash == std::string::npos ? request.background : request.background.substr(slash + 1);
    const ScreenSize& screen = options.analysis.screen;
    if (png.width != screen.width || png.height != screen.height) {
      std::fprintf(stderr, "%s: %s is %dx%d, the screen %dx%d: it is stretched over the screen\n",
                   kName, request.background.c_str(), png.width, png.height, screen.width,
                   screen.height);
    }
    options.background = std::move(png);
  }

  const Scanpath scanpath = Analyse(recording, options.analysis);
  const double last_row_ms = recording.lines.empty() ? 0 : recording.lines.back().time_ms;
  if (options.analysis.from_ms > last_row_ms) {
    std::fprintf(stderr,
                 "%s: warning: --from %.3f s is past the recording's end (its last row is at "
                 "%.3f s): the window is empty\n",
                 kName, options.analysis.from_ms / 1000, last_row_ms / 1000);
  }
  const std::size_t slash = input.find_last_of("/\\");
  options.title = slash == std::string::npos ? input : input.substr(slash + 1);
  const bool written = WritePlot(scanpath, options, request.format, request.output, error);
  ReleaseDrawingCaches();
  if (!written) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", kName, request.output.c_str(), error.c_str());
    return 1;
  }
  // The window's figures; only the bad rows, which have no time, are the file's.
  const bool windowed = scanpath.start_ms > 0 || std::isfinite(options.analysis.to_ms);
  std::fprintf(stderr,
               "%s: %s%s: rows %zu, gaze points %llu, off screen %llu, fixations %zu, gaps %zu, "
               "away %.1f s, tracking lost %.1f s; bad rows %llu (in the file)\n",
               kName, input.c_str(), windowed ? (" " + WindowText(scanpath)).c_str() : "",
               scanpath.rows, scanpath.gaze_points, scanpath.off_screen, scanpath.fixations.size(),
               scanpath.gaps.size(), scanpath.away_ms / 1000, scanpath.tracking_lost_ms / 1000,
               recording.bad_rows);
  if (scanpath.on_screen.empty()) {
    std::fprintf(stderr, "%s: %s has no gaze points on the screen%s; the picture says so\n", kName,
                 input.c_str(),
                 scanpath.start_ms > 0 || std::isfinite(options.analysis.to_ms)
                     ? " in this time window"
                     : "");
  }
  std::fprintf(stderr, "%s: wrote %s\n", kName, request.output.c_str());
  if (!request.fixations_csv.empty()) {
    std::ofstream out(request.fixations_csv, std::ios::binary | std::ios::trunc);
    const std::string csv = FixationsCsv(scanpath.fixations);
    if (out) out.write(csv.data(), static_cast<std::streamsize>(csv.size()));
    if (out) out.close();
    if (!out) {
      std::fprintf(stderr, "%s: cannot write %s: %s\n", kName, request.fixations_csv.c_str(),
                   std::strerror(errno));
      return 1;
    }
    std::fprintf(stderr, "%s: wrote %s (%zu fixations)\n", kName, request.fixations_csv.c_str(),
                 scanpath.fixations.size());
  }
  return 0;
}

}  // namespace gazerelay_client
