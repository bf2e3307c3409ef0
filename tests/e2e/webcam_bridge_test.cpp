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

#include "support/relay_session.h"
#include "support/sockets.h"

namespace e2e {
namespace {

using namespace testing_support;

// One browser connection to the engine's page server.
class PageClient {
 public:
  explicit PageClient(std::uint16_t port) : port_(port), socket_(ConnectLoopback(port)) {
    EXPECT_NE(socket_, kNoSocket) << LastSocketError();
  }
  ~PageClient() { CloseSocket(socket_); }
  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;

  std::string Authority() const { return "localhost:" + std::to_string(port_); }
  // The upgrade a browser on the engine's page sends.
  std::string UpgradeRequest() const {
    return "GET /gaze HTTP/1.1\r\nHost: " + Authority() + "\r\nOrigin: http://" + Authority() +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  }
  // Upgrades to the page's WebSocket; true on 101 with the right accept key
  // and the engine's hello.
  bool Upgrade() {
    SendRaw(UpgradeRequest());
    const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
    const bool upgraded = ReadUntil([&](const std::string& got) {
      return got.find(std::string("\r\n\r\n\x81\x05hello")) != std::string::npos;
    });
    return upgraded && received_.starts_with("HTTP/1.1 101 ") &&
           received_.find(accept) != std::string::npos;
  }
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
    const std::regex address(R"(webcam: open http://localhost:(\d+)/ in a browser)");
    std::smatch found;
    ASSERT_TRUE(engine_->Errors().WaitUntil([&](const std::string& log) {
      return std::regex_search(log, found, address);
    })) << EngineLog();
    const std::string log = EngineLog();
    ASSERT_TRUE(std::regex_search(log, found, address));
    port_ = static_cast<std::uint16_t>(std::stoi(found[1]));
  }
  // Says `text` and waits for what the relay's client must then receive.
  void Expect(PageClient& page, std::string_view text, std::string_view lines) {
    const std::size_t before = Received().Text().size();
    page.Say(text);
    ASSERT_TRUE(Received().WaitFor(lines, kPatience, before)) << text << "\n" << Received().Text();
  }
  std::string page_;
  std::uint16_t port_ = 0;
};

TEST_F(WebcamBridge, MessagesBecomeExactPointsAndStates) {
  ASSERT_NO_FATAL_FAILURE(StartWebcamEngine());
  ASSERT_NO_FATAL_FAILURE(StartRelayAndClient({"E+", "G+"}));
  // Before any page nobody is there.
  ASSERT_TRUE(Received().WaitFor("UN\r\n")) << Received().Text();

  auto page = std::make_unique<PageClient>(port_);
  ASSERT_TRUE(page->Upgrade()) << page->received();
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "face", "UP\r\n"));
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "gaze 0.5 0.25", "GT\r\nGP 960 270\r\n"));
  // Outside the viewport: on the screen's edge.
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "gaze 1.2 -0.3", "GP 1919 0\r\n"));
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "gaze -0.5 2", "GP 0 1079\r\n"));
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "face", "GN\r\n"));
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "noface", "UN\r\n"));
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "gaze 0.25 0.75", "UP\r\nGT\r\nGP 480 810\r\n"));
  // Words for the log, each said once however often the page repeats them.
  for (int i = 0; i < 3; ++i) {
    page->Say("validation 73.6");
    page->Say("hidden");
    page->Say("hello engine");
  }
  // A page that falls silent (a hidden tab) is nobody there after a second.
  ASSERT_TRUE(Received().WaitFor("GP 480 810\r\nGN\r\nUN\r\n")) << Received().Text();
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "gaze 0.1 0.1", "UP\r\nGT\r\nGP 192 108\r\n"));
  // The page closes: answered in kind, nobody there.
  const std::size_t before_close = Received().Text().size();
  page->SendRaw(PageClient::Frame(0x88, "\x03\xe8"));
  ASSERT_TRUE(page->ReadUntil([](const std::string& got) {
    return got.ends_with(std::string("\x88\x02\x03\xe8"));
  })) << page->received();
  ASSERT_TRUE(Received().WaitFor("GN\r\nUN\r\n", kPatience, before_close)) << Received().Text();
  // A page that comes back is served again.
  page = std::make_unique<PageClient>(port_);
  ASSERT_TRUE(page->Upgrade()) << page->received();
  ASSERT_NO_FATAL_FAILURE(Expect(*page, "gaze 1 1", "UP\r\nGT\r\nGP 1919 1079\r\n"));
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
  EXPECT_EQ(Count(log, "webcam: validation error 74 px"), 1u) << log;
  EXPECT_EQ(Count(log, "webcam: the page is hidden"), 1u) << log;
  EXPECT_EQ(Count(log, "ignored a message the engine does not know ('hello engine')"), 1u) << log;
  EXPECT_EQ(Count(log, "webcam: the page connected"), 2u) << log;
  EXPECT_EQ(Count(log, "webcam: the page is gone"), 2u) << log;
}

