#include "recording.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "client/protocol.h"

namespace gazerelay_client {

namespace {

constexpr std::array<const char*, kLineKinds> kKindNames = {"presence", "gaze_tracking",
                                                            "gaze_point", "other"};
constexpr std::string_view kOlderCsvHeader = "receive_time_ms,line";

// A whole decimal number and nothing else; infinities, NaN and values beyond
// a double's range are refused, so nothing downstream sees them.
bool ParseFinite(std::string_view text, double& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// The C0 range and DEL.
bool IsControl(char ch) {
  const auto byte = static_cast<unsigned char>(ch);
  return byte < 0x20 || byte == 0x7f;
}

// Calls `take(record, line_number)` for each line of `text`, without its LF
// or a CR before that. The tool never writes an LF inside a field (it splits
// the relay's bytes at LF), so a row is always one line, and a stray quote
// spoils its own row only.
template <typename Take>
void ForEachRecord(std::string_view text, Take take) {
  std::size_t line = 1;
  for (std::size_t start = 0; start < text.size(); ++line) {
    const std::size_t lf = std::min(text.find('\n', start), text.size());
    std::string_view record = text.substr(start, lf - start);
    if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
    take(record, line);
    start = lf + 1;
  }
}

}  // namespace

const char* LineKindName(LineKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

ClassifiedLine ClassifyLine(std::string_view line) {
  ClassifiedLine c;
  if (line == kTokenUserPresent || line == kTokenUserNotPresent) {
    c.kind = LineKind::Presence;
    c.on = line == kTokenUserPresent;
  } else if (line == kTokenGazeTracked || line == kTokenGazeNotTracked) {
    c.kind = LineKind::GazeTracking;
    c.on = line == kTokenGazeTracked;
  } else if (line.size() > kTokenGazePoint.size() + 1 && line.starts_with(kTokenGazePoint) &&
             line[kTokenGazePoint.size()] == ' ') {
    const std::string_view numbers = line.substr(kTokenGazePoint.size() + 1);
    const std::size_t space = numbers.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view x = numbers.substr(0, space);
      const std::string_view y = numbers.substr(space + 1);
      double xv = 0;
      double yv = 0;
      if (ParseFinite(x, xv) && ParseFinite(y, yv)) {
        c.kind = LineKind::GazePoint;
        c.x = xv;
        c.y = yv;
        c.x_text = x;
        c.y_text = y;
      }
    }
  }
  return c;
}

std::string CsvField(std::string_view text) {
  if (std::none_of(text.begin(), text.end(),
                   [](char ch) { return ch == ',' || ch == '"' || IsControl(ch); })) {
    return std::string(text);
  }
  std::string quoted = "\"";
  for (const char ch : text) {
    quoted += ch;
    if (ch == '"') quoted += '"';
  }
  return quoted + "\"";
}

bool SplitCsvRecord(std::string_view record, std::vector<std::string>& fields) {
  fields.assign(1, std::string());
  std::size_t i = 0;
  while (i <= record.size()) {
    std::string& field = fields.back();
    if (i < record.size() && record[i] == '"') {
      ++i;
      for (;;) {
        if (i >= record.size()) return false;
        if (record[i] == '"') {
          if (i + 1 < record.size() && record[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += record[i++];
      }
      if (i < record.size() && record[i] != ',') return false;
    } else {
      const std::size_t comma = std::min(record.find(',', i), record.size());
      field.append(record.substr(i, comma - i));
      if (field.find('"') != std::string::npos) return false;
      i = comma;
    }
    if (i >= record.size()) break;
    ++i;  // the comma
    fields.emplace_back();
  }
  return true;
}

std::string ShownOnTerminal(std::string_view line) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(line.size());
  for (const char ch : line) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '\\') {
      shown += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7f) {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xf];
    } else {
      shown += ch;
    }
  }
  return shown;
}

std::string CsvRow(double time_ms, std::string_view line) {
  const ClassifiedLine c = ClassifyLine(line);
  char time[64];
  std::snprintf(time, sizeof time, "%.3f", time_ms);
  std::string row = time;
  row += ',';
  row += LineKindName(c.kind);
  row += ',';
  row += c.x_text;
  row += ',';
  row += c.y_text;
  row += ',';
  row += CsvField(line);
  row += '\n';
  return row;
}

void LineStats::Add(LineKind kind, double time_ms) {
  if (lines_ > 0) {
    const double gap = time_ms - last_ms_;
    largest_gap_ms_ = std::max(largest_gap_ms_, gap);
    const auto bound = std::upper_bound(kGapBoundsMs.begin(), kGapBoundsMs.end(), gap);
    ++gaps_[static_cast<std::size_t>(bound - kGapBoundsMs.begin())];
  }
  ++lines_;
  ++by_kind_[static_cast<std::size_t>(kind)];
  last_ms_ = time_ms;
}

std::string SummaryLines(const LineStats& stats) {
  static constexpr std::array<const char*, LineStats::kGapBuckets> kBucketNames = {
      "<1 ms", "1-5 ms", "5-20 ms", "20-100 ms", "100 ms-1 s", ">=1 s"};
  std::string text = "gazerelay-client: by kind:";
  for (std::size_t k = 0; k < kLineKinds; ++k) {
    text += k == 0 ? " " : ", ";
    text += kKindNames[k];
    text += ' ';
    text += std::to_string(stats.count(static_cast<LineKind>(k)));
  }
  text += "\ngazerelay-client: gaps:";
  for (std::size_t b = 0; b < LineStats::kGapBuckets; ++b) {
    text += b == 0 ? " " : ", ";
    text += kBucketNames[b];
    text += ' ';
    text += std::to_string(stats.gap_histogram()[b]);
  }
  return text + "\n";
}

bool ReadRecording(std::string_view text, Recording& recording, std::string& error) {
  recording = Recording{};
  bool header_seen = false;
  bool older = false;
  bool header_bad = false;
  double last_ms = 0;
  std::vector<std::string> fields;
  ForEachRecord(text, [&](std::string_view record, std::size_t line_number) {
    if (header_bad) return;
    if (!header_seen) {
      header_seen = true;
      if (record == kOlderCsvHeader) {
        older = true;
      } else if (record != kCsvHeader) {
        header_bad = true;
      }
      return;
    }
    if (record.empty()) return;
    const auto refuse = [&](const char* why) {
      if (recording.bad_row_notes.size() < kBadRowNotes) {
        recording.bad_row_notes.push_back("line " + std::to_string(line_number) + ": " + why);
      }
      ++recording.bad_rows;
    };
    if (!SplitCsvRecord(record, fields)) return refuse("not well-formed CSV");
    if (fields.size() != (older ? 2u : 5u)) return refuse(older ? "not 2 fields" : "not 5 fields");
    RecordedLine row;
    if (!ParseFinite(fields[0], row.time_ms) || row.time_ms < 0)
      return refuse("the time is not a number of 0 or more");
    if (row.time_ms < last_ms) return refuse("the time goes back");
    const std::string& line = fields.back();
    const ClassifiedLine from_line = ClassifyLine(line);
    if (older) {
      row.line = from_line;
    } else {
      const std::string& kind = fields[1];
      if (kind == "presence" || kind == "gaze_tracking") {
        const LineKind k = kind == "presence" ? LineKind::Presence : LineKind::GazeTracking;
        if (from_line.kind != k)
          return refuse(k == LineKind::Presence ? "presence is not UP or UN"
                                                : "gaze tracking is not GT or GN");
        row.line = from_line;
      } else if (kind == "gaze_point") {
        row.line.kind = LineKind::GazePoint;
        if (!ParseFinite(fields[2], row.line.x)) return refuse("x is not a number");
        if (!ParseFinite(fields[3], row.line.y)) return refuse("y is not a number");
      } else if (kind == "other") {
        row.line.kind = LineKind::Other;
      } else {
        return refuse("unknown kind");
      }
    }
    row.line.x_text = {};
    row.line.y_text = {};
    last_ms = row.time_ms;
    recording.lines.push_back(row);
  });
  if (header_bad) {
    recording = Recording{};
    error = "not a gazerelay-client recording: the first line is not \"" + std::string(kCsvHeader) +
            "\"";
    return false;
  }
  return true;
}

}  // namespace gazerelay_client
