#include "bridges/webcam/page_message.h"

#include <vector>

#include "parse.h"

namespace gazeengine::service::webcam {

PageMessage ParsePageMessage(std::string_view text) {
  std::vector<std::string_view> words;
  for (;;) {
    const std::size_t space = text.find(' ');
    words.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  PageMessage message;
  const auto kind = [&](PageMessage::Kind k) {
    message.kind = k;
    return message;
  };
  const std::string_view name = words.front();
  if (words.size() == 1) {
    if (name == "tracked") return kind(PageMessage::Kind::Tracked);
    if (name == "face") return kind(PageMessage::Kind::Face);
    if (name == "noface") return kind(PageMessage::Kind::NoFace);
    if (name == "calibrating") return kind(PageMessage::Kind::Calibrating);
    if (name == "hidden") return kind(PageMessage::Kind::Hidden);
    if (name == "visible") return kind(PageMessage::Kind::Visible);
  } else if (words.size() == 5 && name == "validation") {
    double* figures[] = {&message.accuracy_px, &message.precision_px, &message.accuracy_deg,
                         &message.precision_deg};
    bool valid = true;
    for (std::size_t i = 0; i < 4; ++i) {
      valid = valid && ParseNumber(words[i + 1], *figures[i]) && *figures[i] >= 0;
    }
    if (valid) return kind(PageMessage::Kind::Validation);
  } else if (words.size() == 3 && name == "gaze") {
    if (ParseNumber(words[1], message.x) && ParseNumber(words[2], message.y)) {
      return kind(PageMessage::Kind::Gaze);
    }
  }
  return PageMessage{};
}

std::string Printable(std::string_view text) {
  constexpr std::size_t kLimit = 40;
  std::string out;
  for (const char c : text.substr(0, kLimit)) out += c >= 0x20 && c < 0x7F ? c : '?';
  if (text.size() > kLimit) out += "...";
  return out;
}

}  // namespace gazeengine::service::webcam
