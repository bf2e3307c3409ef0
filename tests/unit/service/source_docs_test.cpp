// The man page and docs/engine.md, which are written by hand, against the
// source table: every source and option it has is described there, and every
// option stands in the man page's SYNOPSIS.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "source_table.h"

namespace gazeengine::service {
namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  // Through rdbuf(), not istreambuf_iterator: g++ 12 at -O2 sees a null
  // dereference inside the iterator's streambuf calls and -Werror stops.
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// roff spells '-' as '\-'.
std::string Roff(std::string_view text) {
  std::string out;
  for (const char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

TEST(SourceTable, ManPageAndDocsDescribeEverySourceAndOption) {
  const std::string man = ReadFile(GAZE_ENGINE_MAN_PAGE);
  const std::string docs = ReadFile(GAZE_ENGINE_DOCS);
  const std::size_t synopsis = man.find(".SH SYNOPSIS\n");
  ASSERT_NE(synopsis, std::string::npos);
  const std::string usage = man.substr(synopsis, man.find(".SH ", synopsis + 1) - synopsis);
  for (const SourceOption* option : SourceOptions()) {
    SCOPED_TRACE(option->name);
    const std::string roff = Roff(option->name);
    EXPECT_NE(usage.find(".RB [ " + roff + (option->value != nullptr ? "\n" : " ]\n")),
              std::string::npos)
        << "the SYNOPSIS lacks it";
    EXPECT_TRUE(man.find(".TP\n.BI " + roff + " ") != std::string::npos ||
                man.find(".TP\n.B " + roff + "\n") != std::string::npos);
    EXPECT_NE(docs.find(std::string("| `") + option->name), std::string::npos);
  }
  for (const SourceRow& row : SourceRows()) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(man.find(std::string(".BR ") + row.name + " ,") != std::string::npos ||
                man.find(std::string(".B ") + row.name + "\n") != std::string::npos);
    EXPECT_NE(docs.find(std::string("`") + row.name + "`"), std::string::npos);
  }
}

}  // namespace
}  // namespace gazeengine::service
