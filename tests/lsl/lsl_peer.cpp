// Plays a tracker's app that publishes gaze to LSL, one step a line on
// standard input; after each step it prints "ok" (or "error: ...") so a test
// knows the step is done:
//   open NAME TYPE FORMAT SOURCE_ID LABEL...   an outlet (the old one goes),
//                                              one channel per label; FORMAT
//                                              float32, double64 or int32
//   consumer                                   wait until an inlet is reading
//   push V...                                  one sample ("nan" allowed)
//   close                                      the outlet goes, as when the
//                                              app quits
// The environment (LSLAPICFG) keeps LSL where the test wants it.

#include <lsl_cpp.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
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
    lsl::channel_format_t format{};
    if (!Format(format_text, format)) return "error: unknown format " + format_text;
    std::vector<std::string> labels;
    while (in >> label) labels.push_back(label);
    outlet.reset();
    lsl::stream_info info(name, type, static_cast<int32_t>(labels.size()), 100, format, source_id);
    lsl::xml_element channels = info.desc().append_child("channels");
    for (const std::string& l : labels) {
      channels.append_child("channel").append_child_value("label", l);
    }
    outlet = std::make_unique<lsl::stream_outlet>(info);
    return "ok";
  }
  if (!outlet) return "error: no outlet";
  if (word == "consumer") return outlet->wait_for_consumers(30) ? "ok" : "error: no consumer";
  if (word == "push") {
    std::vector<double> sample;
    while (in >> word) sample.push_back(std::strtod(word.c_str(), nullptr));
    outlet->push_sample(sample);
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
