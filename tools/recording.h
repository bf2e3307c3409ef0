#pragma once
// What gazerelay-client makes of the relay's lines: each line's kind, the CSV
// row that records it, the counts and gaps its end-of-run summary reports,
// and the strict reader that turns a recorded CSV back into rows for `plot`.
// Plain data and functions; no sockets, no drawing, the same on every system.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace gazerelay_client {

enum class LineKind { Presence, GazeTracking, GazePoint, Other };
inline constexpr std::size_t kLineKinds = 4;

// The kind's name in the CSV and the summary: presence, gaze_tracking,
// gaze_point, other.
const char* LineKindName(LineKind kind);

struct ClassifiedLine {
  LineKind kind = LineKind::Other;
  // Presence and gaze tracking: UP and GT are true. Unused otherwise.
  bool on = false;
  // Gaze point: the coordinates, and their text exactly as the relay sent it.
  double x = 0;
  double y = 0;
  std::string_view x_text;
  std::string_view y_text;
};

// UP/UN are presence, GT/GN gaze tracking, "GP x y" with two finite decimal
// numbers a gaze point; anything else (also a GP line whose numbers do not
// parse) is other, so a recording keeps it without trusting it.
ClassifiedLine ClassifyLine(std::string_view line);

// The recording's first line. The time counts in milliseconds from the
// connection; x and y are filled for gaze points only; line is the line as
// received, without its CR LF.
inline constexpr std::string_view kCsvHeader = "receive_time_ms,kind,x,y,line";

// `text` as one CSV field: as it is, or quoted (with doubled quotes) when it
// holds a comma, a quote or any control byte (CR, NUL, ESC, ...), so that
// whatever bytes a peer sent read back the same and stand out in the file.
std::string CsvField(std::string_view text);

// Splits one CSV record (no LF in it) into its fields, unquoted; false when a
// quoted field is not closed, text follows its closing quote, or an unquoted
// field holds a quote.
bool SplitCsvRecord(std::string_view record, std::vector<std::string>& fields);

// `line` as a terminal may show it: every byte outside printable ASCII as
// \xHH and a backslash as \\, so no control sequence in it reaches the
// terminal and the escapes cannot be forged.
std::string ShownOnTerminal(std::string_view line);

// The CSV row, LF-terminated, that records `line` received at `time_ms`.
std::string CsvRow(double time_ms, std::string_view line);

// Counts lines by kind and the gaps between consecutive lines.
class LineStats {
 public:
  // Each bucket holds the gaps from the previous bound (0 for the first) up
  // to, not including, its own; the last bucket takes the rest.
  static constexpr std::array<double, 5> kGapBoundsMs = {1, 5, 20, 100, 1000};
  static constexpr std::size_t kGapBuckets = kGapBoundsMs.size() + 1;

  // `time_ms` never goes back: lines are added as they arrive.
  void Add(LineKind kind, double time_ms);

  unsigned long long lines() const { return lines_; }
  unsigned long long count(LineKind kind) const { return by_kind_[static_cast<std::size_t>(kind)]; }
  double largest_gap_ms() const { return largest_gap_ms_; }
  const std::array<unsigned long long, kGapBuckets>& gap_histogram() const { return gaps_; }

 private:
  unsigned long long lines_ = 0;
  std::array<unsigned long long, kLineKinds> by_kind_{};
  std::array<unsigned long long, kGapBuckets> gaps_{};
  double last_ms_ = 0;
  double largest_gap_ms_ = 0;
};

// The summary's lines after the end line, each starting "gazerelay-client: "
// and ending in LF:
//   gazerelay-client: by kind: presence 2, gaze_tracking 1, gaze_point 1196, other 0
//   gazerelay-client: gaps: <1 ms 20, 1-5 ms 3, 5-20 ms 1170, 20-100 ms 4, 100 ms-1 s 1, >=1 s 0
std::string SummaryLines(const LineStats& stats);

// One row of a recording, as the reader accepts it.
struct RecordedLine {
  double time_ms = 0;
  ClassifiedLine line;  // its texts are not kept: x_text and y_text are empty
};

struct Recording {
  std::vector<RecordedLine> lines;
  // Rows that were refused and skipped, and why, for the first few of them
  // ("line 7: x is not a number"); the count covers all.
  unsigned long long bad_rows = 0;
  std::vector<std::string> bad_row_notes;
};
inline constexpr std::size_t kBadRowNotes = 5;

// Reads a recording's whole text. The header must be kCsvHeader (or the
// older "receive_time_ms,line", whose kinds come from the lines); an empty
// text is an empty recording. A row is refused, counted and skipped when it
// is not well-formed CSV, has the wrong number of fields, a time that is not
// a finite number of at least 0 or that goes back, an unknown kind, a
// presence or tracking line that is not UP/UN or GT/GN, or a gaze point whose
// x or y is not a finite number. LF or CR LF ends a row; blank rows are
// ignored. False, with `error` saying why, when the header is wrong: the text
// is then not a recording at all.
bool ReadRecording(std::string_view text, Recording& recording, std::string& error);

}  // namespace gazerelay_client
