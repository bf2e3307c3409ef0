// The webcam source end to end: a page played by the test (the handshake and
// masked frames written here), gaze-engine --source webcam serving a tiny
// page directory, gazerelay and a TCP client. The client must see exactly
// the points and states the page's messages mean; everything that is not
// the engine's own page must be refused.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "bridges/webcam/handshake.h"
#include "support/relay_session.h"
#include "support/sockets.h"

namespace e2e {
namespace {

using namespace testing_support;

constexpr const char* kNonce = "00112233445566778899aabbccddeeff";

// One browser connection to the engine's page server, with the run's token
// as the page has it from its address.
class PageClient {
 public:
  PageClient(std::uint16_t port, std::string token = "")
      : port_(port), token_(std::move(token)), socket_(ConnectLoopback(port)) {
    EXPECT_NE(socket_, kNoSocket) << LastSocketError();
  }
  ~PageClient() { CloseSocket(socket_); }
  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;

  std::string Authority() const { return "localhost:" + std::to_string(port_); }
  // The proof of the token the page's upgrade carries.
  std::string Proof() const {
    return gazeengine::service::webcam::HmacSha256Hex(token_,
                                                      std::string("gaze-engine page ") + kNonce);
  }
  // The upgrade a browser on the engine's page sends.
  std::string UpgradeRequest() const {
    return "GET /gaze?nonce=" + std::string(kNonce) + "&proof=" + Proof() +
           " HTTP/1.1\r\nHost: " + Authority() + "\r\nOrigin: http://" + Authority() +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Dest: websocket\r\n\r\n";
  }
  // Upgrades to the page's WebSocket; true on 101 with the right accept key,
  // then the engine's proof of the token for this nonce, then its settings.
  bool Upgrade() {
    SendRaw(UpgradeRequest());
    const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
    const std::string proof = "proof " + gazeengine::service::webcam::HmacSha256Hex(
                                             token_, std::string("gaze-engine engine ") + kNonce);
    const std::string greeting =
        "\r\n\r\n\x81" + std::string(1, static_cast<char>(proof.size())) + proof + "\x81";
    const bool upgraded = ReadUntil([&](const std::string& got) {
      return got.find(greeting) != std::string::npos && got.ends_with("settings 24 60 5");
    });
    return upgraded && received_.starts_with("HTTP/1.1 101 ") &&
           received_.find(accept) != std::string::npos;
  }
  // The page's word that its calibration passed, which the engine needs
  // before it passes points on.
  void Calibrated() { Say("validation 73.6 20 1.9 0.5"); }
  void SendRaw(std::string_view bytes) { EXPECT_TRUE(SendAll(socket_, bytes)); }
  // A masked frame, as a browser sends it.
  static std::string Frame(std::uint8_t first, std::string_view payload) {
    std::string frame(1, static_cast<char>(first));
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xFF);
    }
    const char mask[4] = {'\x0f', '\x5a', '\x33', '\x7e'};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += payload[i] ^ mask[i % 4];
    return frame;
  }
  void Say(std::string_view text) { SendRaw(Frame(0x81, text)); }
  // Reads until `done` holds for what came, the peer closes or patience ends.
  bool ReadUntil(const std::function<bool(const std::string&)>& done) {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!done(received_)) {
      pollfd entry{static_cast<int>(socket_), POLLIN, 0};
      if (std::chrono::steady_clock::now() >= give_up || poll(&entry, 1, 100) < 0) return false;
      if (entry.revents == 0) continue;
      char chunk[4096];
      const long got = ReceiveReady(socket_, chunk, sizeof chunk);
      if (got <= 0) {
        closed_ = true;
        return done(received_);
      }
      received_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }
  // Everything until the engine closes the connection.
  const std::string& UntilClosed() {
    ReadUntil([this](const std::string&) { return closed_; });
    return received_;
  }
  const std::string& received() const { return received_; }

 private:
  std::uint16_t port_;
  std::string token_;
  SocketHandle socket_;
  std::string received_;
  bool closed_ = false;
};

