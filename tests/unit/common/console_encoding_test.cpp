// The encoder that turns the texts table's UTF-8 into the Windows console's
// Windows-1252. The expected bytes are spelled out: a second encoder here
// would share the first one's mistakes.

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/console.h"
#include "common/texts.h"

namespace {

struct EncodingCase {
  const char* name;
  std::string_view utf8;
  std::string_view windows1252;
};

const EncodingCase kCases[] = {
    {"plain ASCII passes unchanged", "Comando: 'X'\n - INCOMPLETO!",
     "Comando: 'X'\n - INCOMPLETO!"},
    {"a with tilde", "conex\xC3\xA3o", "conex\xE3o"},
    {"capital A with acute", "INV\xC3\x81LIDO", "INV\xC1LIDO"},
    {"lowest and highest two-byte Latin-1", "\xC2\xA0\xC3\xBF", "\xA0\xFF"},
    {"C1 control, not in Windows-1252", "a\xC2\x80z", "a?z"},
    {"Greek omega, two bytes outside Latin-1", "\xCE\xA9", "?"},
    {"arrow, three bytes", "a\xE2\x86\x92z", "a?z"},
    {"emoji, four bytes", "\xF0\x9F\x98\x80!", "?!"},
    {"stray continuation byte", "a\x80z", "a?z"},
    {"a run of stray continuation bytes is one character", "a\x80\xBF\x80z", "a?z"},
    {"lead byte followed by ASCII",
     "\xC3"
     "A",
     "?A"},
    {"two-byte sequence cut at the end", "conex\xC3", "conex?"},
    {"three-byte sequence cut at the end", "ok\xE2\x86", "ok?"},
    {"overlong encoding of ASCII", "\xC1\x81", "?"},
    {"empty", "", ""},
};

class Windows1252Encoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Windows1252Encoding, GivesTheConsoleBytes) {
  EXPECT_EQ(EncodeWindows1252(GetParam().utf8), GetParam().windows1252);
}

INSTANTIATE_TEST_SUITE_P(Cases, Windows1252Encoding, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EncodingCase>& param_info) {
                           std::string name;
                           for (const char c : std::string_view(param_info.param.name)) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

// Every text of the table survives: each character becomes exactly one byte,
// and no '?' appears that the text did not have. A new text with a character
// that Windows-1252 lacks fails here rather than on a user's console.
TEST(TextsInWindows1252, KeepEveryCharacter) {
  for (int i = 0; i <= static_cast<int>(TextId::GazeDataUnreadable); ++i) {
    const std::string_view text = Text(static_cast<TextId>(i));
    SCOPED_TRACE(std::string(text));
    std::size_t characters = 0;
    std::size_t questions = 0;
    for (const char c : text) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
      if (c == '?') ++questions;
    }
    const std::string encoded = EncodeWindows1252(text);
    EXPECT_EQ(encoded.size(), characters);
    std::size_t encoded_questions = 0;
    for (const char c : encoded) encoded_questions += c == '?';
    EXPECT_EQ(encoded_questions, questions);
  }
}

}  // namespace
