// Plays a tracker's app that publishes gaze to LSL, one step a line on
// standard input; after each step it prints "ok" (or "error: ...") so a test
// knows the step is done:
//   open NAME TYPE FORMAT SOURCE_ID LABEL...   an outlet (the old one goes),
//                                              one channel per label; FORMAT
//                                              float32, double64 or int32,
//                                              FORMAT@HZ its rate (else 100); a
//                                              label LABEL:TYPE:EYE also says
//                                              the channel's type and eye
//   consumer                                   wait until an inlet is reading
//   push V...                                  one sample ("nan" allowed)
//   push-aged S V...                           one sample stamped S seconds
//                                              ago (on this app's clock);
//                                              says "ok STAMP"
//   flood HZ SECONDS                           SECONDS of samples (0, 1, 2,
//                                              ... in every channel) at HZ,
//                                              a chunk every millisecond
//   close                                      the outlet goes, as when the
//                                              app quits
// The environment (LSLAPICFG) keeps LSL where the test wants it.

#include <lsl_cpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool Format(const std::string& text, lsl::channel_format_t& format) {
  if (text == "float32")
    format = lsl::cf_float32;
  else if (text == "double64")
    format = lsl::cf_double64;
  else if (text == "int32")
    format = lsl::cf_int32;
  else
    return false;
  return true;
}

std::string Step(const std::string& line, std::unique_ptr<lsl::stream_outlet>& outlet) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "open") {
    std::string name, type, format_text, source_id, label;
    in >> name >> type >> format_text >> source_id;
    // A rate after the format: FORMAT@HZ.
    double rate = 100;
    if (const std::size_t at = format_text.find('@'); at != std::string::npos) {
      rate = std::strtod(format_text.c_str() + at + 1, nullptr);
      format_text.erase(at);
    }
    lsl::channel_format_t format{};
    if (!Format(format_text, format)) return "error: unknown format " + format_text;
    std::vector<std::string> labels;
    while (in >> label) labels.push_back(label);
    outlet.reset();
    lsl::stream_info info(name, type, static_cast<int32_t>(labels.size()), rate, format, source_id);
    lsl::xml_element channels = info.desc().append_child("channels");
    for (const std::string& l : labels) {
      lsl::xml_element channel = channels.append_child("channel");
      std::istringstream parts(l);
      std::string part;
      for (const char* field : {"label", "type", "eye"}) {
        if (std::getline(parts, part, ':')) channel.append_child_value(field, part);
      }
    }
    outlet = std::make_unique<lsl::stream_outlet>(info);
    return "ok";
  }
  if (!outlet) return "error: no outlet";
  if (word == "consumer") return outlet->wait_for_consumers(30) ? "ok" : "error: no consumer";
  if (word == "push" || word == "push-aged") {
    double age = 0;
    if (word == "push-aged") in >> age;
    std::vector<double> sample;
    while (in >> word) sample.push_back(std::strtod(word.c_str(), nullptr));
    const double stamp = lsl::local_clock() - age;
    outlet->push_sample(sample, stamp);
    if (age == 0) return "ok";
    char said[64];
    std::snprintf(said, sizeof said, "ok %.6f", stamp);
    return said;
  }
  if (word == "flood") {
    double hz = 0, seconds = 0;
    in >> hz >> seconds;
    const auto channels = static_cast<std::size_t>(outlet->info().channel_count());
    const auto per_chunk = static_cast<std::size_t>(std::max(1.0, hz / 1000));
    const double start = lsl::local_clock();
    std::vector<double> chunk(per_chunk * channels);
    std::size_t n = 0;
    for (double t = start; t < start + seconds; t += static_cast<double>(per_chunk) / hz) {
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<double>(n + i / channels);
      }
      n += per_chunk;
      outlet->push_chunk_multiplexed(chunk, t);
      std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(1));
    }
    return "ok";
  }
  if (word == "close") {
    outlet.reset();
    return "ok";
  }
  return "error: unknown step " + word;
}

}  // namespace

int main() {
  std::unique_ptr<lsl::stream_outlet> outlet;
  for (std::string line; std::getline(std::cin, line);) {
    std::string said;
    try {
      said = Step(line, outlet);
    } catch (const std::exception& e) {
      said = std::string("error: ") + e.what();
    }
    std::cout << said << std::endl;
  }
  return 0;
}