void Write(const std::filesystem::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

class WebcamBridge : public RelayAndEngine {
 protected:
  // The engine on a free port with a page of two files (and a secret beside
  // the page, which must never be served); the port from its log.
  void StartWebcamEngine(std::vector<std::string> more = {}) {
    page_ = directory_.path() + "/page";
    std::filesystem::create_directories(page_ + "/webgazer");
    Write(page_ + "/index.html", "<!doctype html><title>page</title>");
    Write(page_ + "/webgazer/webgazer.js", "// the estimator\n");
    Write(directory_.path() + "/secret.txt", "not for the browser");
    std::vector<std::string> args = {"--source", "webcam", "--port", "0", "--page", page_};
    args.insert(args.end(), more.begin(), more.end());
    StartEngine(args);
    const std::regex address(R"(webcam: open http://localhost:(\d+)/([0-9a-f]{64})/ in a browser)");
    std::smatch found;
    ASSERT_TRUE(engine_->Errors().WaitUntil([&](const std::string& log) {
      return std::regex_search(log, found, address);
    })) << EngineLog();
    const std::string log = EngineLog();
    ASSERT_TRUE(std::regex_search(log, found, address));
    port_ = static_cast<std::uint16_t>(std::stoi(found[1]));
    token_ = found[2];
  }
  std::unique_ptr<PageClient> Page() { return std::make_unique<PageClient>(port_, token_); }
  // GET of a file of the page, by its path inside the page.
  std::string Get(std::string_view path, std::string_view more = "") const {
    return "GET /" + token_ + std::string(path) +
           " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n" + std::string(more) +
           "\r\n";
  }
  // Says `text` and waits for what the relay's client must then receive.
  void Expect(PageClient& page, std::string_view text, std::string_view lines) {
    const std::size_t before = Received().Text().size();
    page.Say(text);
    ASSERT_TRUE(Received().WaitFor(lines, kPatience, before)) << text << "\n" << Received().Text();
  }
  std::string page_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(WebcamBridge, MessagesBecomeExactPointsAndStates) {
  ASSERT_NO_FATAL_FAILURE(StartWebcamEngine());
  ASSERT_NO_FATAL_FAILURE(StartRelayAndClient({"E+", "G+"}));
  // Before any page nobody is there.
  ASSERT_TRUE(Received().WaitFor("UN\r\n")) << Received().Text();

  auto page = Page();
  ASSERT_TRUE(page->Upgrade()) << page->received();
  // Before its calibration has passed, a prediction is a face, no point.
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "gaze 0.5 0.25", "UP\r\n"));
  page->Calibrated();
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "gaze 0.5 0.25", "GT\r\nGP 960 270\r\n"));
  // Outside the viewport: on the screen's edge.
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "gaze 1.2 -0.3", "GP 1919 0\r\n"));
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "gaze -0.5 2", "GP 0 1079\r\n"));
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "face", "GN\r\n"));
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "noface", "UN\r\n"));
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "gaze 0.25 0.75", "UP\r\nGT\r\nGP 480 810\r\n"));
  // Words for the log, each said once however often the page repeats them;
  // a hidden page is nobody there.
  for (int i = 0; i < 3; ++i) {
    page->Say("hidden");
    page->Say("hello engine");
  }
  ASSERT_TRUE(Received().WaitFor("GP 480 810\r\nGN\r\nUN\r\n")) << Received().Text();
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "gaze 0.1 0.1", "UP\r\nGT\r\nGP 192 108\r\n"));
  // The page closes: answered in kind, nobody there.
  const std::size_t before_close = Received().Text().size();
  page->SendRaw(PageClient::Frame(0x88, "\x03\xe8"));
  ASSERT_TRUE(page->ReadUntil([](const std::string& got) {
    return got.ends_with(std::string("\x88\x02\x03\xe8"));
  })) << page->received();
  ASSERT_TRUE(Received().WaitFor("GN\r\nUN\r\n", kPatience, before_close)) << Received().Text();
  // A page that comes back is served again, and passes no point before it
  // has said its calibration passed.
  page = Page();
  ASSERT_TRUE(page->Upgrade()) << page->received();
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "gaze 1 1", "UP\r\n"));
  page->Calibrated();
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "gaze 1 1", "GT\r\nGP 1919 1079\r\n"));
  // A connection that breaks without a close is the page gone too.
  const std::size_t before_break = Received().Text().size();
  page.reset();
  ASSERT_TRUE(Received().WaitFor("GN\r\nUN\r\n", kPatience, before_break)) << Received().Text();
  EndRun();

  EXPECT_EQ(Received().Text(),
            "UN\r\n"
            "UP\r\nGT\r\nGP 960 270\r\nGP 1919 0\r\nGP 0 1079\r\nGN\r\nUN\r\n"
            "UP\r\nGT\r\nGP 480 810\r\nGN\r\nUN\r\n"
            "UP\r\nGT\r\nGP 192 108\r\nGN\r\nUN\r\n"
            "UP\r\nGT\r\nGP 1919 1079\r\nGN\r\nUN\r\n");
  const std::string log = EngineLog();
  EXPECT_EQ(Count(log,
                  "webcam: validation: accuracy 74 px (1.9 deg), precision 20 px (0.5 deg); "
                  "passed, points go to the client (the limit is 5.0 deg)"),
            2u)
      << log;
  EXPECT_EQ(Count(log, "webcam: the page is hidden"), 1u) << log;
  EXPECT_EQ(Count(log, "ignored a message the engine does not know ('hello engine')"), 1u) << log;
  EXPECT_EQ(Count(log, "webcam: the page connected"), 2u) << log;
  EXPECT_EQ(Count(log, "webcam: the page is gone"), 2u) << log;
}

