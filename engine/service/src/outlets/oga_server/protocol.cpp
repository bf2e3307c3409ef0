/*
 * Speaks the text side of the Open Gaze API: bytes from a client become requests, requests become
 * answers, and gaze samples become record lines. RequestReader cuts the bytes into lines and
 * checks their form, so Session can rely on a well-formed element with a plain ID. Session keeps
 * one client's choices, and the groups it switches on are what the caller hands to FormatRecord.
 * Nothing here locks or touches a socket; a marker a client sets leaves through Answer's user_data
 * for the caller to act on.
 */
#include "outlets/oga_server/protocol.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "parse.h"

namespace gazeengine::service::oga_server {
namespace {

constexpr std::string_view kEnableSend = "ENABLE_SEND_";
// What a client can ask to remember: enough for every group a tracker has.
constexpr std::size_t kMaxOtherGroups = 32;
constexpr std::size_t kMaxCalibrationPoints = 16;
// Where a calibration the source does not need says its points were.
constexpr std::pair<double, double> kDefaultPoints[] = {
    {0.5, 0.5}, {0.15, 0.15}, {0.85, 0.15}, {0.15, 0.85}, {0.85, 0.85}};

struct GroupName {
  Group group;
  std::string_view name;  // after ENABLE_SEND_
};
// A group name missing from this table is not refused: AnswerSet remembers it in other_groups_ so
// that a later GET can report it.
constexpr GroupName kGroupNames[] = {
    {Group::Counter, "COUNTER"},        {Group::Time, "TIME"},
    {Group::TimeTick, "TIME_TICK"},     {Group::PogFix, "POG_FIX"},
    {Group::PogLeft, "POG_LEFT"},       {Group::PogRight, "POG_RIGHT"},
    {Group::PogBest, "POG_BEST"},       {Group::PupilLeft, "PUPIL_LEFT"},
    {Group::PupilRight, "PUPIL_RIGHT"}, {Group::Cursor, "CURSOR"},
    {Group::UserData, "USER_DATA"},
};

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Short text goes through the stack buffer. Longer text is formatted a second time in place: for n
// = 200 the string grows by 201 bytes, because snprintf also writes a terminator, and is then cut
// back to 200.
void AppendF(std::string& out, const char* format, auto... values) {
  char buffer[128];
  const int n = std::snprintf(buffer, sizeof buffer, format, values...);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof buffer) {
    out.append(buffer, static_cast<std::size_t>(n));
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n) + 1);
  std::snprintf(out.data() + at, static_cast<std::size_t>(n) + 1, format, values...);
  out.resize(at + static_cast<std::size_t>(n));
}

// Five decimals, as trackers send them; a value that is not finite (never
// from the engine) is 0 rather than a word no client reads as a number.
void AppendFraction(std::string& out, const char* name, double value) {
  AppendF(out, " %s=\"%.5f\"", name, std::isfinite(value) ? value : 0.0);
}
void AppendFlag(std::string& out, const char* name, bool value) {
  AppendF(out, " %s=\"%d\"", name, value ? 1 : 0);
}

std::string Nack(std::string_view id) { return "<NACK ID=\"" + std::string(id) + "\" />\r\n"; }

// For SET requests only: Next has checked that the line opens with the verb, so the first "SET"
// found is the verb and not part of an ID or value. Without one, replace would throw.
std::string Echo(const Request& request) {
  std::string line = request.line;
  line.replace(line.find("SET"), 3, "ACK");
  return line + "\r\n";
}

// Just the texts 0 and 1 count; a missing or different STATE gives no value, which the callers
// answer with a NACK.
std::optional<bool> State(const Request& request) {
  const std::string* state = request.Find("STATE");
  if (state == nullptr || (*state != "0" && *state != "1")) return std::nullopt;
  return *state == "1";
}

