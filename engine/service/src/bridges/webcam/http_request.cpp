#include "bridges/webcam/http_request.h"

#include <algorithm>
#include <array>

#include "bridges/webcam/handshake.h"

namespace gazeengine::service::webcam {
namespace {

struct RefusalRow {
  int status;
  const char* reason;  // the status line's
  const char* text;
};

constexpr std::array<RefusalRow, kRefusalCount> kRefusals = {{
    {200, "OK", ""},
    {400, "Bad Request", "Bad Request: not a request this server reads"},
    {400, "Bad Request", "Bad Request: not a valid WebSocket upgrade"},
    {431, "Request Header Fields Too Large", "Request Header Fields Too Large"},
    {413, "Content Too Large", "Content Too Large: no request here has a body"},
    {403, "Forbidden", "Forbidden: wrong Host"},
    {403, "Forbidden", "Forbidden: wrong Origin"},
    {403, "Forbidden", "Forbidden: a request from another site"},
    {403, "Forbidden", "Forbidden: this page may not be framed"},
    {403, "Forbidden",
     "Forbidden: open the page at the address gaze-engine printed (it holds this run's token)"},
    {403, "Forbidden", "Forbidden: an upgrade needs the page's Origin"},
    {405, "Method Not Allowed", "Method Not Allowed: only GET"},
    {404, "Not Found", "Not Found"},
    {426, "Upgrade Required", "Upgrade Required: this path is the page's WebSocket"},
    {426, "Upgrade Required", "Upgrade Required: WebSocket version 13"},
    {409, "Conflict", "Conflict: another page is connected; close it first"},
    {408, "Request Timeout", "Request Timeout: the request head came too slowly"},
}};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

bool TokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Visible ASCII and spaces: what a browser puts in the headers read here.
bool ValueChar(char c) { return c == ' ' || c == '\t' || (c > 0x20 && c < 0x7F); }

bool TargetChar(char c) { return c > 0x20 && c < 0x7F; }

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether the comma-separated list `value` holds `token` (any case).
bool ListHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = std::min(value.find(','), value.size());
    if (SameLetters(TrimSpaces(value.substr(0, comma)), token)) return true;
    value.remove_prefix(std::min(comma + 1, value.size()));
  }
  return false;
}

bool OurAuthority(std::string_view authority, const std::string& port) {
  return authority == "localhost:" + port || authority == "127.0.0.1:" + port;
}

RequestResult Refuse(Refusal refusal) {
  RequestResult result;
  result.status = RequestResult::Status::Refused;
  result.refusal = refusal;
  return result;
}

}  // namespace

int RefusalStatus(Refusal refusal) { return kRefusals[static_cast<std::size_t>(refusal)].status; }

const char* RefusalText(Refusal refusal) {
  return kRefusals[static_cast<std::size_t>(refusal)].text;
}

std::string RefusalResponse(Refusal refusal) {
  const RefusalRow& row = kRefusals[static_cast<std::size_t>(refusal)];
  const std::string body = std::string(row.text) + "\n";
  std::string head = "HTTP/1.1 " + std::to_string(row.status) + " " + row.reason + "\r\n";
  if (refusal == Refusal::NeedsUpgrade) head += "Upgrade: websocket\r\n";
  if (refusal == Refusal::WrongVersion) head += "Sec-WebSocket-Version: 13\r\n";
  return head +
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         "\r\n"
         "Cache-Control: no-store\r\n"
         "X-Content-Type-Options: nosniff\r\n" +
         kNoFraming + "Connection: close\r\n\r\n" + body;
}