TEST_F(WebcamBridge, ServesOnlyTheEnginesOwnPageToItsOwnOrigin) {
  ASSERT_NO_FATAL_FAILURE(StartWebcamEngine());
  const std::string host = "localhost:" + std::to_string(port_);
  const std::string ip = "127.0.0.1:" + std::to_string(port_);
  const std::string no_framing =
      "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";
  {
    // The page, twice on one connection (keep-alive), the icon the browser
    // asks for on its own, then the estimator.
    PageClient browser(port_);
    const std::string get = Get("/");
    browser.SendRaw(get + get + "GET /favicon.ico HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    const std::string body = "<!doctype html><title>page</title>";
    const std::string icon =
        "HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\n" + no_framing + "\r\n";
    ASSERT_TRUE(browser.ReadUntil([&](const std::string& got) { return got.ends_with(icon); }))
        << browser.received();
    const std::string page_response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 34\r\n"
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n" +
        no_framing + "\r\n" + body;
    EXPECT_EQ(browser.received(), page_response + page_response + icon);
    browser.SendRaw("GET /" + token_ + "/webgazer/webgazer.js HTTP/1.1\r\nHost: " + ip +
                    "\r\nOrigin: http://" + ip +
                    "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Dest: script\r\n"
                    "Connection: close\r\n\r\n");
    EXPECT_TRUE(browser.UntilClosed().ends_with(
        "Content-Type: text/javascript; charset=utf-8\r\nContent-Length: 17\r\n"
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n" +
        no_framing + "Connection: close\r\n\r\n// the estimator\n"))
        << browser.received();
  }

  auto page = Page();
  ASSERT_TRUE(page->Upgrade()) << page->received();
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const std::string origin = "Origin: http://" + host + "\r\n";
  const std::string upgrade = PageClient(port_, token_).UpgradeRequest();
  const auto with = [&](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const std::string proof = "&proof=" + PageClient(port_, token_).Proof();
  const std::string wrong_token(64, '0');
  const Case cases[] = {
      {"a second page while the first lives", upgrade, "409 Conflict"},
      // A local program writes whatever Host and Origin it likes: without
      // the token it gets neither the page nor the WebSocket.
      {"the page without the token", "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "403 Forbidden"},
      {"a file of it without the token",
       "GET /webgazer/webgazer.js HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "403 Forbidden"},
      {"a wrong token", "GET /" + wrong_token + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "403 Forbidden"},
      {"an upgrade without a proof", with(upgrade, proof, ""), "403 Forbidden"},
      {"an upgrade with another token's proof",
       with(upgrade, proof, "&proof=" + PageClient(port_, wrong_token).Proof()), "403 Forbidden"},
      {"an upgrade that sends the token itself", with(upgrade, proof, "&proof=" + token_),
       "403 Forbidden"},
      {"the page in another site's frame",
       Get("/", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: iframe\r\n"), "403 Forbidden"},
      {"the page in a frame of a page on another port",
       Get("/", "Sec-Fetch-Site: same-site\r\nSec-Fetch-Dest: iframe\r\n"), "403 Forbidden"},
      {"another site's request", Get("/page.js", "Sec-Fetch-Site: cross-site\r\n"),
       "403 Forbidden"},
      {"a page on another port of this host",
       Get("/", "Origin: http://localhost:" + std::to_string(port_ + 1) + "\r\n"), "403 Forbidden"},
      {"another host (DNS rebinding)",
       "GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) + "\r\n\r\n",
       "403 Forbidden"},
      {"another origin's page",
       "GET / HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://evil.example\r\n\r\n",
       "403 Forbidden"},
      {"an upgrade from another origin", with(upgrade, "Origin: http://", "Origin: http://x"),
       "403 Forbidden"},
      {"an upgrade without an origin", with(upgrade, origin, ""), "403 Forbidden"},
      {"a way out of the page", Get("/../secret.txt"), "404 Not Found"},
      {"a way out, encoded", Get("/%2e%2e/secret.txt"), "404 Not Found"},
      {"a way out, by the back", Get("/webgazer/../../secret.txt"), "404 Not Found"},
      {"another method", "POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n",
       "405 Method Not Allowed"},
      {"the gaze path without an upgrade", "GET /gaze HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "426 Upgrade Required"},
      {"an endless head",
       "GET / HTTP/1.1\r\nHost: " + host + "\r\nX: " + std::string(17000, 'x') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
      {"not HTTP", "hello\r\n\r\n", "400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageClient other(port_);
    other.SendRaw(c.request);
    const std::string& response = other.UntilClosed();
    EXPECT_TRUE(response.starts_with(std::string("HTTP/1.1 ") + c.status + "\r\n")) << response;
    EXPECT_NE(response.find(no_framing), std::string::npos) << response;
    EXPECT_EQ(response.find("not for the browser"), std::string::npos);
    EXPECT_EQ(response.find(token_), std::string::npos) << response;
  }
  // The page was never disturbed.
  page->Say("face");
  // The engine logs each refusal before it answers, but its log reaches the
  // test through a pipe that may lag behind the answers: the last case's
  // line means every earlier one is in.
  ASSERT_TRUE(engine_->Errors().WaitFor("Bad Request: not a request this server reads"))
      << EngineLog();
  EXPECT_EQ(Count(EngineLog(), "webcam: the page is gone"), 0u) << EngineLog();
  // The engine's log comes on a pipe of its own, which may lag behind the
  // answers: wait for the lines before counting them.
  EXPECT_TRUE(engine_->Errors().WaitUntil([](const std::string& log) {
    return log.find("403 Forbidden: wrong Host") != std::string::npos &&
           log.find("404 Not Found") != std::string::npos;
  })) << EngineLog();
  const std::string log = EngineLog();
  EXPECT_EQ(Count(log, "403 Forbidden: wrong Host"), 1u) << log;
  EXPECT_EQ(Count(log, "404 Not Found"), 1u) << log;  // once per cause
  EXPECT_EQ(Count(log, "this run's token"), 1u) << log;
  EXPECT_EQ(Count(log, "favicon"), 0u) << log;
  EXPECT_EQ(Count(log, "refused a request: 204"), 0u) << log;
  EXPECT_EQ(log.find("xxxxxxxx"), std::string::npos) << "echoes the client's bytes";
  // The token is in the one line that gives the user the address, nowhere else.
  EXPECT_EQ(Count(log, token_), 1u) << log;
}

TEST_F(WebcamBridge, ALargeFileGoesOutWholeWithoutHoldingUpThePage) {
  ASSERT_NO_FATAL_FAILURE(StartWebcamEngine());
  // A model of exactly 64 chunks of 64 KiB: its end falls on a chunk's end.
  const std::string model(4 * 1024 * 1024, 'm');
  Write(page_ + "/webgazer/model.data", model);
  // Listed when the engine starts: restart it to serve the new file.
  engine_->Signal(SIGINT);
  ASSERT_EQ(engine_->WaitForExit(), 0) << EngineLog();
  ASSERT_NO_FATAL_FAILURE(StartWebcamEngine());
  ASSERT_NO_FATAL_FAILURE(StartRelayAndClient({"E+", "G+"}));
  auto page = Page();
  ASSERT_TRUE(page->Upgrade()) << page->received();
  page->Calibrated();

  // A browser asks for the model twice on one connection and reads nothing
  // yet: the engine's sends to it stall, while the page is heard at once.
  PageClient browser(port_);
  const std::string get = Get("/webgazer/model.data");
  browser.SendRaw(get + get);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "gaze 0.5 0.5", "UP\r\nGT\r\nGP 960 540\r\n"));
  // Then both come whole, each with its length, on the same connection.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 4194304\r\n"
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
      "Content-Security-Policy: frame-ancestors 'none'\r\n\r\n";
  ASSERT_TRUE(browser.ReadUntil([&](const std::string& got) {
    return got.size() >= 2 * (head.size() + model.size());
  })) << browser.received().size();
  EXPECT_EQ(browser.received(), head + model + head + model);
}

TEST_F(WebcamBridge, FramesOutsideTheRulesCloseThePageWithTheirCode) {
  ASSERT_NO_FATAL_FAILURE(StartWebcamEngine());
  struct Case {
    const char* name;
    std::string frame;
    std::string close;  // the engine's close frame
  };
  std::string unmasked = PageClient::Frame(0x81, "");
  unmasked[1] = 0;  // a zero-length frame without its mask bit, and no mask
  unmasked.resize(2);
  const Case cases[] = {
      {"binary", PageClient::Frame(0x82, "gaze"), std::string("\x88\x02\x03\xeb")},
      {"over 1 KiB", PageClient::Frame(0x81, std::string(1025, 'g')),
       std::string("\x88\x02\x03\xf1")},
      {"unmasked", unmasked, std::string("\x88\x02\x03\xea")},
      {"a fragment", PageClient::Frame(0x01, "gaze 0."), std::string("\x88\x02\x03\xea")},
      {"text that is not UTF-8", PageClient::Frame(0x81, "gaze \xc0\xaf"),
       std::string("\x88\x02\x03\xef")},
      {"a close reason that is not UTF-8",
       PageClient::Frame(0x88,
                         "\x03\xe8"
                         "bye\xff"),
       std::string("\x88\x02\x03\xef")},
      // Close codes the page may send are answered with the same code;
      // those no peer may send, with a protocol error.
      {"close 1001", PageClient::Frame(0x88, "\x03\xe9"), std::string("\x88\x02\x03\xe9")},
      {"close 3000 with a reason", PageClient::Frame(0x88, "\x0b\xb8gr\xc3\xbc\xc3\x9f"),
       std::string("\x88\x02\x0b\xb8")},
      {"close 0", PageClient::Frame(0x88, std::string("\x00\x00", 2)),
       std::string("\x88\x02\x03\xea")},
      {"close 999", PageClient::Frame(0x88, "\x03\xe7"), std::string("\x88\x02\x03\xea")},
      {"close 1005", PageClient::Frame(0x88, "\x03\xed"), std::string("\x88\x02\x03\xea")},
      {"close 1006", PageClient::Frame(0x88, "\x03\xee"), std::string("\x88\x02\x03\xea")},
      {"close 1015", PageClient::Frame(0x88, "\x03\xf7"), std::string("\x88\x02\x03\xea")},
      {"close 5000", PageClient::Frame(0x88, "\x13\x88"), std::string("\x88\x02\x03\xea")},
      {"close 65535", PageClient::Frame(0x88, "\xff\xff"), std::string("\x88\x02\x03\xea")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = Page();
    ASSERT_TRUE(page->Upgrade()) << page->received();
    // A ping is answered first.
    page->SendRaw(PageClient::Frame(0x89, "p1"));
    ASSERT_TRUE(page->ReadUntil(
        [](const std::string& got) { return got.ends_with(std::string("\x8a\x02p1")); }));
    page->SendRaw(c.frame);
    EXPECT_TRUE(page->UntilClosed().ends_with(c.close)) << page->received();
  }
  // The slot is free again after each.
  auto page = Page();
  EXPECT_TRUE(page->Upgrade()) << page->received();
}

TEST_F(WebcamBridge, ASilentWebSocketGivesUpTheSlot) {
  ASSERT_NO_FATAL_FAILURE(StartWebcamEngine());
  // A program that knows the way in completes the upgrade and says nothing:
  // it holds the slot only for a few silence limits, then the page is served.
  auto silent = Page();
  ASSERT_TRUE(silent->Upgrade()) << silent->received();
  EXPECT_TRUE(silent->UntilClosed().ends_with(std::string("\x88\x02\x03\xf0")))
      << silent->received();
  auto page = Page();
  ASSERT_TRUE(page->Upgrade()) << page->received();
  EXPECT_EQ(Count(EngineLog(), "said nothing for 5 s; closing it"), 1u) << EngineLog();
}

// Sends one byte of `bytes` every 250 ms, calling `meanwhile` each time,
// until the engine answers or patience ends; all the engine said.
std::string Trickle(PageClient& client, std::string_view bytes,
                    const std::function<void()>& meanwhile) {
  std::size_t sent = 0;
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  const auto answered = [&client] {
    return client.received().find("\r\n\r\n") != std::string::npos;
  };
  while (!answered() && std::chrono::steady_clock::now() < give_up) {
    if (sent < bytes.size()) client.SendRaw(bytes.substr(sent++, 1));
    meanwhile();
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    client.ReadUntil(
        [&](const std::string&) { return answered() || std::chrono::steady_clock::now() >= next; });
  }
  return client.UntilClosed();
}

TEST_F(WebcamBridge, SlowHeadsNeitherLastNorKeepThePageOut) {
  ASSERT_NO_FATAL_FAILURE(StartWebcamEngine());
  ASSERT_NO_FATAL_FAILURE(StartRelayAndClient({"E+", "G+"}));
  // Every connection the engine takes at once, each with a head begun and
  // never finished: the page still gets in, at once, as the oldest makes way.
  std::vector<std::unique_ptr<PageClient>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<PageClient>(port_));
    slow.back()->SendRaw("GET / HTTP/1.1\r\nHost: ");
  }
  auto page = Page();
  ASSERT_TRUE(page->Upgrade()) << page->received();
  page->Calibrated();
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "gaze 0.5 0.5", "UP\r\nGT\r\nGP 960 540\r\n"));
  slow.clear();
  // A head that trickles in, a byte at a time, is cut off at its deadline
  // from its first byte, however lively its bytes keep the connection; the
  // page speaks as a page does meanwhile.
  PageClient trickle(port_);
  const std::string response =
      Trickle(trickle, "GET /" + token_ + "/ HTTP/1.1\r\nX: " + std::string(200, 'x'),
              [&page] { page->Say("tracked"); });
  EXPECT_TRUE(response.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << response;
  EXPECT_EQ(Count(EngineLog(), "closing the oldest for each new one"), 1u) << EngineLog();
  // The page was heard all along.
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "face", "GN\r\n"));
}

TEST_F(WebcamBridge, AFloodIsReadInFullAndItsNewestPointPassedOn) {
  ASSERT_NO_FATAL_FAILURE(StartWebcamEngine());
  ASSERT_NO_FATAL_FAILURE(StartRelayAndClient({"E+", "G+"}));
  auto page = Page();
  ASSERT_TRUE(page->Upgrade()) << page->received();
  page->Calibrated();
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "gaze 0 0", "UP\r\nGT\r\nGP 0 0\r\n"));
  // 20000 messages in one burst, far faster than one per 10 ms, then a
  // point of its own: that last one must come, and most must not.
  constexpr int kFlood = 20000;
  std::string burst;
  for (int i = 0; i < kFlood; ++i)
    burst += PageClient::Frame(0x81, i % 2 ? "gaze 0.5 0.5" : "gaze 0.25 0.25");
  burst += PageClient::Frame(0x81, "gaze 0.75 0.75");
  page->SendRaw(burst);
  ASSERT_TRUE(Received().WaitFor("GP 1440 810\r\n")) << Received().Text();
  ASSERT_TRUE(engine_->Errors().WaitFor("dropped since the last report")) << EngineLog();
  EXPECT_LT(Count(Received().Text(), "GP "), static_cast<std::size_t>(kFlood / 2));
  // And the page is still heard.
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "face", "GN\r\n"));
  // States flipping in a burst: each message would be a line or two, but at
  // most 20 changes a second reach the client, the last state among them.
  const std::size_t lines_before = Count(Received().Text(), "\r\n");
  std::string flaps;
  for (int i = 0; i < kFlood; ++i) flaps += PageClient::Frame(0x81, i % 2 ? "face" : "noface");
  flaps += PageClient::Frame(0x81, "gaze 0.25 0.25");
  page->SendRaw(flaps);
  ASSERT_TRUE(Received().WaitFor("GT\r\nGP 480 270\r\n")) << Received().Text();
  EXPECT_LT(Count(Received().Text(), "\r\n") - lines_before, static_cast<std::size_t>(kFlood / 10));
  EndRun();
  EXPECT_NE(EngineLog().find("points dropped in all as the page sent them too fast"),
            std::string::npos)
      << EngineLog();
}

