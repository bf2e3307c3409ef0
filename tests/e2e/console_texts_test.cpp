// The texts the end-to-end transcripts expect against the relay's own table:
// a text changed on one side only fails here, by name, before any transcript
// disagrees. Texts with a conversion are compared as the table holds them,
// with "%s" or "%d" in the argument's place.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/texts.h"
#include "support/relay_console.h"

namespace {

using namespace relay_console;

struct TextCase {
  const char* name;
  TextId id;
  std::string expected;
};

// The relay composes a state line from a template and a word; the tests
// expect the whole line.
std::string Composed(TextId line, TextId word) {
  std::string text(Text(line));
  return text.replace(text.find("%s"), 2, Text(word));
}

TEST(ConsoleTexts, WhatTheTranscriptsExpectIsWhatTheRelayPrints) {
  const TextCase kCases[] = {
      {"server starting", TextId::ServerStarting, std::string(kServerStarting)},
      {"host name", TextId::HostName, HostName("%s")},
      {"awaiting connection", TextId::AwaitingConnection, std::string(kAwaitingConnection)},
      {"client connected", TextId::ClientConnected, std::string(kClientConnected)},
      {"idle loop trace", TextId::IdleLoopTrace, std::string(kIdleLoopTrace)},
      {"client gone", TextId::ClientDisconnected, std::string(kClientGone)},
      {"command echo", TextId::CommandEcho, CommandEcho("%s")},
      {"invalid tail", TextId::InvalidTail, std::string(kInvalidTail)},
      {"engine not installed", TextId::EngineNotInstalled, std::string(kNotInstalled)},
      {"engine not running", TextId::EngineNotRunning, std::string(kNotRunning)},
      {"engine connecting", TextId::EngineConnecting, std::string(kTrying)},
      {"engine connected", TextId::EngineConnected, std::string(kConnected)},
      {"engine disconnected", TextId::EngineDisconnected, std::string(kDisconnected)},
      {"shutdown unclean", TextId::ShutdownUnclean, std::string(kShutdownUnclean)},
      {"state trace", TextId::StateReceivedTrace, std::string(kStateTrace)},
      {"tracking", TextId::DeviceTracking, std::string(kTracking)},
      {"not tracking", TextId::DeviceNotTracking, NotTracking("%d")},
      {"gaze unreadable", TextId::GazeDataUnreadable, std::string(kGazeUnreadable)},
      {"tracker start failed", TextId::TrackerStartFailed, std::string(kTrackerStartFailed)},
      {"server failed", TextId::ServerFailed, std::string(kServerFailed)},
      {"server ending", TextId::ServerEnding, std::string(kEnding)},
  };
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(c.id), c.expected);
  }
  EXPECT_EQ(std::string(Text(TextId::DeviceTracking)).find(kTrackingFirstLine), 0u);

  const struct {
    TextId line;
    TextId word;
    std::string_view expected;
  } kComposed[] = {
      {TextId::UserPresence, TextId::Present, kUserPresent},
      {TextId::UserPresence, TextId::NotPresent, kUserNotPresent},
      {TextId::GazeTracking, TextId::Tracked, kGazeTracked},
      {TextId::GazeTracking, TextId::NotTracked, kGazeNotTracked},
  };
  for (const auto& c : kComposed) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Composed(c.line, c.word), c.expected);
  }
}

}  // namespace
