#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

fs::path Base() {
#ifdef _WIN32
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  return error ? fs::path(".") : base;
#else
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0' && std::string(tmp).size() < 60) return tmp;
  return "/tmp";
#endif
}

}  // namespace

TempDirectory::TempDirectory(const char* prefix) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  const fs::path base = Base();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        base / (std::string(prefix) + "-" + std::to_string(random() % 1000000000));
    std::error_code error;
    if (fs::create_directory(candidate, error)) {
      // Only the owner: the engine's endpoint may live here.
      fs::permissions(candidate, fs::perms::owner_all, error);
      path_ = candidate.generic_string();
      return;
    }
  }
  ADD_FAILURE() << "cannot create a temporary directory under " << base.string();
}

TempDirectory::~TempDirectory() {
  if (path_.empty()) return;
  std::error_code error;
  fs::remove_all(path_, error);
}

bool PlaceEngineProgram(const std::string& directory) {
#ifdef _WIN32
  const fs::path program = fs::path(directory) / "gaze-engine.exe";
#else
  const fs::path program = fs::path(directory) / "gaze-engine";
#endif
  std::ofstream(program) << "#!/bin/sh\n";
  std::error_code error;
  fs::permissions(program, fs::perms::owner_all, error);
  return !error && fs::exists(program);
}

}  // namespace testing_support