// Both bounds are allowed. The end pointer must reach the end of the text, so "0.5x" is refused,
// and the finite check is needed because strtod also reads "nan" and "inf".
std::optional<double> Number(const std::string* text, double low, double high) {
  if (text == nullptr || text->empty() || text->size() > 32) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  if (end != text->c_str() + text->size() || !std::isfinite(value) || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

const std::string* Request::Find(std::string_view name) const {
  for (const auto& [key, value] : attributes) {
    if (key == name) return &value;
  }
  return nullptr;
}

// The view points into this request's attributes, so it must not outlive them. A missing ID and an
// empty one look the same.
std::string_view Request::id() const {
  const std::string* id = Find("ID");
  return id == nullptr ? std::string_view() : std::string_view(*id);
}

// start_ marks how far Next has read. Clearing a fully read buffer here saves moving bytes.
void RequestReader::Feed(std::string_view bytes) {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.append(bytes);
}

// Call until it returns NeedMore. Request and Bad both use up one line, so reading can go on after
// a Bad one; `why` is set only with Bad, and `request` may then be half filled.
RequestReader::Result RequestReader::Next(Request& request, const char*& why) {
  for (;;) {
    const std::size_t end = buffer_.find('\n', start_);
    if (end == std::string::npos) {
      // Keep at most one line's worth; the rest of a longer one is dropped as
      // it comes, and the line reported once, at its end.
      if (buffer_.size() - start_ > kMaxRequestBytes) {
        // The flag outlives the dropped bytes; without it the tail of the long line would be read
        // as a request of its own.
        skipping_long_line_ = true;
        buffer_.clear();
        start_ = 0;
      } else if (start_ > 0) {
        // Moves an unfinished line to the front, so it waits whole for its next bytes while the
        // lines already read stop taking up room.
        buffer_.erase(0, start_);
        start_ = 0;
      }
      return Result::NeedMore;
    }
    std::string_view line(buffer_.data() + start_, end - start_);
    start_ = end + 1;
    // The length test catches a long line that came together with its newline and so never set the
    // flag.
    if (skipping_long_line_ || line.size() > kMaxRequestBytes) {
      skipping_long_line_ = false;
      why = "a request line too long";
      return Result::Bad;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t at = 0;
    while (at < line.size() && IsSpace(line[at])) ++at;
    if (at == line.size()) continue;  // a blank line between requests
    for (const char c : line) {
      // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
      // negative there and count as control characters.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        why = "a control character in a request";
        return Result::Bad;
      }
    }
    request = Request{};
    request.line = std::string(line);
    const std::string_view body = line.substr(at);
    if (body.starts_with("<GET") && body.size() > 4 && IsSpace(body[4])) {
      request.verb = Request::Verb::Get;
    } else if (body.starts_with("<SET") && body.size() > 4 && IsSpace(body[4])) {
      request.verb = Request::Verb::Set;
    } else {
      why = "a line that is no GET or SET element";
      return Result::Bad;
    }
    // Just past the verb, on the blank checked above, so the first attribute passes the test for a
    // separating blank.
    std::size_t i = 4;
    bool closed = false;
    bool well_formed = true;
    while (well_formed && !closed) {
      const std::size_t before = i;
      while (i < body.size() && IsSpace(body[i])) ++i;
      if (body.substr(i).starts_with("/>")) {
        i += 2;
        closed = true;
        break;
      }
      // An attribute needs a blank before it, but the closing mark, tested first, does not:
      // STATE="1"/ followed by the bracket passes, while ID="A"STATE="1" fails.
      if (i == before) {
        well_formed = false;  // attributes run together
        break;
      }
      const std::size_t name_start = i;
      while (i < body.size() && IsNameChar(body[i])) ++i;
      const std::string_view name = body.substr(name_start, i - name_start);
      if (name.empty() || !body.substr(i).starts_with("=\"")) {
        well_formed = false;
        break;
      }
      i += 2;
      const std::size_t close = body.find('"', i);
      if (close == std::string_view::npos) {
        well_formed = false;
        break;
      }
      const std::string_view value = body.substr(i, close - i);
      i = close + 1;
      // A repeated name is refused because Find would see only the first value.
      if (value.find('<') != std::string_view::npos || request.Find(name) != nullptr) {
        well_formed = false;
        break;
      }
      request.attributes.emplace_back(std::string(name), std::string(value));
    }
    while (closed && i < body.size() && IsSpace(body[i])) ++i;
    // Only blanks may follow the close, so two elements on one line are refused together.
    if (!closed || i != body.size()) {
      why = "a request that is not one well-formed element";
      return Result::Bad;
    }
    const std::string_view id = request.id();
    if (id.empty() || id.size() > 64) {
      why = "a request without a usable ID";
      return Result::Bad;
    }
    // The ID is written back between quotes without escaping, in Nack and AnswerGet; with name
    // characters alone it cannot end the quotes early.
    for (const char c : id) {
      if (!IsNameChar(c)) {
        why = "a request without a usable ID";
        return Result::Bad;
      }
    }
    return Result::Request;
  }
}

// Replaces byte for byte, so the length stays: "a b=c" becomes "a_b_c". Bytes from 0x80 up pass
// unchanged.
std::string UserField(std::string_view value) {
  std::string field(value);
  for (char& c : field) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '=' || c == '"' || c == '\'' || c == '<' || c == '>' ||
        c == '&') {
      c = '_';
    }
  }
  return field;
}

