#include "relay_link.h"

#include <algorithm>
#include <cstddef>

#include "client/protocol.h"

namespace gazerelay_client {

bool SendLine(platform::Socket relay, std::string line) {
  line += kLineEnd;
  // platform::Send counts in int; a line longer than that (a huge paste with
  // no newline) goes in pieces rather than cut short.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  for (std::size_t done = 0; done < line.size();) {
    const std::size_t piece = std::min(kPiece, line.size() - done);
    if (platform::Send(relay, line.data() + done, static_cast<int>(piece)) ==
        platform::kSocketError) {
      return false;
    }
    done += piece;
  }
  return true;
}

bool SendTypedLines(platform::Socket relay, std::string& typed) {
  for (std::size_t lf; (lf = typed.find('\n')) != std::string::npos;) {
    std::string line = typed.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    typed.erase(0, lf + 1);
    if (!SendLine(relay, line)) return false;
  }
  return true;
}

}  // namespace gazerelay_client
