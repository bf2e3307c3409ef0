// A recorded CSV played at its own timing. Two forms, both in docs/engine.md:
//   time_ms,x,y                       our own, written by hand or by a program
//   0,960.5,540.25                    a gaze point at 0 ms
//   1500,userPresence,2               a state change at 1500 ms
// and gazerelay-client's recordings as it writes them, so that what was
// recorded can be played again:
//   receive_time_ms,kind,x,y,line     (or the older receive_time_ms,line)
//   0.631,presence,,,UP
//   15.460,gaze_point,1083,783,GP 1083 783
// Blank lines and lines starting with '#' are skipped.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parse.h"
#include "gazeengine/service/source.h"
#include "gazeengine/states.h"

namespace gazeengine::service {
namespace {

// A line is refused as soon as it grows past this, so a file without line
// ends costs this much memory and not the file's size.
constexpr std::size_t kMaxLineBytes = 65536;
// A year: beyond it a row is a typing error, and far beyond it the time no
// longer fits the clock's count of nanoseconds.
constexpr double kMaxTimeMs = 365.0 * 24 * 60 * 60 * 1000;

struct Row {
  double time_ms = 0;
  bool is_state = false;
  double x = 0;
  double y = 0;
  std::string path;
  std::int32_t value = 0;
};

// The states a recording may set, with the values that mean something to a
// reader; any other value would reach a client as a state nobody defined.
struct KnownState {
  const char* path;
  std::int32_t low;
  std::int32_t high;
};
constexpr KnownState kKnownStates[] = {
    // Every value other than tracking is a code saying why not.
    {GZ_STATE_EYE_TRACKING_STATE, INT32_MIN, INT32_MAX},
    {GZ_STATE_USER_PRESENCE, GZ_USER_PRESENCE_PRESENT, GZ_USER_PRESENCE_UNKNOWN},
    {GZ_STATE_GAZE_TRACKING, GZ_GAZE_TRACKING_TRACKED, GZ_GAZE_TRACKING_NOT_TRACKED},
};

const KnownState* FindKnownState(std::string_view path) {
  for (const KnownState& state : kKnownStates) {
    if (path == state.path) return &state;
  }
  return nullptr;
}

bool StartsLikeName(std::string_view field) {
  return !field.empty() &&
         ((field[0] >= 'a' && field[0] <= 'z') || (field[0] >= 'A' && field[0] <= 'Z'));
}

// "nan", "inf", "-Infinity": a number, but one no screen has.
bool NamesANonFiniteNumber(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "nan" || lower == "inf" || lower == "infinity";
}

enum class LineRead { Line, End, TooLong };

// std::getline, but refusing a line as soon as it passes kMaxLineBytes.
LineRead ReadBoundedLine(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf* buffer = in.rdbuf();
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      return line.empty() ? LineRead::End : LineRead::Line;
    }
    if (c == '\n') return LineRead::Line;
    if (line.size() == kMaxLineBytes) return LineRead::TooLong;
    line.push_back(static_cast<char>(c));
  }
}

class ReplaySource final : public Source {
 public:
  explicit ReplaySource(std::vector<Row> rows) : rows_(std::move(rows)) {}

  void Run(Hub& hub) override {
    // Playback starts when someone is there to see it, so no client misses
    // the start of the recording by connecting a moment late.
    if (!hub.Wait(WaitKind::Commit, 0)) {
      return;
    }
    const Clock::time_point start = Clock::now();
    for (const Row& row : rows_) {
      const auto at = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double, std::milli>(row.time_ms));
      if (!hub.SleepUntil(start + at)) {
        return;
      }
      if (row.is_state) {
        hub.SetState(row.path, row.value);
      } else {
        hub.Gaze(row.x, row.y);
      }
    }
  }

 private:
  std::vector<Row> rows_;
};

enum class Form { Replay, Recording, OldRecording };

constexpr const char* kHeaderExpected =
    "expected the header time_ms,x,y (or a gazerelay-client recording's "
    "receive_time_ms,kind,x,y,line)";