// The fields keep this order whatever order the client enabled them in. With no group on, the
// record is still sent as an empty REC element.
std::string FormatRecord(const Groups& groups, const Sample& s) {
  const auto on = [&](Group g) { return groups[static_cast<std::size_t>(g)]; };
  std::string out = "<REC";
  out.reserve(512);
  if (on(Group::Counter)) AppendF(out, " CNT=\"%" PRIu64 "\"", s.counter);
  if (on(Group::Time)) AppendFraction(out, "TIME", s.time_s);
  if (on(Group::TimeTick)) AppendF(out, " TIME_TICK=\"%" PRId64 "\"", s.tick);
  if (on(Group::PogFix)) {
    AppendFraction(out, "FPOGX", s.fixation.x);
    AppendFraction(out, "FPOGY", s.fixation.y);
    AppendFraction(out, "FPOGS", s.fixation.start_s);
    AppendFraction(out, "FPOGD", s.fixation.duration_s);
    AppendF(out, " FPOGID=\"%" PRIu64 "\"", s.fixation.id);
    AppendFlag(out, "FPOGV", s.fixation.valid);
  }
  // One point of gaze, for either eye and for the best: the engine has one.
  const double x = s.valid ? s.x : 0;
  // Zeroed while the sample is not valid, unlike the fixation fields above, which go out as given
  // beside their own flag.
  const double y = s.valid ? s.y : 0;
  for (const auto& [group, px, py, pv] : {std::tuple{Group::PogLeft, "LPOGX", "LPOGY", "LPOGV"},
                                          std::tuple{Group::PogRight, "RPOGX", "RPOGY", "RPOGV"},
                                          std::tuple{Group::PogBest, "BPOGX", "BPOGY", "BPOGV"}}) {
    if (!on(group)) continue;
    AppendFraction(out, px, x);
    AppendFraction(out, py, y);
    AppendFlag(out, pv, s.valid);
  }
  // The engine carries no pupils: numbers a client can read, never valid.
  if (on(Group::PupilLeft)) {
    out += R"( LPCX="0.00000" LPCY="0.00000" LPD="0.00000" LPS="0.00000" LPV="0")";
  }
  if (on(Group::PupilRight)) {
    out += R"( RPCX="0.00000" RPCY="0.00000" RPD="0.00000" RPS="0.00000" RPV="0")";
  }
  if (on(Group::Cursor)) {
    AppendFraction(out, "CX", s.cursor ? s.cursor->first : 0);
    AppendFraction(out, "CY", s.cursor ? s.cursor->second : 0);
    out += R"( CS="0")";
  }
  if (on(Group::UserData)) {
    out += " USER=\"";
    // Appended as it is, so the caller must have passed it through UserField first.
    out += s.user;
    out += '"';
  }
  out += " />\r\n";
  return out;
}

Session::Session() : points_(std::begin(kDefaultPoints), std::end(kDefaultPoints)) {}

