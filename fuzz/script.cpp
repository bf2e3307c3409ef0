// The script reader on arbitrary text: it must never crash, and a script it
// refuses must be refused with the line that is at fault.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gazeengine/service/source.h"
#include "text_reader_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::CheckTextReader(gazeengine::service::ReadScriptSource,
                                std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
