// How much liblsl itself says on gaze-engine's standard error: warnings and
// errors by default, its INFO lines too with --verbose, and whatever a
// user's own liblsl configuration asks for. The test's network namespace has
// only the loopback, so liblsl's announcements stay on this machine.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/relay_session.h"

namespace e2e {
namespace {

using namespace testing_support;

class LslLog : public RelayAndEngine {};

TEST_F(LslLog, IsWarningsAndErrorsUnlessVerboseOrTheUsersConfigurationSaysOtherwise) {
  if (std::filesystem::exists("/etc/lsl_api/lsl_api.cfg")) {
    GTEST_SKIP() << "/etc/lsl_api/lsl_api.cfg decides liblsl's log on this machine";
  }
  const std::string home = directory_.path() + "/home";
  const std::string temp = directory_.path() + "/tmp";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(temp);
  const std::string users_config = directory_.path() + "/mine.cfg";
  std::ofstream(users_config) << "[log]\nlevel = 0\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string config;  // LSLAPICFG; empty: none
    bool info;           // liblsl's INFO lines on stderr
  } cases[] = {
      {"the lsl source", {"--source", "lsl"}, "", false},
      {"the outlet", {"--lsl-outlet"}, "", false},
      {"verbose", {"--source", "lsl", "--verbose"}, "", true},
      {"the user's configuration", {"--source", "lsl"}, users_config, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing of the test's own liblsl settings, no lsl_api.cfg in a home.
    StartEngine(c.args, {{"LSLAPICFG", c.config}, {"HOME", home}, {"TMPDIR", temp}});
    // liblsl reads its configuration, and logs as it does, before the
    // engine listens; its interfaces' INFO lines come first.
    engine_->Signal(SIGINT);
    EXPECT_EQ(engine_->WaitForExit(), 0) << EngineLog();
    const std::string log = EngineLog();
    EXPECT_EQ(log.find("INFO|") != std::string::npos, c.info) << log;
    // Nothing of the engine's own configuration file is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(temp));
  }
}

}  // namespace
}  // namespace e2e
