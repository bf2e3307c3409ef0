#include "bridges/oga/oga_record.h"

#include <algorithm>

#include "bridges/bridge.h"
#include "parse.h"

namespace gazeengine::service::oga {
namespace {

// An element ends at its '>'; a '<' or a line end before it means the
// element was cut (the server's records are one a line), and reading goes on
// from there.
constexpr std::string_view kElementEnds = "<>\r\n";
constexpr std::string_view kBlanks = " \t\r\n";
// Once this much has been read, it is dropped from the front of the buffer.
constexpr std::size_t kCompactAfter = 16 * 1024;

bool NameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool NamePart(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }

// The name at the front of `text`, taken off it; empty when there is none.
std::string_view TakeName(std::string_view& text) {
  if (text.empty() || !NameStart(text.front())) {
    return {};
  }
  std::size_t n = 1;
  while (n < text.size() && NamePart(text[n])) {
    ++n;
  }
  const std::string_view name = text.substr(0, n);
  text.remove_prefix(n);
  return name;
}

std::size_t TakeSpaces(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && (text[n] == ' ' || text[n] == '\t')) {
    ++n;
  }
  text.remove_prefix(n);
  return n;
}

// The fields of a REC that the bridge reads.
struct Field {
  std::string_view name;
  std::string_view value;
  bool seen = false;
};

// One point of gaze in a REC and the SET that switches it on.
struct PointFields {
  const char* x;
  const char* y;
  const char* v;
  const char* enable;
};

constexpr PointFields kBest{"BPOGX", "BPOGY", "BPOGV", "ENABLE_SEND_POG_BEST"};
constexpr PointFields kFixation{"FPOGX", "FPOGY", "FPOGV", "ENABLE_SEND_POG_FIX"};
constexpr PointFields kLeft{"LPOGX", "LPOGY", "LPOGV", "ENABLE_SEND_POG_LEFT"};
constexpr PointFields kRight{"RPOGX", "RPOGY", "RPOGV", "ENABLE_SEND_POG_RIGHT"};

// The points a reader of `point` takes from each REC: one, or both eyes.
std::size_t PointsOf(OgaPoint point, const PointFields* (&out)[2]) {
  switch (point) {
    case OgaPoint::Fixation:
      out[0] = &kFixation;
      return 1;
    case OgaPoint::Left:
      out[0] = &kLeft;
      return 1;
    case OgaPoint::Right:
      out[0] = &kRight;
      return 1;
    case OgaPoint::Average:
      out[0] = &kLeft;
      out[1] = &kRight;
      return 2;
    case OgaPoint::Best:
      break;
  }
  out[0] = &kBest;
  return 1;
}

bool IdText(std::string_view id) {
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return NamePart(c); });
}

// X, Y, WIDTH and HEIGHT of an ACK of SCREEN_SIZE, each whole pixels.
bool ReadScreen(const Field* fields, ScreenSize& out) {
  constexpr std::int64_t kLimit = bridge::kMaxScreenSide;
  const std::int64_t min[4] = {-kLimit, -kLimit, 1, 1};
  std::int64_t values[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (!fields[i].seen || !ParseInteger(fields[i].value, min[i], kLimit, values[i])) {
      return false;
    }
  }
  out = {values[0], values[1], static_cast<unsigned>(values[2]), static_cast<unsigned>(values[3])};
  return true;
}

}  // namespace

std::string EnableCommands(OgaPoint point) {
  const PointFields* points[2] = {};
  const std::size_t n = PointsOf(point, points);
  std::string commands;
  for (std::size_t i = 0; i < n; ++i) {
    commands += std::string("<SET ID=\"") + points[i]->enable + "\" STATE=\"1\" />\r\n";
  }
  return commands + "<SET ID=\"ENABLE_SEND_TIME\" STATE=\"1\" />\r\n" +
         "<SET ID=\"ENABLE_SEND_DATA\" STATE=\"1\" />\r\n";
}

void RecordReader::Feed(std::string_view bytes) { buffer_.append(bytes); }

void RecordReader::Compact() {
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= kCompactAfter) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

Result RecordReader::Next(GazeRecord& record, std::string_view& why) {
  for (;;) {
    std::string_view rest(buffer_.data() + start_, buffer_.size() - start_);
    if (skipping_ != Skipping::No) {
      std::size_t until =
          skipping_ == Skipping::Text ? rest.find('<') : rest.find_first_of(kElementEnds);
      if (until == std::string_view::npos) {
        start_ = buffer_.size();
        Compact();
        return Result::NeedMore;
      }
      if (rest[until] == '>') {
        ++until;
      }
      start_ += until;
      skipping_ = Skipping::No;
      continue;
    }
    const std::size_t blanks = rest.find_first_not_of(kBlanks);
    if (blanks == std::string_view::npos) {
      start_ = buffer_.size();
      Compact();
      return Result::NeedMore;
    }
    start_ += blanks;
    rest.remove_prefix(blanks);
    if (rest.front() != '<') {
      skipping_ = Skipping::Text;
      why = "text outside an element";
      return Result::Bad;
    }
    const std::size_t end = rest.find_first_of(kElementEnds, scanned_ > 0 ? scanned_ : 1);
    if (end == std::string_view::npos) {
      if (rest.size() > kMaxElementBytes) {
        skipping_ = Skipping::LongElement;
        start_ = buffer_.size();
        scanned_ = 0;
        Compact();
        why = "an element longer than 64 KiB";
        return Result::Bad;
      }
      scanned_ = rest.size();
      Compact();
      return Result::NeedMore;
    }
    scanned_ = 0;
    if (rest[end] != '>') {
      start_ += end;
      why = "a cut element";
      return Result::Bad;
    }
    start_ += end + 1;
    if (end + 1 > kMaxElementBytes) {
      why = "an element longer than 64 KiB";
      return Result::Bad;
    }
    return Parse(rest.substr(0, end + 1), record, why);
  }
}

