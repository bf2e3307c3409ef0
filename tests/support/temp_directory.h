#pragma once
// A fresh directory for one test, removed with everything in it. The same
// class on every system; suites that need a private place for an engine
// endpoint, a PATH entry or files for a child process all take one.

#include <string>

namespace testing_support {

class TempDirectory {
 public:
  // Under $TMPDIR when it is short (POSIX socket paths are about 100 bytes at
  // most), else /tmp; on Windows under the user's temporary directory. Only
  // the owner may enter it.
  explicit TempDirectory(const char* prefix = "gazerelay-test");
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  // Empty when the directory could not be made (a test failure is added).
  // Forward slashes on every system, so tests can append "/name".
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Puts an empty executable named like the engine's program (gaze-engine, with
// .exe on Windows) in `directory`, so the availability check finds it there.
bool PlaceEngineProgram(const std::string& directory);

}  // namespace testing_support
