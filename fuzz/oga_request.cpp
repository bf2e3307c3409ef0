// The Open Gaze API server's request reader and a session's answers on
// arbitrary bytes from a client, cut into reads of every size: it must never
// crash, every answer must be whole CR LF lines that each hold one ACK, NACK
// or CAL element, and a USER_DATA value must come out of a record as one
// field a client can split off.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "outlets/oga_server/protocol.h"

namespace oga = gazeengine::service::oga_server;

namespace {

void CheckAnswer(std::string_view answer, std::string_view request_line) {
  if (answer.size() < 2 || !answer.ends_with("\r\n")) std::abort();
  while (!answer.empty()) {
    const std::size_t end = answer.find("\r\n");
    const std::string_view line = answer.substr(0, end);
    answer.remove_prefix(end + 2);
    if (line.find_first_of("\r\n") != std::string_view::npos) std::abort();
    const std::size_t start = line.find('<');
    if (start == std::string_view::npos) std::abort();
    const std::string_view element = line.substr(start);
    // An ACK keeps the client's own spacing, a tab included.
    const std::size_t name_end = element.find_first_of(" \t");
    const std::string_view name = element.substr(0, name_end);
    if (name_end == std::string_view::npos ||
        (name != "<ACK" && name != "<NACK" && name != "<CAL")) {
      std::abort();
    }
    if (line.size() > request_line.size() + 4096) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = 1 + static_cast<std::size_t>(data[0]) * 29;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  oga::RequestReader reader;
  oga::Session session;
  while (!rest.empty()) {
    const std::string_view piece = rest.substr(0, read_size);
    rest.remove_prefix(piece.size());
    reader.Feed(piece);
    oga::Request request;
    const char* why = nullptr;
    for (oga::RequestReader::Result r;
         (r = reader.Next(request, why)) != oga::RequestReader::Result::NeedMore;) {
      if (r == oga::RequestReader::Result::Bad) {
        if (why == nullptr || *why == '\0') std::abort();
        continue;
      }
      if (request.line.size() > oga::kMaxRequestBytes) std::abort();
      std::optional<oga::UserData> user;
      CheckAnswer(session.Answer(request, oga::ServerFacts{}, user), request.line);
      if (!user) continue;
      const std::string field = oga::UserField(user->value);
      if (field.find_first_of(" =\"'<>&\r\n\t") != std::string::npos) std::abort();
      oga::Groups groups{};
      groups[static_cast<std::size_t>(oga::Group::UserData)] = true;
      oga::Sample sample;
      sample.user = field;
      const std::string record = oga::FormatRecord(groups, sample);
      if (record != "<REC USER=\"" + field + "\" />\r\n") std::abort();
    }
  }
  return 0;
}
