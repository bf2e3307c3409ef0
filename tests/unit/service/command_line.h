#pragma once
// gaze-engine's command line as the option tests give it: the words after the
// program's name, read by the engine's own ParseOptions.

#include <string>
#include <vector>

#include "options.h"

namespace gazeengine::service {

struct Parsed {
  bool ok;
  std::string error;
  Options options;
};

inline Parsed Parse(std::vector<std::string> args) {
  // The program's name apart: MinGW's GCC 12 warns of a null dereference in
  // a string inserted at the front of the vector.
  std::string program = "gaze-engine";
  std::vector<char*> argv = {program.data()};
  for (std::string& a : args) argv.push_back(a.data());
  Parsed parsed;
  parsed.ok =
      ParseOptions(static_cast<int>(argv.size()), argv.data(), parsed.options, parsed.error);
  return parsed;
}

}  // namespace gazeengine::service
