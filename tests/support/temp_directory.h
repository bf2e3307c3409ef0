#pragma once
// A fresh directory for one test, removed with everything in it.

#include <string>

namespace testing_support {

class TempDirectory {
 public:
  // Under $TMPDIR when it is short (POSIX socket paths are about 100 bytes at
  // most), else /tmp; on Windows under the user's temporary directory.
  explicit TempDirectory(const char* prefix);
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  // Empty when the directory could not be made (a test failure is added).
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Puts an empty executable named like the engine's program (gaze-engine, with
// .exe on Windows) in `directory`, so the availability check finds it there.
bool PlaceEngineProgram(const std::string& directory);

}  // namespace testing_support