std::optional<Form> FormOfHeader(std::string_view header) {
  if (header == "time_ms,x,y") return Form::Replay;
  if (header == "receive_time_ms,kind,x,y,line") return Form::Recording;
  if (header == "receive_time_ms,line") return Form::OldRecording;
  // Spaces around the names, as around values, are let pass.
  const auto fields = SplitCommas(header);
  if (fields.size() == 3 && fields[0] == "time_ms" && fields[1] == "x" && fields[2] == "y") {
    return Form::Replay;
  }
  return std::nullopt;
}

// Reads one row of the file's form into `row`. Returns false with `error`
// set when the row is bad, and true with `keep` false for a recorded line
// that carries nothing the engine can play (a line the relay never sends).
class RowReader {
 public:
  explicit RowReader(Form form) : form_(form) {}

  bool Read(std::string_view text, Row& row, bool& keep, std::string& error) const {
    keep = true;
    switch (form_) {
      case Form::Replay:
        return ReadReplayRow(text, row, error);
      case Form::Recording:
        return ReadRecordedRow(text, row, keep, error);
      case Form::OldRecording:
        return ReadOldRecordedRow(text, row, keep, error);
    }
    return false;
  }

  const char* time_column() const { return form_ == Form::Replay ? "time_ms" : "receive_time_ms"; }

 private:
  static bool ReadTime(std::string_view field, const char* column, Row& row, std::string& error) {
    if (!ParseNumber(field, row.time_ms) || row.time_ms < 0 || row.time_ms > kMaxTimeMs) {
      error = std::string(
                  "expected a number of milliseconds from 0 to 31536000000 (a year) in "
                  "column ") +
              column;
      return false;
    }
    return true;
  }

  static bool ReadCoordinate(std::string_view field, const char* column, double& value,
                             std::string& error) {
    if (ParseNumber(field, value)) return true;
    error = std::string(NamesANonFiniteNumber(field) ? "expected a finite number in column "
                                                     : "expected a number in column ") +
            column + ", found '" + std::string(field) + "'";
    return false;
  }

  static bool ReadReplayRow(std::string_view text, Row& row, std::string& error) {
    const auto fields = SplitCommas(text);
    if (fields.size() != 3) {
      error = "expected 3 columns (time_ms,x,y), found " + std::to_string(fields.size());
      return false;
    }
    if (!ReadTime(fields[0], "time_ms", row, error)) return false;
    if (StartsLikeName(fields[1]) && !NamesANonFiniteNumber(fields[1])) {
      const KnownState* state = FindKnownState(fields[1]);
      if (state == nullptr) {
        error = "expected a number or a state path (" GZ_STATE_EYE_TRACKING_STATE
                ", " GZ_STATE_USER_PRESENCE ", " GZ_STATE_GAZE_TRACKING ") in column x, found '" +
                std::string(fields[1]) + "'";
        return false;
      }
      std::int64_t value = 0;
      if (!ParseInteger(fields[2], state->low, state->high, value)) {
        error = "expected a whole number from " + std::to_string(state->low) + " to " +
                std::to_string(state->high) + " in column y (the value of " + state->path +
                "), found '" + std::string(fields[2]) + "'";
        return false;
      }
      row.is_state = true;
      row.path = state->path;
      row.value = static_cast<std::int32_t>(value);
      return true;
    }
    return ReadCoordinate(fields[1], "x", row.x, error) &&
           ReadCoordinate(fields[2], "y", row.y, error);
  }

  // A state line the relay sent: UP/UN, GT/GN.
  static bool ReadStateLine(std::string_view line, Row& row) {
    const struct {
      const char* line;
      const char* path;
      std::int32_t value;
    } kStateLines[] = {
        {"UP", GZ_STATE_USER_PRESENCE, GZ_USER_PRESENCE_PRESENT},
        {"UN", GZ_STATE_USER_PRESENCE, GZ_USER_PRESENCE_AWAY},
        {"GT", GZ_STATE_GAZE_TRACKING, GZ_GAZE_TRACKING_TRACKED},
        {"GN", GZ_STATE_GAZE_TRACKING, GZ_GAZE_TRACKING_NOT_TRACKED},
    };
    for (const auto& s : kStateLines) {
      if (line == s.line) {
        row.is_state = true;
        row.path = s.path;
        row.value = s.value;
        return true;
      }
    }
    return false;
  }

