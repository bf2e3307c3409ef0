#pragma once
// What this build of gaze-engine carries of the parts a build can lack, for
// --version and --help: liblsl (the lsl source and the LSL outlet), ZeroMQ
// (the pupil source, on Windows) and the webcam page's estimator (npm, at
// build time).

#include <string>
#include <string_view>

namespace gazeengine::service {

struct BuildContents {
  std::string lsl_version;  // liblsl's, "1.16"; empty: no LSL
  bool pupil = true;
  bool webcam = true;

  bool operator==(const BuildContents&) const = default;
};

BuildContents ThisBuild();

// Why `source` is missing from `build` and how to get it, as a sentence;
// empty when the build has it.
std::string MissingSource(std::string_view source, const BuildContents& build);

// --version: the version, then the sources and outlets the build has and
// those it lacks.
std::string VersionText(const BuildContents& build);

}  // namespace gazeengine::service
