// Plays a recorder (as LabRecorder does) of gaze-engine's LSL outlet: finds
// the gaze stream NAME and the marker stream NAME-states, prints what each
// says of itself, then every sample as it comes, one a line, until killed:
//   gaze-stream NAME TYPE CHANNELS RATE FORMAT SOURCE_ID LABELS UNITS WxH
//   gaze-channels LABEL:EYE:TYPE:UNIT,...
//   gaze-meta SOURCE VERSION TIMESTAMPS CAN_DROP_SAMPLES OFFSET_MEAN
//   states-stream NAME TYPE CHANNELS RATE FORMAT SOURCE_ID
//   recording                       both streams open: what comes is kept
//   gaze TIMESTAMP X Y CONFIDENCE   ("nan" for NaN)
//   state TIMESTAMP MARKER
//   offset SECONDS                  the gaze stream's clock offset, as a
//                                   recorder stores it beside the samples
// With --markers it also reads NAME-markers (the Open Gaze API server's
// USER_DATA), after the others:
//   markers-stream NAME TYPE CHANNELS RATE FORMAT SOURCE_ID
//   marker TIMESTAMP TEXT
// Timestamps are the outlet's, in seconds on LSL's clock, as pulled (no
// processing). The environment (LSLAPICFG) keeps LSL where the test wants it.

#include <lsl_cpp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

lsl::stream_info Find(const std::string& name) {
  for (;;) {
    const std::vector<lsl::stream_info> found = lsl::resolve_stream("name", name, 1, 30);
    if (!found.empty()) return found.front();
  }
}

std::string Children(lsl::xml_element channels, const char* field) {
  std::string text;
  for (lsl::xml_element c = channels.child("channel"); !c.empty(); c = c.next_sibling("channel")) {
    text += (text.empty() ? "" : ",") + std::string(c.child_value(field));
  }
  return text;
}

std::string Describe(const char* what, const lsl::stream_info& info) {
  const char* formats[] = {"?", "float32", "double64", "string", "int32", "int16", "int8", "int64"};
  const int format = info.channel_format();
  return std::string(what) + " " + info.name() + " " + info.type() + " " +
         std::to_string(info.channel_count()) + " " +
         std::to_string(static_cast<int>(info.nominal_srate())) + " " +
         (format >= 0 && format < 8 ? formats[format] : "?") + " " + info.source_id();
}

// Exactly: %.17g reads back as the same double.
std::string Number(double value) {
  if (std::isnan(value)) return "nan";
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

int Record(const std::string& name, bool with_markers) {
  lsl::stream_inlet gaze(Find(name));
  lsl::stream_inlet states(Find(name + "-states"));
  lsl::stream_info gaze_info = gaze.info(10);
  const lsl::xml_element desc = gaze_info.desc();
  const lsl::xml_element screen = desc.child("screen");
  std::printf("%s %s %s %sx%s\n", Describe("gaze-stream", gaze_info).c_str(),
              Children(desc.child("channels"), "label").c_str(),
              Children(desc.child("channels"), "unit").c_str(), screen.child_value("width"),
              screen.child_value("height"));
  std::string channels;
  for (lsl::xml_element c = desc.child("channels").child("channel"); !c.empty();
       c = c.next_sibling("channel")) {
    channels += (channels.empty() ? "" : ",") + std::string(c.child_value("label")) + ":" +
                c.child_value("eye") + ":" + c.child_value("type") + ":" + c.child_value("unit");
  }
  std::printf("gaze-channels %s\n", channels.c_str());
  const lsl::xml_element acquisition = desc.child("acquisition");
  const lsl::xml_element sync = desc.child("synchronization");
  std::printf("gaze-meta %s %s %s %s %s\n", acquisition.child_value("source"),
              acquisition.child_value("version"), acquisition.child_value("timestamps"),
              sync.child_value("can_drop_samples"), sync.child_value("offset_mean"));
  std::printf("%s\n", Describe("states-stream", states.info(10)).c_str());
  std::unique_ptr<lsl::stream_inlet> markers;
  if (with_markers) {
    markers = std::make_unique<lsl::stream_inlet>(Find(name + "-markers"));
    std::printf("%s\n", Describe("markers-stream", markers->info(10)).c_str());
    markers->open_stream(10);
  }
  gaze.open_stream(10);
  states.open_stream(10);
  std::printf("recording\n");
  std::printf("offset %.6f\n", gaze.time_correction(10));
  std::fflush(stdout);
  const int count = gaze_info.channel_count();
  std::vector<double> point(static_cast<std::size_t>(count));
  auto offset_at = std::chrono::steady_clock::now();
  for (;;) {
    bool got = false;
    if (const double t = gaze.pull_sample(point.data(), count, 0.0); t != 0.0) {
      std::printf("gaze %.6f", t);
      for (const double v : point) std::printf(" %s", Number(v).c_str());
      std::printf("\n");
      got = true;
    }
    if (std::chrono::steady_clock::now() - offset_at > std::chrono::seconds(1)) {
      offset_at = std::chrono::steady_clock::now();
      std::printf("offset %.6f\n", gaze.time_correction(1));
    }
    std::string marker;
    if (const double t = states.pull_sample(&marker, 1, 0.0); t != 0.0) {
      std::printf("state %.6f %s\n", t, marker.c_str());
      got = true;
    }
    if (markers) {
      if (const double t = markers->pull_sample(&marker, 1, 0.0); t != 0.0) {
        std::printf("marker %.6f %s\n", t, marker.c_str());
        got = true;
      }
    }
    std::fflush(stdout);
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool with_markers = argc == 3 && std::string(argv[2]) == "--markers";
  if (argc != 2 && !with_markers) {
    std::fprintf(stderr, "usage: lsl_recorder NAME [--markers]\n");
    return 2;
  }
  try {
    return Record(argv[1], with_markers);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lsl_recorder: %s\n", e.what());
    return 1;
  }
}