  // The client's columns before `line` are never quoted (a time, a kind,
  // numbers or nothing), so only the last field needs care: everything after
  // the fourth comma is the line, quoted when it holds anything unusual.
  static bool ReadRecordedRow(std::string_view text, Row& row, bool& keep, std::string& error) {
    std::string_view fields[4];
    std::string_view rest = text;
    for (std::string_view& field : fields) {
      const auto comma = rest.find(',');
      if (comma == std::string_view::npos) {
        error = "expected 5 columns (receive_time_ms,kind,x,y,line)";
        return false;
      }
      field = Trim(rest.substr(0, comma));
      rest.remove_prefix(comma + 1);
    }
    const std::string_view kind = fields[1];
    const std::string_view line = Trim(rest);
    if (!ReadTime(fields[0], "receive_time_ms", row, error)) return false;
    if (kind == "gaze_point") {
      return ReadCoordinate(fields[2], "x", row.x, error) &&
             ReadCoordinate(fields[3], "y", row.y, error);
    }
    if (kind == "presence" || kind == "gaze_tracking") {
      if (!ReadStateLine(line, row) ||
          (kind == "presence") != (row.path == GZ_STATE_USER_PRESENCE)) {
        error = std::string("expected ") + (kind == "presence" ? "UP or UN" : "GT or GN") +
                " in column line for kind " + std::string(kind);
        return false;
      }
      return true;
    }
    if (kind == "other") {
      keep = false;
      return true;
    }
    error =
        "expected a kind (presence, gaze_tracking, gaze_point or other) in column kind, "
        "found '" +
        std::string(kind) + "'";
    return false;
  }

  // The older recordings: the line alone says what it was.
  static bool ReadOldRecordedRow(std::string_view text, Row& row, bool& keep, std::string& error) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) {
      error = "expected 2 columns (receive_time_ms,line)";
      return false;
    }
    if (!ReadTime(Trim(text.substr(0, comma)), "receive_time_ms", row, error)) return false;
    const std::string_view line = Trim(text.substr(comma + 1));
    if (ReadStateLine(line, row)) return true;
    const auto words = SplitWords(line);
    if (words.size() == 3 && words[0] == "GP" && ParseNumber(words[1], row.x) &&
        ParseNumber(words[2], row.y)) {
      return true;
    }
    // As the client itself counts such a line: other, kept in the file, not
    // trusted.
    keep = false;
    return true;
  }

  Form form_;
};

}  // namespace

std::unique_ptr<Source> LoadReplaySource(const std::string& file, std::string* error) {
  std::ifstream in(file);
  if (!in) {
    *error = "cannot open " + file + ": " + std::strerror(errno);
    return nullptr;
  }
  return ReadReplaySource(in, file, error);
}

std::unique_ptr<Source> ReadReplaySource(std::istream& in, const std::string& file,
                                         std::string* error) {
  std::vector<Row> rows;
  std::optional<RowReader> reader;
  std::string line;
  long number = 0;
  double last_time_ms = 0;
  const auto fail = [&](const std::string& what) {
    *error = file + ":" + std::to_string(number) + ": " + what;
    return nullptr;
  };
  for (;;) {
    const LineRead read = ReadBoundedLine(in, line);
    if (read == LineRead::End) break;
    ++number;
    if (read == LineRead::TooLong) {
      return fail("the line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
    }
    const std::string_view text = Trim(line);
    if (text.empty() || text.front() == '#') {
      continue;
    }
    if (!reader) {
      const std::optional<Form> form = FormOfHeader(text);
      if (!form) return fail(kHeaderExpected);
      reader.emplace(*form);
      continue;
    }
    Row row;
    bool keep = true;
    std::string what;
    if (!reader->Read(text, row, keep, what)) {
      return fail(what);
    }
    if (row.time_ms < last_time_ms) {
      return fail(std::string(reader->time_column()) + " goes back in time");
    }
    last_time_ms = row.time_ms;
    if (keep) rows.push_back(std::move(row));
  }
  if (!reader) {
    number = 1;
    return fail(kHeaderExpected);
  }
  return std::make_unique<ReplaySource>(std::move(rows));
}

}  // namespace gazeengine::service