Result RecordReader::Parse(std::string_view element, GazeRecord& record, std::string_view& why) {
  // "<NAME ATTR="VALUE" ... />": no '<', '>' or line end inside, by Next.
  std::string_view text = element.substr(1, element.size() - 2);
  if (text.empty() || text.back() != '/') {
    why = "not a self-closing element";
    return Result::Bad;
  }
  text.remove_suffix(1);
  const std::string_view name = TakeName(text);
  if (name.empty()) {
    why = "an element without a name";
    return Result::Bad;
  }
  const PointFields* points[2] = {};
  const std::size_t n_points = PointsOf(point_, points);
  // X, Y and V of each point, then the ID of an ACK or NACK, then what an
  // ACK of SCREEN_SIZE holds, then the record's TIME.
  Field fields[12];
  std::size_t n_fields = 0;
  for (std::size_t i = 0; i < n_points; ++i) {
    fields[n_fields++].name = points[i]->x;
    fields[n_fields++].name = points[i]->y;
    fields[n_fields++].name = points[i]->v;
  }
  Field& id = fields[n_fields++];
  id.name = "ID";
  Field* const screen = &fields[n_fields];
  for (const char* screen_field : {"X", "Y", "WIDTH", "HEIGHT"}) {
    fields[n_fields++].name = screen_field;
  }
  Field& time = fields[n_fields++];
  time.name = "TIME";
  for (;;) {
    const std::size_t spaces = TakeSpaces(text);
    if (text.empty()) {
      break;
    }
    const std::string_view attribute = TakeName(text);
    if (spaces == 0 || attribute.empty() || text.size() < 2 || text[0] != '=' || text[1] != '"') {
      why = "an attribute that is not NAME=\"VALUE\"";
      return Result::Bad;
    }
    text.remove_prefix(2);
    const std::size_t quote = text.find('"');
    if (quote == std::string_view::npos) {
      why = "an attribute value without its closing quote";
      return Result::Bad;
    }
    const std::string_view value = text.substr(0, quote);
    text.remove_prefix(quote + 1);
    for (std::size_t i = 0; i < n_fields; ++i) {
      Field& field = fields[i];
      if (field.name == attribute) {
        if (field.seen) {
          why = "a field given twice";
          return Result::Bad;
        }
        field.seen = true;
        field.value = value;
      }
    }
  }
  if (name == "NACK") {
    why = IdText(id.value) ? id.value : std::string_view("?");
    return Result::Refused;
  }
  if (name == "ACK" && id.value == "SCREEN_SIZE") {
    if (!ReadScreen(screen, screen_)) {
      why = "a SCREEN_SIZE without X, Y, WIDTH and HEIGHT in whole pixels";
      return Result::Bad;
    }
    return Result::Screen;
  }
  if (name != "REC") {
    return Result::Ignored;
  }
  GazeRecord parsed;
  if (time.seen) {
    double seconds = 0;
    if (!ParseNumber(time.value, seconds) || seconds < 0) {
      why = "a TIME that is not a finite number of seconds";
      return Result::Bad;
    }
    parsed.time_s = seconds;
  }
  double sum_x = 0;
  double sum_y = 0;
  int valid = 0;
  for (std::size_t i = 0; i < n_points; ++i) {
    const PointFields& names = *points[i];
    const Field& x = fields[3 * i];
    const Field& y = fields[3 * i + 1];
    const Field& v = fields[3 * i + 2];
    if (!x.seen || !y.seen || !v.seen) {
      why_ = std::string("a REC without ") + names.x + ", " + names.y + " and " + names.v;
      why = why_;
      return Result::Bad;
    }
    if (v.value != "0" && v.value != "1") {
      why_ = std::string("a ") + names.v + " that is neither 0 nor 1";
      why = why_;
      return Result::Bad;
    }
    if (v.value == "0") {
      // Not tracked, whatever the point says: during a blink or with no
      // eyes a tracker fills it with a placeholder (-5, nan, the last point).
      continue;
    }
    double px = 0;
    double py = 0;
    if (!ParseNumber(x.value, px) || !ParseNumber(y.value, py)) {
      why_ = std::string("a ") + names.x + " or " + names.y + " that is not a finite number";
      why = why_;
      return Result::Bad;
    }
    if (!bridge::PlausibleFraction(px) || !bridge::PlausibleFraction(py)) {
      why_ = std::string("a ") + names.x + " or " + names.y + " far outside the screen";
      why = why_;
      return Result::Bad;
    }
    sum_x += px;
    sum_y += py;
    ++valid;
  }
  if (valid > 0) {
    parsed.x = sum_x / valid;
    parsed.y = sum_y / valid;
    parsed.valid = true;
  }
  record = parsed;
  return Result::Record;
}

}  // namespace gazeengine::service::oga