// Only a SET of USER_DATA that is accepted fills user_data; otherwise it stays as the caller
// passed it.
std::string Session::Answer(const Request& request, const ServerFacts& facts,
                            std::optional<UserData>& user_data) {
  return request.verb == Request::Verb::Get ? AnswerGet(request.id(), facts)
                                            : AnswerSet(request, user_data);
}

std::string Session::AnswerGet(std::string_view id, const ServerFacts& facts) const {
  // Started before the ID is known to be supported; an unknown one drops this text and returns a
  // NACK instead.
  std::string out = "<ACK ID=\"" + std::string(id) + "\"";
  if (id == "ENABLE_SEND_DATA") {
    AppendFlag(out, "STATE", send_data_);
  } else if (id.starts_with(kEnableSend)) {
    const std::string_view name = id.substr(kEnableSend.size());
    // A group that was never set is answered with 0, not with a NACK.
    bool state = false;
    for (const GroupName& g : kGroupNames) {
      if (g.name == name) state = groups_[static_cast<std::size_t>(g.group)];
    }
    for (const auto& [other, on] : other_groups_) {
      if (other == name) state = on;
    }
    AppendFlag(out, "STATE", state);
  } else if (id == "TIME_TICK_FREQUENCY") {
    AppendF(out, " FREQ=\"%" PRId64 "\"", kTicksPerSecond);
  } else if (id == "SCREEN_SIZE") {
    AppendF(out, R"( X="%d" Y="%d" WIDTH="%u" HEIGHT="%u")", facts.screen_x, facts.screen_y,
            facts.screen_width, facts.screen_height);
  } else if (id == "PRODUCT_ID") {
    out += " VALUE=\"" + UserField(facts.product_id) + "\"";
  } else if (id == "SERIAL_ID") {
    out += " VALUE=\"" + UserField(facts.serial_id) + "\"";
  } else if (id == "CALIBRATE_SHOW" || id == "CALIBRATE_START" || id == "TRACKER_DISPLAY") {
    // A fixed 0: AnswerSet acknowledges these IDs but stores nothing for them.
    AppendFlag(out, "STATE", false);
  } else if (id == "CALIBRATE_TIMEOUT") {
    out += " VALUE=\"" + timeout_ + "\"";
  } else if (id == "CALIBRATE_DELAY") {
    out += " VALUE=\"" + delay_ + "\"";
  } else if (id == "CALIBRATE_ADDPOINT") {
    out += Points();
  } else if (id == "CALIBRATE_RESULT_SUMMARY") {
    // Nothing to calibrate: no error, and every point counts.
    AppendF(out, R"( AVE_ERROR="0.00" VALID_POINTS="%zu")", points_.size());
  } else {
    return Nack(id);
  }
  return out + " />\r\n";
}

