#pragma once
// The command line of gaze-engine, read into Options (option_values.h).
// What each source accepts comes from its row in source_table.h.

#include <string>

#include "option_values.h"

namespace gazeengine::service {

// False with `error` set when the command line is not usable: an unknown
// option or source, a bad value, an option of another source, a missing one.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);

struct BuildContents;

// --help, marking what `build` lacks and how to get it.
std::string HelpText(const BuildContents& build);
const char* UsageText();

}  // namespace gazeengine::service
