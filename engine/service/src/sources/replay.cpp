// A recorded CSV played at its own timing. The format is in docs/engine.md:
//   time_ms,x,y           the header, first
//   0,960.5,540.25        a gaze point at 0 ms
//   1500,userPresence,2   a state change at 1500 ms
// Blank lines and lines starting with '#' are skipped.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "parse.h"
#include "gazeengine/service/source.h"

namespace gazeengine::service {
namespace {

struct Row {
  double time_ms = 0;
  bool is_state = false;
  double x = 0;
  double y = 0;
  std::string path;
  std::int32_t value = 0;
};

bool StartsLikeName(std::string_view field) {
  return !field.empty() &&
         ((field[0] >= 'a' && field[0] <= 'z') || (field[0] >= 'A' && field[0] <= 'Z'));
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
  bool header_seen = false;
  std::string line;
  long number = 0;
  const auto fail = [&](const std::string& what) {
    *error = file + ":" + std::to_string(number) + ": " + what;
    return nullptr;
  };
  while (std::getline(in, line)) {
    ++number;
    const std::string_view text = Trim(line);
    if (text.empty() || text.front() == '#') {
      continue;
    }
    const auto fields = SplitCommas(text);
    if (!header_seen) {
      if (fields.size() != 3 || fields[0] != "time_ms" || fields[1] != "x" || fields[2] != "y") {
        return fail("expected the header time_ms,x,y");
      }
      header_seen = true;
      continue;
    }
    if (fields.size() != 3) {
      return fail("expected 3 columns (time_ms,x,y), found " + std::to_string(fields.size()));
    }
    Row row;
    if (!ParseNumber(fields[0], row.time_ms) || row.time_ms < 0) {
      return fail("expected a number of milliseconds (0 or more) in column time_ms");
    }
    if (!rows.empty() && row.time_ms < rows.back().time_ms) {
      return fail("time_ms goes back in time");
    }
    if (StartsLikeName(fields[1])) {
      std::int64_t value = 0;
      if (!ValidStatePath(fields[1])) {
        return fail("expected a number or a state path in column x");
      }
      if (!ParseInteger(fields[2], INT32_MIN, INT32_MAX, value)) {
        return fail("expected a whole number in column y (the value of " + std::string(fields[1]) +
                    ")");
      }
      row.is_state = true;
      row.path = fields[1];
      row.value = static_cast<std::int32_t>(value);
    } else {
      if (!ParseNumber(fields[1], row.x)) {
        return fail("expected a number in column x");
      }
      if (!ParseNumber(fields[2], row.y)) {
        return fail("expected a number in column y");
      }
    }
    rows.push_back(std::move(row));
  }
  if (!header_seen) {
    number = 1;
    return fail("expected the header time_ms,x,y");
  }
  return std::make_unique<ReplaySource>(std::move(rows));
}

}  // namespace gazeengine::service
