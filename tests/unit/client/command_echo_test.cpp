// The command echo on the real console path: what a client's bytes look like
// to the operator. Whatever the client sends, the console must receive no
// byte that its terminal would take as a control, in either encoding.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "client/command_reader.h"
#include "support/console_capture.h"

namespace {

using namespace std::string_literals;
using testing_support::ConsoleText;

struct EchoCase {
  const char* name;
  std::string line;         // the command line without its CR LF
  std::string utf8;         // what a UTF-8 console shows between the quotes
  std::string windows1252;  // what a Windows-1252 console shows
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const EchoCase& c, std::ostream* out) { *out << c.name; }

// Every line starts with Z, so that none takes effect and each is echoed with
// the same tail.
const EchoCase kEchoCases[] = {
    {"printable ASCII stays", "Zok ~'!", "Zok ~'!", "Zok ~'!"},
    {"NUL, ESC and DEL in hex", "Z\0\x1B[2J\x7F"s, "Z\\x00\\x1B[2J\\x7F", "Z\\x00\\x1B[2J\\x7F"},
    {"a raw C1 CSI",
     "Z\x9B"
     "2J",
     "Z\\x9B2J",
     "Z\x9B"
     "2J"},
    {"a C1 CSI encoded in UTF-8",
     "Z\xC2\x9B"
     "2J",
     "Z\\xC2\\x9B2J",
     "Z\xC2\x9B"
     "2J"},
    {"the first and last encoded C1", "Z\xC2\x80\xC2\x9F", "Z\\xC2\\x80\\xC2\\x9F",
     "Z\xC2\x80\xC2\x9F"},
    {"raw bytes of the C1 range and above", "Z\x80\x85\x9F\xA0\xFF", "Z\\x80\\x85\\x9F\\xA0\\xFF",
     "Z\x80\x85\x9F\xA0\xFF"},
    {"printable UTF-8 of every length stays",
     "Z\xC2\xA0\xC3\xA3\xE2\x82\xAC\xEF\xBF\xBD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
     "Z\xC2\xA0\xC3\xA3\xE2\x82\xAC\xEF\xBF\xBD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
     "Z\xC2\xA0\xC3\xA3\xE2\x82\xAC\xEF\xBF\xBD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
    {"a cut sequence, then a whole one", "Z\xE2\x82\xC3\xA3", "Z\\xE2\\x82\xC3\xA3",
     "Z\xE2\x82\xC3\xA3"},
    {"a sequence cut by the end of the line", "Z\xF0\x9F\x98", "Z\\xF0\\x9F\\x98", "Z\xF0\x9F\x98"},
    {"an overlong CSI", "Z\xC1\x9B\xE0\x82\x9B", "Z\\xC1\\x9B\\xE0\\x82\\x9B",
     "Z\xC1\x9B\xE0\x82\x9B"},
    {"an overlong slash", "Z\xC0\xAF\xF0\x80\x80\xAF", "Z\\xC0\\xAF\\xF0\\x80\\x80\\xAF",
     "Z\xC0\xAF\xF0\x80\x80\xAF"},
    {"a surrogate", "Z\xED\xA0\x80", "Z\\xED\\xA0\\x80", "Z\xED\xA0\x80"},
    {"past U+10FFFF", "Z\xF4\x90\x80\x80\xF5\x80", "Z\\xF4\\x90\\x80\\x80\\xF5\\x80",
     "Z\xF4\x90\x80\x80\xF5\x80"},
    {"a tail byte in the C1 range inside a character stays", "Z\xC5\x9B", "Z\xC5\x9B", "Z\xC5\x9B"},
};

class CommandEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(CommandEcho, ShowsOnlyWhatTheConsolePrintsAsCharacters) {
  const EchoCase& c = GetParam();
  ASSERT_LE(c.line.size(), CommandLine.text.size());
  CommandLine.text.fill('\0');
  c.line.copy(CommandLine.text.data(), c.line.size());
  CommandLine.length = c.line.size();

  std::string shown;
  {
    testing_support::ConsoleCapture console;
    HandleCommand();
    shown = console.Take();
  }
  const std::string invalid = ConsoleText("INV\xC3\x81LIDO", "INV\xC1LIDO");
  EXPECT_EQ(shown, "Comando: '" + ConsoleText(c.utf8, c.windows1252) + "' - " + invalid + "\n");
}

INSTANTIATE_TEST_SUITE_P(Bytes, CommandEcho, ::testing::ValuesIn(kEchoCases));

}  // namespace