TEST(WebcamStart, AMissingPageEndsTheEngineWithOneLineAndOpenAsksTheBrowser) {
  TempDirectory directory;
  Process missing(
      Process::Options{{GAZE_ENGINE_PATH, "--endpoint", directory.path() + "/e.sock", "--source",
                        "webcam", "--port", "0", "--page", directory.path()},
                       {},
                       false});
  EXPECT_EQ(missing.WaitForExit(), 2);
  const std::string said = missing.Errors().Text();
  EXPECT_EQ(Count(said, "\n"), 1u) << said;
  EXPECT_NE(said.find("webcam: the page or its estimator is missing"), std::string::npos) << said;

  // --open: xdg-open gets the address as one argument, no shell between.
  const std::string page = directory.path() + "/page";
  std::filesystem::create_directories(page + "/webgazer");
  Write(page + "/index.html", "");
  Write(page + "/webgazer/webgazer.js", "");
  const std::string bin = directory.path() + "/bin";
  std::filesystem::create_directories(bin);
  Write(bin + "/xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"$0.args\"\n");
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  Process engine(Process::Options{{GAZE_ENGINE_PATH, "--endpoint", directory.path() + "/e.sock",
                                   "--source", "webcam", "--port", "0", "--page", page, "--open"},
                                  {{"PATH", bin + ":/usr/bin:/bin"}},
                                  false});
  ASSERT_TRUE(engine.Errors().WaitFor("in a browser")) << engine.Errors().Text();
  std::string args;
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (args.empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(bin + "/xdg-open.args");
    std::getline(in, args);
  }
  EXPECT_TRUE(std::regex_match(args, std::regex(R"(1\|http://localhost:\d+/[0-9a-f]{64}/\|)")))
      << args;
  engine.Signal(SIGINT);
  EXPECT_EQ(engine.WaitForExit(), 0) << engine.Errors().Text();
}

}  // namespace
}  // namespace e2e