RequestResult ReadRequest(std::string_view bytes, std::uint16_t port) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    return bytes.size() >= kMaxRequestHead ? Refuse(Refusal::HeadTooLong) : RequestResult{};
  }
  if (end + 4 > kMaxRequestHead) return Refuse(Refusal::HeadTooLong);
  std::string_view head = bytes.substr(0, end + 2);  // every line with its CR LF

  const auto next_line = [&head](std::string_view& line) {
    const std::size_t eol = head.find("\r\n");
    line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    // A bare CR or LF inside a line: a smuggling attempt or not HTTP.
    return line.find_first_of("\r\n") == std::string_view::npos;
  };

  // GET /path HTTP/1.1
  std::string_view line;
  if (!next_line(line)) return Refuse(Refusal::Malformed);
  const std::size_t first_space = line.find(' ');
  const std::size_t second_space = line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
    return Refuse(Refusal::Malformed);
  }
  const std::string_view method = line.substr(0, first_space);
  const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  const std::string_view version = line.substr(second_space + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), TokenChar) ||
      version != "HTTP/1.1" || target.empty() || target.front() != '/' ||
      !std::all_of(target.begin(), target.end(), TargetChar)) {
    return Refuse(Refusal::Malformed);
  }

  std::string_view host;
  std::string_view origin;
  std::string_view upgrade;
  std::string_view connection;
  std::string_view ws_version;
  std::string_view ws_key;
  std::string_view fetch_site;
  std::string_view fetch_dest;
  bool has_host = false;
  bool has_origin = false;
  bool has_body = false;
  while (!head.empty()) {
    if (!next_line(line)) return Refuse(Refusal::Malformed);
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return Refuse(Refusal::Malformed);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimSpaces(line.substr(colon + 1));
    // A name must be a token right up to the colon: a space before it or a
    // folded line (one starting with a space) is refused outright.
    if (!std::all_of(name.begin(), name.end(), TokenChar) ||
        !std::all_of(value.begin(), value.end(), ValueChar)) {
      return Refuse(Refusal::Malformed);
    }
    // The headers that decide what is done must each come once.
    const auto take = [&](std::string_view header, std::string_view& out, bool* seen) {
      if (!SameLetters(name, header)) return true;
      if (seen != nullptr) {
        if (*seen) return false;
        *seen = true;
      } else if (!out.empty()) {
        return false;
      }
      out = value;
      return true;
    };
    if (!take("Host", host, &has_host) || !take("Origin", origin, &has_origin) ||
        !take("Upgrade", upgrade, nullptr) || !take("Sec-WebSocket-Version", ws_version, nullptr) ||
        !take("Sec-WebSocket-Key", ws_key, nullptr) ||
        !take("Sec-Fetch-Site", fetch_site, nullptr) ||
        !take("Sec-Fetch-Dest", fetch_dest, nullptr)) {
      return Refuse(Refusal::Malformed);
    }
    if (SameLetters(name, "Connection")) {
      // Several Connection headers combine into one list.
      if (!connection.empty()) return Refuse(Refusal::Malformed);
      connection = value;
    }
    if (SameLetters(name, "Transfer-Encoding") ||
        (SameLetters(name, "Content-Length") && value != "0")) {
      has_body = true;
    }
  }

  const std::string port_text = std::to_string(port);
  if (!has_host) return Refuse(Refusal::Malformed);
  if (!OurAuthority(host, port_text)) return Refuse(Refusal::WrongHost);
  if (has_origin && !(origin.starts_with("http://") && OurAuthority(origin.substr(7), port_text))) {
    return Refuse(Refusal::WrongOrigin);
  }
  // Browsers send these (older ones do not): a frame or another site's
  // request is refused even where Origin would pass, as a navigation in a
  // frame carries no Origin at all.
  if (SameLetters(fetch_site, "cross-site")) return Refuse(Refusal::CrossSite);
  if (SameLetters(fetch_dest, "iframe") || SameLetters(fetch_dest, "frame") ||
      SameLetters(fetch_dest, "embed") || SameLetters(fetch_dest, "object")) {
    return Refuse(Refusal::Framed);
  }
  if (method != "GET") return Refuse(Refusal::Method);
  if (has_body) return Refuse(Refusal::HasBody);

  RequestResult result;
  result.status = RequestResult::Status::Ready;
  result.consumed = end + 4;
  Request& request = result.request;
  const std::size_t question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string_view::npos) request.query = target.substr(question + 1);
  request.keep_alive = !ListHas(connection, "close");
  if (!upgrade.empty() || ListHas(connection, "upgrade")) {
    if (!SameLetters(upgrade, "websocket") || !ListHas(connection, "upgrade")) {
      return Refuse(Refusal::BadUpgrade);
    }
    if (!has_origin) return Refuse(Refusal::NoOrigin);
    if (ws_version != "13") return Refuse(Refusal::WrongVersion);
    if (!ValidWebSocketKey(ws_key)) return Refuse(Refusal::BadUpgrade);
    request.upgrade = true;
    request.websocket_key = ws_key;
    request.keep_alive = false;
  }
  return result;
}

}  // namespace gazeengine::service::webcam
