/*
 * Finds which optional parts this build has and words the answer for the user. ThisBuild fills the
 * record by asking each part, MissingSource turns a gap in it into advice, and VersionText sorts
 * the source table by whether that advice is empty, so both texts follow one rule. The last two
 * work from the record passed in and probe nothing themselves.
 */
#include "build_contents.h"

#include <gazeengine/wire.h>

#include "bridges/lsl/lsl_library.h"
#include "bridges/webcam/host.h"
#include "bridges/webcam/page_files.h"
#include "gazeengine/service/source.h"
#include "source_table.h"

namespace gazeengine::service {

namespace {

constexpr const char* kHowToGetLsl =
    "configure the build with GAZERELAY_LSL_SOURCE set to liblsl's release archive "
    "(scripts/run and scripts/test use ../shared/third_party/liblsl-1.16.2.tar.gz when it is "
    "there), or with liblsl installed";

std::string Listed(const std::string& names) { return names.empty() ? "none" : names; }

}  // namespace

BuildContents ThisBuild() {
  BuildContents build;
  build.lsl_version = LslLibraryVersion();
  build.pupil = PupilSourceBuiltIn();
  // The estimator is where the engine would serve it from, so an installed
  // engine and one in a build tree both answer for themselves.
  std::string why;
  // Only whether a page directory was found counts; the reason left in `why` is dropped.
  build.webcam = webcam::FindPageDirectory("", webcam::ProgramDirectory(), why).has_value();
  return build;
}

std::string MissingSource(std::string_view source, const BuildContents& build) {
  if (source == "lsl" && build.lsl_version.empty()) {
    return std::string("Not in this build (no liblsl): ") + kHowToGetLsl + ".";
  }
  if (source == "pupil" && !build.pupil) {
    return "Not in this build (no ZeroMQ): scripts/test-windows builds ZeroMQ for the Windows "
           "engine.";
  }
  if (source == "webcam" && !build.webcam) {
    return "Not in this build (no estimator beside gaze-engine): the build installs it with "
           "npm (scripts/bootstrap installs npm; then build again), or give --page DIR.";
  }
  // A source with no optional part, or an unknown name, also ends here, so an empty answer does
  // not prove that the source exists.
  return {};
}

std::string VersionText(const BuildContents& build) {
  const bool has_lsl = !build.lsl_version.empty();
  // Built even without liblsl, but used only when lsl_version is not empty.
  const std::string lsl = "lsl (liblsl " + build.lsl_version + ")";
  std::string sources;
  std::string missing;
  for (const SourceRow& row : SourceRows()) {
    const std::string_view name = row.name;
    // The separator goes in front of each name but the first, so a list neither starts nor ends
    // with a comma.
    if (!MissingSource(name, build).empty()) {
      missing += (missing.empty() ? "" : ", ") +
                 std::string(name == "lsl" ? "lsl (source and outlet)" : name);
    } else {
      sources += (sources.empty() ? "" : ", ") + (name == "lsl" ? lsl : std::string(name));
    }
  }
  std::string text = std::string("gaze-engine ") + GAZE_ENGINE_VERSION + " (wire version " +
                     std::to_string(static_cast<int>(wire::kWireVersion)) + ")\n";
  text += "sources: " + Listed(sources) + "\n";
  // The Open Gaze API server needs nothing a build can lack.
  text += "outlets: " + (has_lsl ? lsl + ", " : std::string()) + "oga-server\n";
  if (!missing.empty()) {
    text += "not in this build: " + missing + " (gaze-engine --help says how to get them)\n";
  }
  return text;
}

}  // namespace gazeengine::service
