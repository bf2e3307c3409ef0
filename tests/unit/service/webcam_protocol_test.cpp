// The webcam page's server, piece by piece without a socket: the handshake's
// arithmetic against the RFCs' vectors, the request reader's refusals, the
// frame decoder's limits, and the page's files.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>
#include <string_view>

#include "bridges/webcam/handshake.h"
#include "bridges/webcam/http_request.h"
#include "bridges/webcam/page_access.h"
#include "bridges/webcam/page_files.h"
#include "bridges/webcam/websocket_frame.h"
#include "support/temp_directory.h"

namespace gazeengine::service::webcam {
namespace {

std::string Sha1Hex(std::string_view text) {
  const auto digest = Sha1(text);
  std::string hex;
  for (const std::uint8_t b : digest) {
    constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  return hex;
}

TEST(WebcamHandshake, MatchesTheStandardsVectors) {
  // FIPS 180 / RFC 3174: one block, two blocks (the padding spills over), many.
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(Sha1Hex(std::string(1'000'000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  // 55 and 56 bytes: the last length that fits the first block, and the first that does not.
  EXPECT_EQ(Sha1Hex(std::string(55, 'a')), "c1c8bbdc22796e28c0e15163d20899b65621d65a");
  EXPECT_EQ(Sha1Hex(std::string(56, 'a')), "c2db330f6083854c99d4b5bfb6e8f29f201be699");
  // RFC 4648's base64 vectors, every padding.
  const std::pair<const char*, const char*> base64[] = {{"", ""},
                                                        {"f", "Zg=="},
                                                        {"fo", "Zm8="},
                                                        {"foo", "Zm9v"},
                                                        {"foob", "Zm9vYg=="},
                                                        {"fooba", "Zm9vYmE="},
                                                        {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : base64) EXPECT_EQ(Base64(in), out) << in;
  // RFC 6455's own example of the accept key.
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

std::string Hex256(std::string_view text) {
  const auto digest = Sha256(text);
  return Hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

TEST(WebcamHandshake, HmacSha256MatchesTheStandardsVectors) {
  // FIPS 180-4: one block, two blocks, the padding's edges, many blocks.
  EXPECT_EQ(Hex256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Hex256(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // RFC 4231: short keys, and a key longer than a block (hashed first).
  struct Case {
    const char* name;
    std::string key;
    std::string message;
    const char* mac;
  };
  const Case cases[] = {
      {"case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 6: a key longer than a block", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HmacSha256Hex(c.key, c.message), c.mac);
  }
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

TEST(WebcamHandshake, TakesOnlyTheBase64OfSixteenBytes) {
  EXPECT_TRUE(ValidWebSocketKey("dGhlIHNhbXBsZSBub25jZQ=="));
  for (const char* key :
       {"", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZR==", "dGhlIHNhbXBsZSBub25jZQ=!",
        "dGhlIHNhbXBsZSBub25j*Q==", "dGhlIHNhbXBsZSBub25jZQ==A"}) {
    EXPECT_FALSE(ValidWebSocketKey(key)) << key;
  }
}

constexpr std::uint16_t kPort = 3493;
constexpr const char* kUpgrade =
    "GET /gaze HTTP/1.1\r\nHost: localhost:3493\r\nOrigin: http://localhost:3493\r\n"
    "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

TEST(WebcamRequest, ReadsWhatTheBrowserSendsAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string head;  // the blank line is added
    Refusal refusal;   // None: ready
    const char* path = "";
  };
  const std::string get = "GET /page.js HTTP/1.1\r\n";
  const Case cases[] = {
      {"a file", get + "Host: localhost:3493\r\n", Refusal::None, "/page.js"},
      {"by address, with the page's origin",
       get + "Host: 127.0.0.1:3493\r\nOrigin: http://127.0.0.1:3493\r\n", Refusal::None,
       "/page.js"},
      {"a query is not part of the path", "GET /?v=2 HTTP/1.1\r\nHost: localhost:3493\r\n",
       Refusal::None, "/"},
      {"header names in any case", get + "hOsT:localhost:3493  \r\n", Refusal::None, "/page.js"},
      {"the upgrade", kUpgrade, Refusal::None, "/gaze"},
      {"no Host", get, Refusal::Malformed},
      {"two Hosts", get + "Host: localhost:3493\r\nHost: localhost:3493\r\n", Refusal::Malformed},
      {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: localhost:3493\r\n", Refusal::Malformed},
      {"a bare LF", get + "Host: localhost:3493\nX: y\r\n", Refusal::Malformed},
      {"a folded line", get + "Host: localhost:3493\r\n x\r\n", Refusal::Malformed},
      {"a space before the colon", get + "Host : localhost:3493\r\n", Refusal::Malformed},
      {"a control byte in a value", get + "Host: localhost:3493\r\nX: a\x01\r\n",
       Refusal::Malformed},
      {"an absolute target", "GET http://localhost:3493/ HTTP/1.1\r\nHost: localhost:3493\r\n",
       Refusal::Malformed},
      {"another host (DNS rebinding)", get + "Host: evil.example:3493\r\n", Refusal::WrongHost},
      {"another port", get + "Host: localhost:3491\r\n", Refusal::WrongHost},
      {"a port that begins with ours", get + "Host: localhost:34930\r\n", Refusal::WrongHost},
      {"no port", get + "Host: localhost\r\n", Refusal::WrongHost},
      {"another origin", get + "Host: localhost:3493\r\nOrigin: http://evil.example\r\n",
       Refusal::WrongOrigin},
      {"https origin", get + "Host: localhost:3493\r\nOrigin: https://localhost:3493\r\n",
       Refusal::WrongOrigin},
      {"a null origin", get + "Host: localhost:3493\r\nOrigin: null\r\n", Refusal::WrongOrigin},
      {"same host, another port's origin",
       get + "Host: localhost:3493\r\nOrigin: http://localhost:8080\r\n", Refusal::WrongOrigin},
      {"an origin whose port begins with ours",
       get + "Host: localhost:3493\r\nOrigin: http://localhost:34931\r\n", Refusal::WrongOrigin},
      {"an origin of ours with more behind it",
       get + "Host: localhost:3493\r\nOrigin: http://localhost:3493.evil.example\r\n",
       Refusal::WrongOrigin},
      {"an origin without a port", get + "Host: localhost:3493\r\nOrigin: http://localhost\r\n",
       Refusal::WrongOrigin},
      {"the browser's own fetch",
       get + "Host: localhost:3493\r\nSec-Fetch-Site: same-origin\r\n"
             "Sec-Fetch-Dest: script\r\n",
       Refusal::None, "/page.js"},
      {"typed into the address bar",
       "GET / HTTP/1.1\r\nHost: localhost:3493\r\n"
       "Sec-Fetch-Site: none\r\nSec-Fetch-Dest: document\r\n",
       Refusal::None, "/"},
      {"another site's request", get + "Host: localhost:3493\r\nSec-Fetch-Site: cross-site\r\n",
       Refusal::CrossSite},
      {"framed by another site",
       "GET / HTTP/1.1\r\nHost: localhost:3493\r\n"
       "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: iframe\r\n",
       Refusal::CrossSite},
      {"framed by a page on another port (same site)",
       "GET / HTTP/1.1\r\nHost: localhost:3493\r\n"
       "Sec-Fetch-Site: same-site\r\nSec-Fetch-Dest: iframe\r\n",
       Refusal::Framed},
      {"framed by itself",
       "GET / HTTP/1.1\r\nHost: localhost:3493\r\n"
       "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Dest: iframe\r\n",
       Refusal::Framed},
      {"in an old-style frame",
       "GET / HTTP/1.1\r\nHost: localhost:3493\r\n"
       "Sec-Fetch-Dest: frame\r\n",
       Refusal::Framed},
      {"an embedded object",
       "GET / HTTP/1.1\r\nHost: localhost:3493\r\n"
       "Sec-Fetch-Dest: object\r\n",
       Refusal::Framed},
      {"two Sec-Fetch-Dest",
       get + "Host: localhost:3493\r\nSec-Fetch-Dest: script\r\n"
             "Sec-Fetch-Dest: iframe\r\n",
       Refusal::Malformed},
      {"POST", "POST / HTTP/1.1\r\nHost: localhost:3493\r\n", Refusal::Method},
      {"wrong host before the method", "PUT / HTTP/1.1\r\nHost: x:1\r\n", Refusal::WrongHost},
      {"a body", get + "Host: localhost:3493\r\nContent-Length: 5\r\n", Refusal::HasBody},
      {"chunked", get + "Host: localhost:3493\r\nTransfer-Encoding: chunked\r\n", Refusal::HasBody},
      {"an upgrade without Origin",
       "GET /gaze HTTP/1.1\r\nHost: localhost:3493\r\nUpgrade: websocket\r\n"
       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
       "Sec-WebSocket-Version: 13\r\n",
       Refusal::NoOrigin},
      {"an upgrade to something else",
       std::string(kUpgrade).replace(std::string(kUpgrade).find("websocket"), 9, "h2c"),
       Refusal::BadUpgrade},
      {"an upgrade with a short key",
       std::string(kUpgrade).replace(std::string(kUpgrade).find("ZQ=="), 4, "=="),
       Refusal::BadUpgrade},
      {"an upgrade of version 8",
       std::string(kUpgrade).replace(std::string(kUpgrade).find("Version: 13"), 11, "Version: 8"),
       Refusal::WrongVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.head + "\r\n";
    const RequestResult result = ReadRequest(bytes, kPort);
    if (c.refusal == Refusal::None) {
      ASSERT_EQ(result.status, RequestResult::Status::Ready);
      EXPECT_EQ(result.request.path, c.path);
      EXPECT_EQ(result.consumed, bytes.size());
      EXPECT_EQ(result.request.upgrade, c.path == std::string("/gaze"));
    } else {
      ASSERT_EQ(result.status, RequestResult::Status::Refused);
      EXPECT_EQ(result.refusal, c.refusal);
    }
  }
}

TEST(WebcamRequest, WaitsForTheWholeHeadButNotForever) {
  const std::string head = std::string(kUpgrade) + "\r\n";
  // Every cut of a good head needs more; the whole of it with the next
  // request behind it is read up to its end.
  for (std::size_t cut = 0; cut < head.size(); ++cut) {
    ASSERT_EQ(ReadRequest(head.substr(0, cut), kPort).status, RequestResult::Status::NeedMore)
        << cut;
  }
  const RequestResult two = ReadRequest(head + "GET / HTTP/1.1\r\n", kPort);
  ASSERT_EQ(two.status, RequestResult::Status::Ready);
  EXPECT_EQ(two.consumed, head.size());
  EXPECT_EQ(two.request.websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");

  // A head that never ends, or ends too late: refused, not buffered on.
  const std::string endless = "GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a');
  EXPECT_EQ(ReadRequest(endless, kPort).refusal, Refusal::HeadTooLong);
  EXPECT_EQ(ReadRequest(endless + "\r\n\r\n", kPort).refusal, Refusal::HeadTooLong);
}

TEST(WebcamRequest, RefusalsAreWholeResponsesThatClose) {
  const std::string response = RefusalResponse(Refusal::NeedsUpgrade);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 426 Upgrade Required\r\nUpgrade: websocket\r\n"));
  const std::string body = std::string(RefusalText(Refusal::NeedsUpgrade)) + "\n";
  EXPECT_TRUE(response.ends_with("Connection: close\r\n\r\n" + body));
  EXPECT_NE(response.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(response.find("X-Frame-Options: DENY\r\n"), std::string::npos);
  EXPECT_NE(response.find("Content-Security-Policy: frame-ancestors 'none'\r\n"),
            std::string::npos);
  EXPECT_EQ(RefusalStatus(Refusal::Busy), 409);
  EXPECT_EQ(RefusalStatus(Refusal::HeadTooLong), 431);
  EXPECT_EQ(RefusalStatus(Refusal::HeadTimeout), 408);
  EXPECT_EQ(RefusalStatus(Refusal::NoToken), 403);
}

TEST(WebcamAccess, OnlyTheTokenOpensThePageAndOnlyItsProofTheWebSocket) {
  const std::string token(64, 'a');
  const std::string other = std::string(63, 'a') + "b";
  const std::string nonce = "00112233445566778899aabbccddeeff";
  const std::string proof = PageProof(token, nonce);
  struct Case {
    const char* name;
    std::string path;
    std::string query;
    bool upgrade;
    Route::Kind kind;
    std::string file_or_refusal_text = "";
  };
  using K = Route::Kind;
  const std::string no_token = RefusalText(Refusal::NoToken);
  const Case cases[] = {
      {"the page", "/" + token + "/", "", false, K::File, "/"},
      {"a file of it", "/" + token + "/webgazer/webgazer.js", "", false, K::File,
       "/webgazer/webgazer.js"},
      {"the root without the token", "/", "", false, K::Refused, no_token},
      {"the page's files without it", "/page.js", "", false, K::Refused, no_token},
      {"the token without its slash", "/" + token, "", false, K::Refused, no_token},
      {"another token", "/" + other + "/", "", false, K::Refused, no_token},
      {"a token's prefix", "/" + token.substr(0, 63) + "/", "", false, K::Refused, no_token},
      {"the token and more", "/" + token + "a/", "", false, K::Refused, no_token},
      {"the token as a query", "/", "token=" + token, false, K::Refused, no_token},
      {"an upgrade on a file", "/" + token + "/", "", true, K::Refused,
       RefusalText(Refusal::NotFound)},
      {"the browser's icon", "/favicon.ico", "", false, K::Icon},
      {"the WebSocket with the proof", "/gaze", "nonce=" + nonce + "&proof=" + proof, true,
       K::Gaze},
      {"in the other order", "/gaze", "proof=" + proof + "&nonce=" + nonce, true, K::Gaze},
      {"without an upgrade", "/gaze", "nonce=" + nonce + "&proof=" + proof, false, K::Refused,
       RefusalText(Refusal::NeedsUpgrade)},
      {"without a proof", "/gaze", "nonce=" + nonce, true, K::Refused, no_token},
      {"without anything", "/gaze", "", true, K::Refused, no_token},
      {"the token itself as the proof", "/gaze", "nonce=" + nonce + "&proof=" + token, true,
       K::Refused, no_token},
      {"another token's proof", "/gaze", "nonce=" + nonce + "&proof=" + PageProof(other, nonce),
       true, K::Refused, no_token},
      {"the engine's proof played back", "/gaze",
       "nonce=" + nonce + "&proof=" + EngineProof(token, nonce), true, K::Refused, no_token},
      {"another nonce's proof", "/gaze",
       "nonce=" + nonce + "&proof=" + PageProof(token, nonce + "00"), true, K::Refused, no_token},
      {"two proofs", "/gaze",
       "nonce=" + nonce + "&proof=" + proof + "&proof=" + PageProof(token, "x"), true, K::Refused,
       no_token},
      {"a short nonce", "/gaze", "nonce=00&proof=" + PageProof(token, "00"), true, K::Refused,
       no_token},
      {"a nonce that is not hex", "/gaze",
       "nonce=" + std::string(32, 'z') + "&proof=" + PageProof(token, std::string(32, 'z')), true,
       K::Refused, no_token},
      {"upper-case proof", "/gaze",
       "nonce=" + nonce + "&proof=" +
           [&] {
             std::string upper = proof;
             for (char& ch : upper)
               ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return upper;
           }(),
       true, K::Refused, no_token},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.path = c.path;
    request.query = c.query;
    request.upgrade = c.upgrade;
    const Route route = RouteRequest(request, token);
    ASSERT_EQ(route.kind, c.kind);
    if (c.kind == K::File) {
      EXPECT_EQ(route.file, c.file_or_refusal_text);
    } else if (c.kind == K::Gaze) {
      EXPECT_EQ(route.nonce, nonce);
    } else if (c.kind == K::Refused) {
      EXPECT_EQ(RefusalText(route.refusal), c.file_or_refusal_text);
      // Nothing the engine says when it refuses names the token.
      EXPECT_EQ(RefusalResponse(route.refusal).find(token), std::string::npos);
    }
  }
  // The two proofs differ, so neither side's can be played back as the other's.
  EXPECT_NE(PageProof(token, nonce), EngineProof(token, nonce));
  EXPECT_EQ(proof.size(), 64u);
}

// A client's frame: masked (unless told not to), final, with the length in
// the form `width` (0: the shortest) asks.
std::string ClientFrame(std::uint8_t first, std::string_view payload, bool masked = true,
                        int width = 0) {
  std::string frame(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  const int form = width != 0 ? width : n < 126 ? 1 : n <= 0xFFFF ? 2 : 8;
  const char mask_bit = masked ? '\x80' : '\0';
  if (form == 1) {
    frame += static_cast<char>(mask_bit | static_cast<char>(n));
  } else {
    frame += static_cast<char>(mask_bit | (form == 2 ? 126 : 127));
    for (int i = form - 1; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  const char mask[4] = {'\x12', '\x34', '\x56', '\x78'};
  if (masked) frame.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) {
    frame += masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i];
  }
  return frame;
}

TEST(WebcamFrame, DecodesThePagesFramesAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string bytes;
    FrameResult::Status status;
    std::uint8_t opcode_or_code;  // the opcode of a frame, the close code of a failure
    std::string payload = "";
  };
  using S = FrameResult::Status;
  const std::string medium(300, 'm');
  const Case cases[] = {
      {"text", ClientFrame(0x81, "gaze 0.5 0.25"), S::Frame, kText, "gaze 0.5 0.25"},
      {"empty text", ClientFrame(0x81, ""), S::Frame, kText, ""},
      {"16-bit length", ClientFrame(0x81, medium), S::Frame, kText, medium},
      {"ping", ClientFrame(0x89, "p"), S::Frame, kPing, "p"},
      {"pong", ClientFrame(0x8A, ""), S::Frame, kPong, ""},
      {"close with a code", ClientFrame(0x88, "\x03\xe8"), S::Frame, kClose, "\x03\xe8"},
      {"close without one", ClientFrame(0x88, ""), S::Frame, kClose, ""},
      {"close with a UTF-8 reason", ClientFrame(0x88, "\x03\xe8gr\xc3\xbc\xc3\x9f"), S::Frame,
       kClose, "\x03\xe8gr\xc3\xbc\xc3\x9f"},
      {"close with a reason that is not UTF-8", ClientFrame(0x88, "\x03\xe8\xff"), S::Fail,
       kInvalidPayload & 0xFF},
      {"UTF-8 text", ClientFrame(0x81, "\xce\xba\xe1\xbd\xb9\xf0\x9f\x98\x80"), S::Frame, kText,
       "\xce\xba\xe1\xbd\xb9\xf0\x9f\x98\x80"},
      {"text that is not UTF-8", ClientFrame(0x81, "gaze \xff"), S::Fail, kInvalidPayload & 0xFF},
      {"unmasked", ClientFrame(0x81, "face", false), S::Fail, kProtocolError & 0xFF},
      {"binary", ClientFrame(0x82, "x"), S::Fail, kUnsupportedData & 0xFF},
      {"a first fragment", ClientFrame(0x01, "ga"), S::Fail, kProtocolError & 0xFF},
      {"a continuation", ClientFrame(0x80, "ze"), S::Fail, kProtocolError & 0xFF},
      {"a reserved bit", ClientFrame(0xC1, "x"), S::Fail, kProtocolError & 0xFF},
      {"an unknown opcode", ClientFrame(0x83, "x"), S::Fail, kProtocolError & 0xFF},
      {"a long ping", ClientFrame(0x89, std::string(126, 'p')), S::Fail, kProtocolError & 0xFF},
      {"a close of one byte", ClientFrame(0x88, "\x03"), S::Fail, kProtocolError & 0xFF},
      {"over the limit", ClientFrame(0x81, std::string(kMaxMessage + 1, 'x')), S::Fail,
       kMessageTooBig & 0xFF},
      {"a short length in the 16-bit form", ClientFrame(0x81, "face", true, 2), S::Fail,
       kProtocolError & 0xFF},
      {"a short length in the 64-bit form", ClientFrame(0x81, medium, true, 8), S::Fail,
       kProtocolError & 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameResult result = DecodeClientFrame(c.bytes + "trailing");
    ASSERT_EQ(result.status, c.status);
    if (c.status == S::Frame) {
      EXPECT_EQ(result.opcode, c.opcode_or_code);
      EXPECT_EQ(result.payload, c.payload);
      EXPECT_EQ(result.consumed, c.bytes.size());
    } else {
      EXPECT_EQ(result.close_code & 0xFF, c.opcode_or_code);
      EXPECT_GE(result.close_code, 1000);
    }
  }
}

TEST(WebcamFrame, AcceptsOnlyTheCloseCodesAPeerMaySend) {
  struct Case {
    std::uint16_t code;
    bool sendable;
  };
  // RFC 6455 7.4: 1005, 1006 and 1015 are never sent on the wire, 1004 is
  // reserved, below 1000 and from 5000 nothing is defined.
  const Case cases[] = {{0, false},   {999, false},  {1000, true},  {1001, true},  {1002, true},
                        {1003, true}, {1004, false}, {1005, false}, {1006, false}, {1007, true},
                        {1011, true}, {1014, true},  {1015, false}, {1016, false}, {2999, false},
                        {3000, true}, {4999, true},  {5000, false}, {65535, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string payload = ClosePayload(c.code);
    const FrameResult result = DecodeClientFrame(ClientFrame(0x88, payload));
    if (c.sendable) {
      ASSERT_EQ(result.status, FrameResult::Status::Frame);
      EXPECT_EQ(result.payload, payload);
    } else {
      ASSERT_EQ(result.status, FrameResult::Status::Fail);
      EXPECT_EQ(result.close_code, kProtocolError);
    }
  }
}

TEST(WebcamFrame, TakesUtf8StrictlyAsRfc3629Has) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"ASCII", "gaze 0.5 0.5", true},
      {"two, three and four bytes", "\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80", true},
      {"the last code point", "\xf4\x8f\xbf\xbf", true},
      {"the last before the surrogates", "\xed\x9f\xbf", true},
      {"a lone continuation", "\x80", false},
      {"a lead without its continuation", "\xc3", false},
      {"a cut three-byte form", "\xe2\x82", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong in three bytes", "\xe0\x80\xaf", false},
      {"overlong in four bytes", "\xf0\x80\x80\xaf", false},
      {"a surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"a five-byte lead", "\xf8\x88\x80\x80\x80", false},
      {"a continuation that is not one", "\xe2\x28\xa1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidUtf8(c.bytes), c.valid);
  }
}

TEST(WebcamFrame, DecidesAnOverLongFrameFromItsHeaderAlone) {
  // A 64-bit length of a terabyte, and one with the top bit set: the decoder
  // must not wait for (or buffer) the payload to refuse it.
  std::string huge = "\x81\xFF";
  huge += std::string("\x00\x00\x01\x00\x00\x00\x00\x00", 8);
  EXPECT_EQ(DecodeClientFrame(huge).close_code, kMessageTooBig);
  std::string top = "\x81\xFF";
  top += std::string("\x80\x00\x00\x00\x00\x00\x00\x01", 8);
  EXPECT_EQ(DecodeClientFrame(top).close_code, kProtocolError);
  // Every cut of a good frame needs more.
  const std::string frame = ClientFrame(0x81, std::string(200, 'g'));
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    ASSERT_EQ(DecodeClientFrame(frame.substr(0, cut)).status, FrameResult::Status::NeedMore) << cut;
  }
}

TEST(WebcamFrame, EncodesTheServersFramesInTheShortestForm) {
  EXPECT_EQ(EncodeServerFrame(kText, "hello"), std::string("\x81\x05hello"));
  EXPECT_EQ(EncodeServerFrame(kClose, ClosePayload(kMessageTooBig)),
            std::string("\x88\x02\x03\xf1", 4));
  const std::string medium = EncodeServerFrame(kText, std::string(300, 'm'));
  EXPECT_EQ(medium.substr(0, 4), std::string("\x81\x7e\x01\x2c", 4));
  EXPECT_EQ(medium.size(), 4u + 300u);
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(WebcamPageFiles, ServeOnlyWhatTheDirectoryHeldByItsExactPath) {
  testing_support::TempDirectory root;
  const std::string page = root.path() + "/webcam";
  std::filesystem::create_directories(page + "/webgazer/models");
  Write(page + "/index.html", "<p>page</p>");
  Write(page + "/webgazer/webgazer.js", "//");
  Write(page + "/webgazer/models/face.tflite", "x");
  Write(page + "/webgazer/LICENSE", "GPL");
  Write(root.path() + "/secret.txt", "outside");
  std::error_code ignored;
  std::filesystem::create_symlink(root.path() + "/secret.txt", page + "/link.txt", ignored);

  std::string why;
  const auto files = PageFiles::List(page, why);
  ASSERT_TRUE(files) << why;
  struct Case {
    const char* path;
    const char* type;  // nullptr: not found
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/index.html", "text/html; charset=utf-8"},
      {"/webgazer/webgazer.js", "text/javascript; charset=utf-8"},
      {"/webgazer/models/face.tflite", "application/octet-stream"},
      {"/webgazer/LICENSE", "application/octet-stream"},
      {"/webgazer", nullptr},
      {"/webgazer/", nullptr},
      {"/../secret.txt", nullptr},
      {"/webgazer/../index.html", nullptr},
      {"/%2e%2e/secret.txt", nullptr},
      {"//index.html", nullptr},
      {"/link.txt", nullptr},
      {"/INDEX.HTML", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const PageFile* file = files->Find(c.path);
    if (c.type == nullptr) {
      EXPECT_EQ(file, nullptr);
    } else {
      ASSERT_NE(file, nullptr);
      EXPECT_STREQ(file->content_type, c.type);
    }
  }
  EXPECT_STREQ(ContentType("a.wasm"), "application/wasm");
  EXPECT_STREQ(ContentType("a.binarypb"), "application/octet-stream");
  EXPECT_STREQ(ContentType("a.css"), "text/css; charset=utf-8");
}

TEST(WebcamPageFiles, AreFoundBesideTheProgramOrInstalledOrRefusedInOneLine) {
  testing_support::TempDirectory root;
  const std::string bin = root.path() + "/bin";
  const std::string installed = root.path() + "/share/gazerelay/webcam";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(installed + "/webgazer");
  Write(installed + "/index.html", "");
  std::string why;
  // Without the estimator the page is of no use.
  EXPECT_FALSE(FindPageDirectory("", bin, why));
  EXPECT_NE(why.find("missing"), std::string::npos);
  EXPECT_NE(why.find("npm"), std::string::npos);
  EXPECT_EQ(why.find('\n'), std::string::npos);
  Write(installed + "/webgazer/webgazer.js", "");
  const auto found = FindPageDirectory("", bin, why);
  ASSERT_TRUE(found);
  EXPECT_TRUE(std::filesystem::equivalent(*found, installed));
  // Beside the program comes first; --page before both, and alone.
  std::filesystem::create_directories(bin + "/webcam/webgazer");
  Write(bin + "/webcam/index.html", "");
  Write(bin + "/webcam/webgazer/webgazer.js", "");
  EXPECT_TRUE(std::filesystem::equivalent(*FindPageDirectory("", bin, why), bin + "/webcam"));
  EXPECT_TRUE(std::filesystem::equivalent(*FindPageDirectory(installed, bin, why), installed));
  EXPECT_FALSE(FindPageDirectory(root.path(), bin, why));
}

}  // namespace
}  // namespace gazeengine::service::webcam
