#pragma once
// What the engine's text readers promise on any input, for their fuzzers:
// either a source and no error, or no source and an error that names the file
// and a line the text really has.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "gazeengine/service/source.h"

namespace fuzz_support {

using Reader = std::unique_ptr<gazeengine::service::Source> (*)(std::istream&, const std::string&,
                                                                std::string*);

inline void CheckTextReader(Reader read, std::string_view text) {
  const std::string name = "input";
  std::istringstream in{std::string(text)};
  std::string error;
  const auto source = read(in, name, &error);
  if (source != nullptr) {
    if (!error.empty()) std::abort();
    return;
  }
  // "input:N: what went wrong"
  const std::string prefix = name + ":";
  if (error.compare(0, prefix.size(), prefix) != 0) std::abort();
  std::size_t at = prefix.size();
  std::size_t line = 0;
  const std::size_t digits_from = at;
  while (at < error.size() && error[at] >= '0' && error[at] <= '9' && at - digits_from < 12) {
    line = line * 10 + static_cast<std::size_t>(error[at] - '0');
    ++at;
  }
  if (at == digits_from || at + 2 > error.size() || error.compare(at, 2, ": ") != 0) std::abort();
  if (at + 2 == error.size()) std::abort();  // says where, but not what
  // Lines as getline sees them; a text with no line at all is faulted at line 1.
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  if (line < 1 || line > std::max<std::size_t>(lines, 1)) std::abort();
}

}  // namespace fuzz_support