TEST_F(WebcamBridge, ServesOnlyTheEnginesOwnPageToItsOwnOrigin) {
  ASSERT_NO_FATAL_FAILURE(StartWebcamEngine());
  const std::string host = "localhost:" + std::to_string(port_);
  const std::string ip = "127.0.0.1:" + std::to_string(port_);
  {
    // The page, twice on one connection (keep-alive), then the estimator.
    PageClient browser(port_);
    const std::string get = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    browser.SendRaw(get + get);
    const std::string body = "<!doctype html><title>page</title>";
    ASSERT_TRUE(browser.ReadUntil([&](const std::string& got) { return Count(got, body) == 2; }))
        << browser.received();
    EXPECT_TRUE(browser.received().starts_with(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 34\r\n"
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n" +
        body))
        << browser.received();
    browser.SendRaw("GET /webgazer/webgazer.js HTTP/1.1\r\nHost: " + ip + "\r\nOrigin: http://" +
                    ip + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(browser.UntilClosed().ends_with(
        "Content-Type: text/javascript; charset=utf-8\r\nContent-Length: 17\r\n"
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
        "Connection: close\r\n\r\n// the estimator\n"))
        << browser.received();
  }

  PageClient page(port_);
  ASSERT_TRUE(page.Upgrade()) << page.received();
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const std::string origin = "Origin: http://" + host + "\r\n";
  const std::string upgrade = PageClient(port_).UpgradeRequest();
  const auto with = [&](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const Case cases[] = {
      {"a second page while the first lives", upgrade, "409 Conflict"},
      {"another host (DNS rebinding)",
       "GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) + "\r\n\r\n",
       "403 Forbidden"},
      {"another origin's page",
       "GET / HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://evil.example\r\n\r\n",
       "403 Forbidden"},
      {"an upgrade from another origin", with(upgrade, "Origin: http://", "Origin: http://x"),
       "403 Forbidden"},
      {"an upgrade without an origin", with(upgrade, origin, ""), "403 Forbidden"},
      {"a way out of the page", "GET /../secret.txt HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "404 Not Found"},
      {"a way out, encoded", "GET /%2e%2e/secret.txt HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "404 Not Found"},
      {"a way out, by the back",
       "GET /webgazer/../../secret.txt HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "404 Not Found"},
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
    EXPECT_FALSE(response.find("not for the browser") != std::string::npos);
  }
  // The page was never disturbed.
  page.Say("face");
  // The engine logs each refusal before it answers, but its log reaches the
  // test through a pipe that may lag behind the answers: the last case's
  // line means every earlier one is in.
  ASSERT_TRUE(engine_->Errors().WaitFor("400 Bad Request")) << EngineLog();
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
  EXPECT_EQ(log.find("xxxxxxxx"), std::string::npos) << "echoes the client's bytes";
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
  PageClient page(port_);
  ASSERT_TRUE(page.Upgrade()) << page.received();

  // A browser asks for the model twice on one connection and reads nothing
  // yet: the engine's sends to it stall, while the page is heard at once.
  PageClient browser(port_);
  const std::string get =
      "GET /webgazer/model.data HTTP/1.1\r\nHost: " + browser.Authority() + "\r\n\r\n";
  browser.SendRaw(get + get);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_NO_FATAL_FAILURE(Expect(page, "gaze 0.5 0.5", "UP\r\nGT\r\nGP 960 540\r\n"));
  // Then both come whole, each with its length, on the same connection.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 4194304\r\n"
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n";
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageClient page(port_);
    ASSERT_TRUE(page.Upgrade()) << page.received();
    // A ping is answered first.
    page.SendRaw(PageClient::Frame(0x89, "p1"));
    ASSERT_TRUE(page.ReadUntil(
        [](const std::string& got) { return got.ends_with(std::string("\x8a\x02p1")); }));
    page.SendRaw(c.frame);
    EXPECT_TRUE(page.UntilClosed().ends_with(c.close)) << page.received();
  }
  // The slot is free again after each.
  PageClient page(port_);
  EXPECT_TRUE(page.Upgrade()) << page.received();
}

TEST_F(WebcamBridge, AFloodIsReadInFullAndItsNewestPointPassedOn) {
  ASSERT_NO_FATAL_FAILURE(StartWebcamEngine());
  ASSERT_NO_FATAL_FAILURE(StartRelayAndClient({"E+", "G+"}));
  PageClient page(port_);
  ASSERT_TRUE(page.Upgrade()) << page.received();
  ASSERT_NO_FATAL_FAILURE(Expect(page, "gaze 0 0", "UP\r\nGT\r\nGP 0 0\r\n"));
  // 20000 messages in one burst, far faster than one per 10 ms, then a
  // point of its own: that last one must come, and most must not.
  constexpr int kFlood = 20000;
  std::string burst;
  for (int i = 0; i < kFlood; ++i)
    burst += PageClient::Frame(0x81, i % 2 ? "gaze 0.5 0.5" : "gaze 0.25 0.25");
  burst += PageClient::Frame(0x81, "gaze 0.75 0.75");
  page.SendRaw(burst);
  ASSERT_TRUE(Received().WaitFor("GP 1440 810\r\n")) << Received().Text();
  ASSERT_TRUE(engine_->Errors().WaitFor("dropped since the last report")) << EngineLog();
  EXPECT_LT(Count(Received().Text(), "GP "), static_cast<std::size_t>(kFlood / 2));
  // And the page is still heard.
  ASSERT_NO_FATAL_FAILURE(Expect(page, "face", "GN\r\n"));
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
  EXPECT_TRUE(std::regex_match(args, std::regex(R"(1\|http://localhost:\d+/\|)"))) << args;
  engine.Signal(SIGINT);
  EXPECT_EQ(engine.WaitForExit(), 0) << engine.Errors().Text();
}

}  // namespace
}  // namespace e2e
