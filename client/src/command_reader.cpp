#include "client/command_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

bool IsControl(std::uint32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

// How many bytes at the start of `bytes` form one well-formed UTF-8 character
// other than a control, or 0. Overlong forms, surrogates and code points past
// U+10FFFF are not well formed; a C1 control (U+0080 to U+009F) acts on a
// terminal as its raw byte does.
std::size_t PrintableUtf8Length(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes.front());
  if (lead < 0x80) return IsControl(lead) ? 0 : 1;
  std::size_t length = 0;
  std::uint32_t code_point = 0;
  // The lead narrows the range of the second byte.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // else overlong
    if (lead == 0xED) high = 0x9F;  // else a surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;   // else overlong
    if (lead == 0xF4) high = 0x8F;  // else past U+10FFFF
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto trail = static_cast<unsigned char>(bytes[i]);
    if (trail < low || trail > high) return 0;
    code_point = (code_point << 6) | (trail & 0x3Fu);
    low = 0x80;
    high = 0xBF;
  }
  return IsControl(code_point) ? 0 : length;
}

// A Windows-1252 console shows every byte from 0x80 up as a character.
std::size_t PrintableWindows1252Length(std::string_view bytes) {
  const auto byte = static_cast<unsigned char>(bytes.front());
  return byte < 0x80 && IsControl(byte) ? 0 : 1;
}

// The client's bytes as the operator may safely see them: a network client
// must not drive the operator's terminal with control sequences, so what the
// console would not show as a character is shown as "\xNN" instead, byte by
// byte. On a UTF-8 console that includes every byte outside a well-formed
// character (a stray 0x9B is CSI to an 8-bit terminal).
std::string EscapeForConsole(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto printable_length = platform::NativeConsoleEncoding() == platform::ConsoleEncoding::Utf8
                                    ? PrintableUtf8Length
                                    : PrintableWindows1252Length;
  std::string shown;
  shown.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = printable_length(bytes);
    if (length > 0) {
      shown.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
      continue;
    }
    const auto byte = static_cast<unsigned char>(bytes.front());
    shown += "\\x";
    shown += kHex[byte >> 4];
    shown += kHex[byte & 0x0F];
    bytes.remove_prefix(1);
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
  Print(TextId::CommandEcho, EscapeForConsole(CommandLine.Command()));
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
