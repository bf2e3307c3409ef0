/*
 * Sorts a parsed request into a page file, the gaze WebSocket, the icon answer or a refusal, from
 * the request and the run's token alone. RouteRequest tries the fixed paths first and only then
 * reads the first path segment as a token. Both proofs are HMACs keyed by the token over a label
 * and the page's nonce; the labels differ, so neither proof can be replayed as the other.
 */
#include "bridges/webcam/page_access.h"

#include <algorithm>

#include "bridges/webcam/handshake.h"

namespace gazeengine::service::webcam {
namespace {

bool LowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether `name` comes once in a query of name=value pairs, and its value:
// two proofs are not a choice.
bool QueryValue(std::string_view query, std::string_view name, std::string_view& value) {
  bool found = false;
  while (!query.empty()) {
    const std::size_t amp = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      if (found) return false;
      found = true;
      value = pair.substr(equals + 1);
    }
    // For "nonce=ab&proof=cd" the first pass cuts 9 characters and leaves "proof=cd"; there `amp`
    // is the size, 8, and the min keeps the cut from running past the end.
    query.remove_prefix(std::min(amp + 1, query.size()));
  }
  return found;
}

Route Refused(Refusal refusal) {
  Route route;
  route.refusal = refusal;
  return route;
}

}  // namespace

std::string PageProof(std::string_view token, std::string_view nonce) {
  return HmacSha256Hex(token, "gaze-engine page " + std::string(nonce));
}

std::string EngineProof(std::string_view token, std::string_view nonce) {
  return HmacSha256Hex(token, "gaze-engine engine " + std::string(nonce));
}

Route RouteRequest(const Request& request, std::string_view token) {
  const std::string_view path = request.path;
  if (path == "/gaze") {
    if (!request.upgrade) return Refused(Refusal::NeedsUpgrade);
    std::string_view nonce;
    std::string_view proof;
    // Checked left to right, so the HMAC is computed only over a nonce of bounded length. The
    // length test also rules out an empty nonce, which LowerHex would pass.
    if (!QueryValue(request.query, "nonce", nonce) || !QueryValue(request.query, "proof", proof) ||
        nonce.size() < kMinNonceDigits || nonce.size() > kMaxNonceDigits || !LowerHex(nonce) ||
        !ConstantTimeEqual(proof, PageProof(token, nonce))) {
      return Refused(Refusal::NoToken);
    }
    Route route;
    route.kind = Route::Kind::Gaze;
    route.nonce = nonce;
    return route;
  }
  if (path == "/favicon.ico" && !request.upgrade) {
    Route route;
    route.kind = Route::Kind::Icon;
    return route;
  }
  // "/TOKEN/rest": the token's segment is compared whole, in constant time.
  const std::size_t slash = path.find('/', 1);
  // For "/abc/x.js" `slash` is 4: the segment is "abc" and the file "/x.js", its slash kept as in
  // PageFiles' keys. The npos test comes first because substr(1) of an empty path would throw.
  if (slash == std::string_view::npos || !ConstantTimeEqual(path.substr(1, slash - 1), token)) {
    return Refused(Refusal::NoToken);
  }
  if (request.upgrade) return Refused(Refusal::NotFound);
  Route route;
  route.kind = Route::Kind::File;
  route.file = path.substr(slash);
  return route;
}

}  // namespace gazeengine::service::webcam
