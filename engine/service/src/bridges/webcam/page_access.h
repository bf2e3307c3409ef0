#pragma once
// Who may have the page and feed gaze: whoever knows the run's token. The
// engine draws it from the system's random source at start and prints it
// in the page's address only; the page's files live under /TOKEN/, and the
// page's WebSocket proves the token without sending it (an HMAC of a nonce
// of the page's), so that a program that takes the port while the engine
// is away learns nothing it could use, and the engine answers with a proof
// of its own that such a program cannot make. Pure functions, tested
// without a socket.

#include <cstddef>
#include <string>
#include <string_view>

#include "bridges/webcam/http_request.h"

namespace gazeengine::service::webcam {

// 32 random bytes, as 64 lowercase hex digits: the run's token.
inline constexpr std::size_t kTokenBytes = 32;
// A page's nonce: 16 to 64 lowercase hex digits (the page sends 32).
inline constexpr std::size_t kMinNonceDigits = 16;
inline constexpr std::size_t kMaxNonceDigits = 64;

// What the page sends with its upgrade, and what the engine answers.
std::string PageProof(std::string_view token, std::string_view nonce);
std::string EngineProof(std::string_view token, std::string_view nonce);

struct Route {
  enum class Kind { File, Gaze, Icon, Refused };
  Kind kind = Kind::Refused;
  std::string file;                 // File: the path inside the page's directory
  std::string nonce;                // Gaze: the page's, for the engine's proof
  Refusal refusal = Refusal::None;  // Refused
};

// What a request that ReadRequest passed may have. Files only under
// /TOKEN/; the WebSocket on /gaze only as an upgrade with the page's
// proof; /favicon.ico, which browsers ask for on their own, answered
// quietly with nothing; anything else refused without a word about the
// token.
Route RouteRequest(const Request& request, std::string_view token);

}  // namespace gazeengine::service::webcam
