#pragma once
// The relay's line protocol with its one TCP client: the commands it takes in,
// what each command line amounts to, and the report lines it sends back.
// Every line in either direction ends with CR LF; every token is ASCII.
// client/ is the relay's side of that one TCP client (the listener and the
// command reader); this vocabulary is its own small target because the far
// side, gazerelay-client in tools/, speaks it too. Neither is the engine's
// client library.
//
// Commands: a line is classified by its length and its first byte. The second
// byte is the argument: exactly '+' means on, any other byte means off.
//
//   first byte   takes effect at   effect
//   (none)       -                 empty: nothing
//   E            exactly 2 bytes   GazeTrackingSwitch on for "E+", else off
//   G            exactly 2 bytes   GazePointSwitch on for "G+", else off
//   H            exactly 2 bytes   console window minimized for "H+", else restored
//   P            exactly 2 bytes   PresenceSwitch on for "P+", else off
//   X            any length        the client's service ends; later bytes ignored
//   anything     -                 invalid: nothing (lower case and bytes >= 0x80 too)
//
// For E, G, H and P a line of length 1 is incomplete and a longer line than 2
// is ignored; neither has an effect.
//
// Report lines: "UP"/"UN" (user present or not), "GT"/"GN" (gaze tracked or
// not), each formatted as "%s\r\n", and "GP %.0f %.0f\r\n" with the gaze
// point's X then Y, all in a buffer of 180 bytes and sent without the NUL.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

inline constexpr std::uint16_t ServerPort = 3491;

// A line and its CR LF are assembled in this many bytes, so a command line has
// at most kMaxCommandLength bytes before its CR LF.
inline constexpr std::size_t kCommandLineCapacity = 1024;
inline constexpr std::size_t kMaxCommandLength = kCommandLineCapacity - 2;

inline constexpr std::string_view kLineEnd = "\r\n";

inline constexpr std::size_t kReportLineBufferSize = 180;
// The longest report line the relay can send, CR LF included: its buffer less
// the NUL. A peer that sends a longer line is not this relay.
inline constexpr std::size_t kMaxReportLineLength = kReportLineBufferSize - 1;

inline constexpr std::string_view kTokenUserPresent = "UP";
inline constexpr std::string_view kTokenUserNotPresent = "UN";
inline constexpr std::string_view kTokenGazeTracked = "GT";
inline constexpr std::string_view kTokenGazeNotTracked = "GN";
inline constexpr std::string_view kTokenGazePoint = "GP";

inline constexpr char kCommandGazeTracking = 'E';
inline constexpr char kCommandGazePoint = 'G';
inline constexpr char kCommandConsoleWindow = 'H';
inline constexpr char kCommandPresence = 'P';
inline constexpr char kCommandEndService = 'X';
inline constexpr char kArgumentOn = '+';

// What one command line amounts to.
enum class CommandKind : std::uint8_t {
  Empty,
  Invalid,
  Incomplete,  // E, G, H or P alone
  Ignored,     // E, G, H or P with more than one argument byte
  GazeTrackingSwitch,
  GazePointSwitch,
  PresenceSwitch,
  ConsoleWindow,
  EndService,
};

struct CommandOutcome {
  CommandKind kind = CommandKind::Empty;
  // For the switches: on. For the console window: minimize (else restore).
  bool on = false;

  friend bool operator==(const CommandOutcome&, const CommandOutcome&) = default;
};

// True for the outcomes that change something.
constexpr bool TakesEffect(CommandKind kind) {
  return kind != CommandKind::Empty && kind != CommandKind::Invalid &&
         kind != CommandKind::Incomplete && kind != CommandKind::Ignored;
}

// The letters and the effect each stands for, when its line has the length
// that takes effect.
struct CommandRule {
  char letter;
  CommandKind effect;
  bool needs_argument;  // takes effect at exactly 2 bytes; else at any length
};

inline constexpr std::array<CommandRule, 5> kCommandTable = {{
    {kCommandGazeTracking, CommandKind::GazeTrackingSwitch, true},
    {kCommandGazePoint, CommandKind::GazePointSwitch, true},
    {kCommandConsoleWindow, CommandKind::ConsoleWindow, true},
    {kCommandPresence, CommandKind::PresenceSwitch, true},
    {kCommandEndService, CommandKind::EndService, false},
}};

// Classifies a command line (without its CR LF) by the table above.
// `length` is the line's true length; `stored` holds its first bytes, at least
// the first two whenever the line has them. A line longer than the relay keeps
// is thus judged by its real length and can never pass for a shorter command.
constexpr CommandOutcome ClassifyCommand(std::string_view stored, std::uint64_t length) {
  if (length == 0 || stored.empty()) return {CommandKind::Empty, false};
  for (const CommandRule& rule : kCommandTable) {
    if (stored.front() != rule.letter) continue;
    if (!rule.needs_argument) return {rule.effect, false};
    if (length < 2) return {CommandKind::Incomplete, false};
    if (length > 2 || stored.size() < 2) return {CommandKind::Ignored, false};
    return {rule.effect, stored[1] == kArgumentOn};
  }
  return {CommandKind::Invalid, false};
}

constexpr CommandOutcome ClassifyCommand(std::string_view line) {
  return ClassifyCommand(line, line.size());
}

using ReportLineBuffer = std::array<char, kReportLineBufferSize>;

// Formats "%s\r\n" with `token` into `buffer`. The line (a view into `buffer`,
// without the NUL), or nothing when it would not fit.
std::optional<std::string_view> FormatTokenLine(ReportLineBuffer& buffer, std::string_view token);

// Formats "GP %.0f %.0f\r\n" with X then Y into `buffer`: each coordinate
// rounded to a whole number by %.0f, with a minus sign when negative (so a
// value between -0.5 and 0 prints as "-0"). Gives nothing, and the caller
// sends nothing, when a coordinate is NaN or infinite (which %.0f would print
// as a word) or the line would not fit the buffer with its NUL: the client
// gets whole, well-formed lines or none, never a cut one.
std::optional<std::string_view> FormatGazePointLine(ReportLineBuffer& buffer, double x, double y);