std::string Session::AnswerSet(const Request& request, std::optional<UserData>& user_data) {
  const std::string_view id = request.id();
  if (id.starts_with(kEnableSend)) {
    const std::optional<bool> state = State(request);
    if (!state) return Nack(id);
    const std::string_view name = id.substr(kEnableSend.size());
    // The switch for sending at all is kept apart from the groups, so turning it off and on again
    // leaves the chosen groups alone.
    if (name == "DATA") {
      send_data_ = *state;
      return Echo(request);
    }
    for (const GroupName& g : kGroupNames) {
      if (g.name == name) {
        groups_[static_cast<std::size_t>(g.group)] = *state;
        return Echo(request);
      }
    }
    for (auto& [other, on] : other_groups_) {
      if (other == name) {
        on = *state;
        return Echo(request);
      }
    }
    // Past the limit a new name is still acknowledged but not kept, so a GET for it answers 0.
    if (other_groups_.size() < kMaxOtherGroups) other_groups_.emplace_back(name, *state);
    return Echo(request);
  }
  if (id == "USER_DATA") {
    const std::string* value = request.Find("VALUE");
    if (value == nullptr) return Nack(id);
    // Zero records means the marker stays until another replaces it, so DUR="0" does the same as
    // no DUR.
    UserData marker{*value, 0};
    if (const std::string* dur = request.Find("DUR")) {
      std::int64_t records = 0;
      if (!ParseInteger(*dur, 0, 1'000'000'000, records)) return Nack(id);
      marker.records = static_cast<std::uint64_t>(records);
    }
    user_data = std::move(marker);
    return Echo(request);
  }
  if (id == "CALIBRATE_SHOW" || id == "TRACKER_DISPLAY") {
    return State(request) ? Echo(request) : Nack(id);
  }
  if (id == "CALIBRATE_START") {
    const std::optional<bool> state = State(request);
    if (!state) return Nack(id);
    if (!*state) return Echo(request);
    // The calibration lines follow the acknowledgement in the same answer, so the client reads the
    // ACK first.
    return Echo(request) + Calibration();
  }
  if (id == "CALIBRATE_RESET") {
    points_.assign(std::begin(kDefaultPoints), std::end(kDefaultPoints));
    return Echo(request);
  }
  if (id == "CALIBRATE_CLEAR") {
    points_.clear();
    return Echo(request);
  }
  if (id == "CALIBRATE_ADDPOINT") {
    const std::optional<double> x = Number(request.Find("X"), 0, 1);
    const std::optional<double> y = Number(request.Find("Y"), 0, 1);
    // The limit counts the default points too: from the five at the start, 11 more fit, or 16
    // after CALIBRATE_CLEAR.
    if (!x || !y || points_.size() >= kMaxCalibrationPoints) return Nack(id);
    points_.emplace_back(*x, *y);
    return Echo(request);
  }
  if (id == "CALIBRATE_TIMEOUT" || id == "CALIBRATE_DELAY") {
    const std::optional<double> seconds = Number(request.Find("VALUE"), 0, 3600);
    if (!seconds) return Nack(id);
    std::string text;
    // Kept as text with two decimals: after VALUE="2.5" a GET gives 2.50, while this answer echoes
    // the client's own 2.5.
    AppendF(text, "%.2f", *seconds);
    (id == "CALIBRATE_TIMEOUT" ? timeout_ : delay_) = text;
    return Echo(request);
  }
  return Nack(id);
}

std::string Session::Points() const {
  std::string out;
  AppendF(out, " PTS=\"%zu\"", points_.size());
  for (std::size_t i = 0; i < points_.size(); ++i) {
    // The list counts from 0 but the protocol's names from 1, so the first point goes out as X1
    // and Y1.
    AppendF(out, R"( X%zu="%.5f" Y%zu="%.5f")", i + 1, points_[i].first, i + 1, points_[i].second);
  }
  return out;
}

// The source needs no calibration (or, like the webcam's page, does its own):
// each point is shown and done at once, where it was asked for.
std::string Session::Calibration() const {
  std::string out;
  for (std::size_t i = 0; i < points_.size(); ++i) {
    const auto [x, y] = points_[i];
    // Two lines a point, so the five default points give ten, then the one result line. With no
    // points only the result line is sent, without coordinates.
    for (const char* step : {"CALIB_START_PT", "CALIB_RESULT_PT"}) {
      AppendF(out, R"(<CAL ID="%s" PT="%zu" CALX="%.5f" CALY="%.5f" />)", step, i + 1, x, y);
      out += "\r\n";
    }
  }
  out += R"(<CAL ID="CALIB_RESULT")";
  for (std::size_t i = 0; i < points_.size(); ++i) {
    const auto [x, y] = points_[i];
    const std::size_t n = i + 1;
    AppendF(out, R"( CALX%zu="%.5f" CALY%zu="%.5f")", n, x, n, y);
    // Both eyes get the point's own coordinates and a valid flag of 1, which matches the zero
    // error AnswerGet reports in the summary.
    AppendF(out, R"( LX%zu="%.5f" LY%zu="%.5f" LV%zu="1")", n, x, n, y, n);
    AppendF(out, R"( RX%zu="%.5f" RY%zu="%.5f" RV%zu="1")", n, x, n, y, n);
  }
  out += " />\r\n";
  return out;
}

}  // namespace gazeengine::service::oga_server
