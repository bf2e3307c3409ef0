#include "relay_link.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "client/protocol.h"

namespace gazerelay_client {

namespace {

// Typed lines may go out on a thread of their own (windows/typed_input.cpp).
std::atomic<bool> end_of_run_sent{false};

}  // namespace

bool EndOfRunSent() { return end_of_run_sent.load(); }

bool SendLine(platform::Socket relay, std::string line) {
  const bool ends_run = ClassifyCommand(line).kind == CommandKind::EndService;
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
  if (ends_run) end_of_run_sent.store(true);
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
