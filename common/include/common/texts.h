#pragma once
// Every text the relay prints, stored once, in UTF-8; the console layer encodes
// it for the platform's console. A text holds at most one conversion, "%s" or
// "%d", and ends without a newline where the run wants the text to stand.

#include <string_view>

enum class TextId {
  // Driver
  ServerFailed,
  TrackerStartFailed,
  ServerEnding,
  // Listener
  ServerStarting,
  NoInternet,
  HostName,
  AwaitingConnection,
  AcceptFailed,
  ClientConnected,
  // Command reader
  IdleLoopTrace,
  ClientDisconnected,
  EmptyCommand,
  CommandEcho,
  Newline,
  InvalidTail,
  IncompleteTail,
  // Tracker lifecycle
  EngineNotInstalled,
  EngineNotRunning,
  EngineConnected,
  SnapshotCommitFailed,
  EngineDisconnected,
  EngineConnecting,
  ShutdownUnclean,
  // State and gaze reports
  StateReceivedTrace,
  DeviceTracking,
  DeviceNotTracking,
  UserPresence,
  Present,
  NotPresent,
  GazeTracking,
  Tracked,
  NotTracked,
  GazeDataUnreadable,
};

// The text of `id`, UTF-8, byte for byte as the relay prints it.
std::string_view Text(TextId id);
