#pragma once
// The request head of the page's browser, read strictly: anything this
// server does not need is refused rather than guessed at, and a request
// that does not come from the engine's own page on this port is refused
// before its path is looked at. A pure function, so it is fuzzed and tested
// without a socket.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gazeengine::service::webcam {

// The longest request head accepted. A browser's own is under 2 KiB, but
// it also sends every cookie that other local programs set for localhost
// (cookies ignore the port), so there is room for a few of those.
inline constexpr std::size_t kMaxRequestHead = 16 * 1024;

// Why a request is refused; each has its status and short text (Refusal*).
enum class Refusal {
  None,
  Malformed,     // 400: not HTTP/1.1 as a browser writes it
  BadUpgrade,    // 400: an upgrade without what RFC 6455 requires
  HeadTooLong,   // 431
  HasBody,       // 413: nothing here takes a body
  WrongHost,     // 403: Host is not this server (DNS rebinding)
  WrongOrigin,   // 403: a page of another origin
  CrossSite,     // 403: a request another site's page made (Sec-Fetch-Site)
  Framed,        // 403: the page inside another page's frame (Sec-Fetch-Dest)
  NoToken,       // 403: no token, a wrong one, or no proof of it
  NoOrigin,      // 403: an upgrade without Origin
  Method,        // 405: only GET
  NotFound,      // 404
  NeedsUpgrade,  // 426: the gaze path without an upgrade
  WrongVersion,  // 426: a WebSocket version other than 13
  Busy,          // 409: a page is already connected
  HeadTimeout,   // 408: a head still unfinished at its deadline
};
inline constexpr std::size_t kRefusalCount = static_cast<std::size_t>(Refusal::HeadTimeout) + 1;

// Every response says that no other page may frame this one: the page is
// where the user clicks, and a frame could make the clicks another's.
inline constexpr const char* kNoFraming =
    "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";

int RefusalStatus(Refusal refusal);
// "Forbidden: wrong Host", for the body and the log.
const char* RefusalText(Refusal refusal);
// The whole response for a refusal, closing the connection.
std::string RefusalResponse(Refusal refusal);

struct Request {
  std::string path;           // the target without its query
  std::string query;          // what follows the '?', if anything
  bool upgrade = false;       // a WebSocket upgrade, checked
  std::string websocket_key;  // when `upgrade`
  bool keep_alive = true;     // HTTP/1.1 unless "Connection: close"
};

struct RequestResult {
  enum class Status { NeedMore, Ready, Refused };
  Status status = Status::NeedMore;
  Refusal refusal = Refusal::None;  // when Refused
  std::size_t consumed = 0;         // the head's bytes, when Ready
  Request request;                  // when Ready
};

// Reads one request head from the front of `bytes` for a server on
// 127.0.0.1 port `port`. Host must be localhost:PORT or 127.0.0.1:PORT;
// Origin, when present (and always on an upgrade), http:// and one of those.
// Sec-Fetch-Site and Sec-Fetch-Dest, where a browser sends them, must not
// say another site or a frame.
RequestResult ReadRequest(std::string_view bytes, std::uint16_t port);

}  // namespace gazeengine::service::webcam
