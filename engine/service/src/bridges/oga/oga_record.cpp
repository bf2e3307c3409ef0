#include "bridges/oga/oga_record.h"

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

}  // namespace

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
  Field fields[] = {{"BPOGX", {}}, {"BPOGY", {}}, {"BPOGV", {}}};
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
    for (Field& field : fields) {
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
  if (name != "REC") {
    return Result::Ignored;
  }
  const Field& x = fields[0];
  const Field& y = fields[1];
  const Field& v = fields[2];
  if (!x.seen || !y.seen || !v.seen) {
    why = "a REC without BPOGX, BPOGY and BPOGV";
    return Result::Bad;
  }
  if (v.value != "0" && v.value != "1") {
    why = "a BPOGV that is neither 0 nor 1";
    return Result::Bad;
  }
  GazeRecord parsed;
  if (v.value == "0") {
    // Not tracked, whatever the point says: during a blink or with no eyes
    // a tracker fills it with a placeholder (-5, nan, the last point).
    record = parsed;
    return Result::Record;
  }
  if (!ParseNumber(x.value, parsed.x) || !ParseNumber(y.value, parsed.y)) {
    why = "a BPOGX or BPOGY that is not a finite number";
    return Result::Bad;
  }
  if (!bridge::PlausibleFraction(parsed.x) || !bridge::PlausibleFraction(parsed.y)) {
    why = "a BPOGX or BPOGY far outside the screen";
    return Result::Bad;
  }
  parsed.valid = true;
  record = parsed;
  return Result::Record;
}

}  // namespace gazeengine::service::oga
