// liblsl's version and log level.
//
// liblsl has no call that sets its log level: it reads log.level from its
// configuration file, once, the first time any call needs its settings, and
// at its default it prints a handful of INFO lines (every network interface)
// on every start. So the engine hands it a configuration of one setting
// through LSLAPICFG, makes it read that at once, and takes the file and the
// variable away again; every other setting keeps liblsl's default.

#include "bridges/lsl/lsl_library.h"

#include <lsl_c.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

namespace gazeengine::service {
namespace {

namespace fs = std::filesystem;

// Where liblsl looks for a configuration file of the user's, besides
// LSLAPICFG.
bool UserConfiguresLsl() {
  const char* given = std::getenv("LSLAPICFG");
  if (given != nullptr && *given != '\0') return true;
  std::error_code error;
  if (fs::exists("lsl_api.cfg", error)) return true;
  if (fs::exists("/etc/lsl_api/lsl_api.cfg", error)) return true;
  for (const char* home : {std::getenv("HOME"), std::getenv("USERPROFILE")}) {
    if (home != nullptr && fs::exists(fs::path(home) / "lsl_api" / "lsl_api.cfg", error)) {
      return true;
    }
  }
  return false;
}

// A fresh directory of our own under the system's temporary one: creating it
// fails when the name exists, so nobody else's file can stand in for ours.
fs::path MakePrivateDirectory() {
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) return {};
  std::random_device random;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path candidate = base / ("gaze-engine-lsl-" + std::to_string(random()));
    if (fs::create_directory(candidate, error)) {
      fs::permissions(candidate, fs::perms::owner_all, error);
      return candidate;
    }
  }
  return {};
}

}  // namespace

std::string LslLibraryVersion() {
  const int version = lsl_library_version();
  return std::to_string(version / 100) + "." + std::to_string(version % 100);
}

void SetLslLogLevel(bool verbose) {
  if (verbose || UserConfiguresLsl()) return;
  const fs::path directory = MakePrivateDirectory();
  if (directory.empty()) return;  // liblsl then says what it always says
  const fs::path file = directory / "lsl_api.cfg";
  {
    std::ofstream out(file);
    out << "[log]\nlevel = -1\n";  // loguru's WARNING: warnings and errors
  }
  // putenv on both platforms; POSIX keeps the strings themselves, so they
  // live as long as the process.
  static std::string pointing;
  static char cleared[] = "LSLAPICFG=";
  pointing = "LSLAPICFG=" + file.string();
  putenv(pointing.data());
  lsl_protocol_version();  // reads the configuration now
  putenv(cleared);
  std::error_code error;
  fs::remove_all(directory, error);
}

}  // namespace gazeengine::service
