#include "client/command_reader.h"

#include <algorithm>
#include <string>

#include "common/console.h"
#include "common/state.h"
#include "platform/console.h"
#include "platform/net.h"

CommandLineBuffer CommandLine;

std::string_view CommandLineBuffer::Command() const {
  const auto stored = std::min<std::uint64_t>(length, kMaxCommandLength);
  return {text.data(), static_cast<std::size_t>(stored)};
}

namespace {

constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';

void EmptyCommandLine() {
  CommandLine.length = 0;
  CommandLine.last_byte = '\0';
}

// Takes in one byte; true when it completes a line.
bool Append(char byte) {
  if (CommandLine.length < CommandLine.text.size()) {
    CommandLine.text[static_cast<std::size_t>(CommandLine.length)] = byte;
  }
  ++CommandLine.length;
  const bool line_ends =
      CommandLine.length >= 2 && CommandLine.last_byte == kCarriageReturn && byte == kLineFeed;
  CommandLine.last_byte = byte;
  return line_ends;
}

std::string EscapeControlBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0x0F];
    } else {
      shown += c;
    }
  }
  return shown;
}

CommandOutcome ClassifyCommandLine() {
  return ClassifyCommand(CommandLine.Command(), CommandLine.length);
}

void CarryOut(const CommandOutcome& outcome) {
  switch (outcome.kind) {
    case CommandKind::GazeTrackingSwitch:
      ReportSwitches.GazeTrackingSwitch = outcome.on;
      break;
    case CommandKind::GazePointSwitch:
      ReportSwitches.GazePointSwitch = outcome.on;
      break;
    case CommandKind::PresenceSwitch:
      ReportSwitches.PresenceSwitch = outcome.on;
      break;
    case CommandKind::ConsoleWindow:
      platform::ShowConsoleWindow(outcome.on ? platform::WindowCommand::Minimize
                                             : platform::WindowCommand::ShowNormal);
      break;
    case CommandKind::EndService:
      ServingClient = false;
      break;
    case CommandKind::Empty:
    case CommandKind::Invalid:
    case CommandKind::Incomplete:
    case CommandKind::Ignored:
      break;
  }
}

}  // namespace

void IdleLoop() {
  Print(TextId::IdleLoopTrace);
  ServingClient = true;
  // A service never inherits a partial line from an earlier one.
  EmptyCommandLine();
  for (;;) {
    const platform::Socket socket = ClientSocket.load();
    const int ready = platform::WaitUntilReadable(socket);
    if (ready == platform::kSocketError) return;
    if (ready == 0) continue;

    char byte = '\0';
    const int received = platform::Receive(socket, &byte, 1);
    if (received == 0 || received == platform::kSocketError) {
      Print(TextId::ClientDisconnected);
      ServingClient = false;
      return;
    }
    if (Append(byte)) {
      CommandLine.length -= 2;
      HandleCommand();
      EmptyCommandLine();
    }
    if (!ServingClient) return;
  }
}

void HandleCommand() {
  const CommandOutcome outcome = ClassifyCommandLine();
  if (outcome.kind == CommandKind::Empty) {
    Print(TextId::EmptyCommand);
    return;
  }
  Print(TextId::CommandEcho, EscapeControlBytes(CommandLine.Command()));
  switch (outcome.kind) {
    case CommandKind::EndService:
      Print(TextId::Newline);
      CarryOut(outcome);
      return;
    case CommandKind::Invalid:
      Print(TextId::InvalidTail);
      return;
    default:  // E, G, H and P
      if (CheckCommandLength()) CarryOut(outcome);
      return;
  }
}

bool CheckCommandLength() {
  const CommandOutcome outcome = ClassifyCommandLine();
  if (outcome.kind == CommandKind::Incomplete) Print(TextId::IncompleteTail);
  Print(TextId::Newline);
  return TakesEffect(outcome.kind);
}
