#include "common/console.h"

#include <array>
#include <cstddef>
#include <string>

#include "platform/console.h"

namespace {

constexpr std::size_t kTextCount = static_cast<std::size_t>(TextId::GazeDataUnreadable) + 1;

// The table encoded once for this platform's console.
const std::string& NativeText(TextId id) {
  static const std::array<std::string, kTextCount> native = [] {
    std::array<std::string, kTextCount> texts;
    const bool windows1252 =
        platform::NativeConsoleEncoding() == platform::ConsoleEncoding::Windows1252;
    for (std::size_t i = 0; i < kTextCount; ++i) {
      const std::string_view text = Text(static_cast<TextId>(i));
      texts[i] = windows1252 ? EncodeWindows1252(text) : std::string(text);
    }
    return texts;
  }();
  return native[static_cast<std::size_t>(id)];
}

// The platform layer writes each message whole under its own lock; a second
// lock here would only double the cost of every trace line.
void Write(std::string_view message) { platform::WriteToConsole(message); }

// Replaces the text's one conversion with `argument`; a text without it is
// printed as it stands.
void PrintWith(TextId id, std::string_view conversion, std::string_view argument) {
  const std::string& text = NativeText(id);
  const std::size_t at = text.find(conversion);
  if (at == std::string::npos) {
    Write(text);
    return;
  }
  std::string message;
  message.reserve(text.size() + argument.size());
  message.append(text, 0, at).append(argument).append(text, at + conversion.size());
  Write(message);
}

}  // namespace

void Print(TextId id) { Write(NativeText(id)); }

void Print(TextId id, std::string_view argument) { PrintWith(id, "%s", argument); }

void Print(TextId id, int argument) { PrintWith(id, "%d", std::to_string(argument)); }

std::string EncodeWindows1252(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Latin-1 letters are two-byte sequences C2/C3 xx and keep their code point
    // in Windows-1252.
    if ((lead == 0xC2 || lead == 0xC3) && i + 1 < utf8.size()) {
      const auto trail = static_cast<unsigned char>(utf8[i + 1]);
      if ((trail & 0xC0) == 0x80) {
        const unsigned code_point = ((lead & 0x1Fu) << 6) | (trail & 0x3Fu);
        out.push_back(code_point >= 0xA0 ? static_cast<char>(code_point) : '?');
        i += 2;
        continue;
      }
    }
    out.push_back('?');
    ++i;
    while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}
