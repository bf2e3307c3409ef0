// The listener and the command reader in-process, against a real TCP client
// on 127.0.0.1:3491, with the console captured through the real output path.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "client/command_reader.h"
#include "client/listener.h"
#include "client/protocol.h"
#include "common/state.h"
#include "support/console_capture.h"
#include "support/patience.h"
#include "support/sockets.h"

namespace {

using namespace std::string_literals;
using std::chrono::seconds;
using testing_support::ConsoleText;
using testing_support::kNoSocket;
using testing_support::SocketHandle;

// Long enough for any loaded machine; only a hang ever reaches it.
using testing_support::kPatience;

void ResetSharedState() {
  ReportSwitches.GazeTrackingSwitch = false;
  ReportSwitches.GazePointSwitch = false;
  ReportSwitches.PresenceSwitch = false;
  ServingClient = false;
  ClientSocket = 0;
}

// One connection attempt; the connected socket, or kNoSocket with `*refused`
// telling whether the port refused it.
SocketHandle TryConnect(bool* refused = nullptr) {
  return testing_support::ConnectLoopback(ServerPort, refused);
}

std::string HostNameLine() {
  const std::string name = testing_support::LocalHostName();
  return "Meu endereco: "s + (name.empty() ? "localhost" : name) + "\n";
}

std::string ListenerTranscript() {
  return "Inicializando o servidor\n" + HostNameLine() +
         "Aguardando conexao...\nCliente conectado!\n";
}

// The relay's client side on its own thread, as the driver runs it, and one
// test client. Tears down even after a failed assertion: hanging up ends the
// service, and a listener still waiting gets a client that hangs up at once.
class RelayLink : public ::testing::Test {
 protected:
  void SetUp() override { ResetSharedState(); }

  void TearDown() override {
    if (relay_.valid() && relay_.wait_for(seconds(0)) != std::future_status::ready) {
      if (!connected_) client_ = ConnectWithRetry();
      HangUp();
      relay_.wait();
    }
    // The relay's side closes first, as the driver does after the service.
    CloseServedSocket();
    HangUp();
    StopCapture();
    ResetSharedState();
  }

  static void CloseServedSocket() { (void)CloseClientSocket(); }

  // gtest reports failures on standard output too: capture only while the
  // relay runs, and assert after StopCapture where possible.
  void BeginCapture() {
    if (!console_) console_.emplace();
  }

  void StartRelay() {
    BeginCapture();
    relay_ = std::async(std::launch::async, [] {
      const platform::Socket client = StartServer();
      ClientSocket = client;
      if (client != 0) IdleLoop();
    });
  }

  // The listener may not be listening yet: retry while the port refuses.
  static SocketHandle ConnectWithRetry() {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      bool refused = false;
      const SocketHandle client = TryConnect(&refused);
      if (client != kNoSocket || !refused || std::chrono::steady_clock::now() > give_up)
        return client;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void Connect() {
    client_ = ConnectWithRetry();
    connected_ = client_ != kNoSocket;
    ASSERT_NE(client_, kNoSocket) << "cannot connect to the relay: "
                                  << testing_support::LastSocketError();
  }

  void SendBytes(const std::string& bytes) {
    ASSERT_TRUE(testing_support::SendAll(client_, bytes));
  }

  void HangUp() {
    testing_support::CloseSocket(client_);
    client_ = kNoSocket;
  }

  // Waits for the service to end; false when it does not.
  bool RelayFinished() {
    return relay_.valid() && relay_.wait_for(kPatience) == std::future_status::ready;
  }

  // Waits until the console shows `text`; everything captured so far.
  bool ConsoleShows(const std::string& text) {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (seen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      seen_ += console_->Take();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Ends the capture (so that failures print again) and gives its text.
  std::string StopCapture() {
    if (console_) {
      seen_ += console_->Take();
      console_.reset();
    }
    return seen_;
  }

  // What the client sent that the relay left unread on its socket.
  static std::string UnreadOnServedSocket() {
    std::string unread;
    char buffer[256];
    for (;;) {
      const long n = testing_support::ReceiveReady(ClientSocket.load(), buffer, sizeof buffer);
      if (n <= 0) return unread;
      unread.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::optional<testing_support::ConsoleCapture> console_;
  std::string seen_;
  std::future<void> relay_;
  SocketHandle client_ = kNoSocket;
  bool connected_ = false;  // the listener has had its client
};

struct Session {
  const char* name;
  std::vector<std::string> packets;
  bool hang_up;         // after the packets; else the packets end the service
  std::string console;  // after the listener's lines and "IdleLoop()\n"
  bool gaze_tracking, gaze_point, presence;
  std::string unread = {};
};

// Names the session in test output instead of dumping its bytes.
void PrintTo(const Session& session, std::ostream* out) { *out << session.name; }

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// The relay's own word in its console encoding; what the client sent is
// echoed as it came.
const std::string kInvalid = ConsoleText("INV\xC3\x81LIDO", "INV\xC1LIDO");

const Session kSessions[] = {
    {"the console table",
     {"G+\r\nG\r\nG+x\r\nZ1\r\n\r\nX\r\n"},
     false,
     "Comando: 'G+'\nComando: 'G' - INCOMPLETO!\nComando: 'G+x'\n"
     "Comando: 'Z1' - " +
         kInvalid + "\nComando vazio.\nComando: 'X'\n",
     false,
     true,
     false},
    {"each letter sets its own switch",
     {"E+\r\nP+\r\nG+\r\nG-\r\nX\r\n"},
     false,
     "Comando: 'E+'\nComando: 'P+'\nComando: 'G+'\nComando: 'G-'\nComando: 'X'\n",
     true,
     false,
     true},
    {"a line split over three packets",
     {"G", "+\r", "\n", "X\r\n"},
     false,
     "Comando: 'G+'\nComando: 'X'\n",
     false,
     true,
     false},
    {"only CR LF ends a line",
     {"E+\rX\r\n", "G+\n\r\n", "X\r\n"},
     false,
     "Comando: 'E+\\x0DX'\nComando: 'G+\\x0A'\nComando: 'X'\n",
     false,
     false,
     false},
    {"an empty line prints only its own text",
     {"\r\n", "X\r\n"},
     false,
     "Comando vazio.\nComando: 'X'\n",
     false,
     false,
     false},
    {"X ends the service before the next line is read",
     {"X\r\nG+\r\n"},
     false,
     "Comando: 'X'\n",
     false,
     false,
     false,
     "G+\r\n"},
    {"hanging up mid-line never carries the line out",
     {"G+"},
     true,
     "Cliente desconectado!\n",
     false,
     false,
     false},
    {"hanging up after a CR never carries the line out",
     {"E+\r"},
     true,
     "Cliente desconectado!\n",
     false,
     false,
     false},
    {"H without a terminal is echoed and validated",
     {"H+\r\nH-\r\nH\r\nH+-\r\n", "X\r\n"},
     false,
     "Comando: 'H+'\nComando: 'H-'\nComando: 'H' - INCOMPLETO!\nComando: 'H+-'\nComando: 'X'\n",
     false,
     false,
     false},
    {"NUL is an ordinary byte",
     {"E+\r\n", "E\0\r\n"s, "\0G+\r\n"s, "P+\r\nP\0+\r\n"s, "X\r\n"},
     false,
     "Comando: 'E+'\nComando: 'E\\x00'\nComando: '\\x00G+' - " + kInvalid +
         "\n"
         "Comando: 'P+'\nComando: 'P\\x00+'\nComando: 'X'\n",
     false,
     false,
     true},
    {"control bytes are shown, not sent to the terminal",
     {"\x1b]0;owned\x07\r\n", "\x7f\xC3\xA9\r\n", "X\r\n"},
     false,
     "Comando: '\\x1B]0;owned\\x07' - " + kInvalid + "\nComando: '\\x7F\xC3\xA9' - " + kInvalid +
         "\n"
         "Comando: 'X'\n",
     false,
     false,
     false},
    {"an overlong E line is ignored and the next line works",
     {"E+" + Repeat('+', 5000) + "\r\n", "G+\r\n", "X\r\n"},
     false,
     "Comando: 'E+" + Repeat('+', kMaxCommandLength - 2) + "'\nComando: 'G+'\nComando: 'X'\n",
     false,
     true,
     false},
    {"an overlong X line ends the service",
     {"X" + Repeat('a', 5000) + "\r\nG+\r\n"},
     false,
     "Comando: 'X" + Repeat('a', kMaxCommandLength - 1) + "'\n",
     false,
     false,
     false,
     "G+\r\n"},
    {"an overlong line of another letter is invalid",
     {"Z" + Repeat('1', 2000) + "\r\n", "X\r\n"},
     false,
     "Comando: 'Z" + Repeat('1', kMaxCommandLength - 1) + "' - " + kInvalid + "\nComando: 'X'\n",
     false,
     false,
     false},
    {"lines at the edge of the capacity",
     {"P" + Repeat('x', kMaxCommandLength - 1) + "\r\n",  // fits with its CR LF
      "G" + Repeat('-', kMaxCommandLength) + "\r\n",      // its LF falls past the capacity
      "E" + Repeat('-', kMaxCommandLength + 1) + "\r\n",  // its CR too
      "P+\r\n", "X\r\n"},
     false,
     "Comando: 'P" + Repeat('x', kMaxCommandLength - 1) + "'\n" + "Comando: 'G" +
         Repeat('-', kMaxCommandLength - 1) + "'\n" + "Comando: 'E" +
         Repeat('-', kMaxCommandLength - 1) + "'\n" + "Comando: 'P+'\nComando: 'X'\n",
     false,
     false,
     true},
};

class RelaySession : public RelayLink, public ::testing::WithParamInterface<Session> {};

TEST_P(RelaySession, ConsoleAndSwitchesAsTheClientSteers) {
  const Session& session = GetParam();
  StartRelay();
  ASSERT_NO_FATAL_FAILURE(Connect());
  for (const std::string& packet : session.packets) ASSERT_NO_FATAL_FAILURE(SendBytes(packet));
  if (session.hang_up) HangUp();
  const bool finished = RelayFinished();
  const std::string console = StopCapture();
  ASSERT_TRUE(finished) << console;

  EXPECT_EQ(console, ListenerTranscript() + "IdleLoop()\n" + session.console);
  EXPECT_EQ(ReportSwitches.GazeTrackingSwitch, session.gaze_tracking);
  EXPECT_EQ(ReportSwitches.GazePointSwitch, session.gaze_point);
  EXPECT_EQ(ReportSwitches.PresenceSwitch, session.presence);
  EXPECT_FALSE(ServingClient);
  if (!session.hang_up) {
    EXPECT_EQ(UnreadOnServedSocket(), session.unread);
  }
}

INSTANTIATE_TEST_SUITE_P(Sessions, RelaySession, ::testing::ValuesIn(kSessions),
                         [](const ::testing::TestParamInfo<Session>& param_info) {
                           std::string name;
                           for (const char c : std::string(param_info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(c)) != 0) name += c;
                           }
                           return name;
                         });

TEST_F(RelayLink, RefusesASecondClientOnceTheFirstIsAccepted) {
  StartRelay();
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(ConsoleShows("IdleLoop()\n"));

  bool refused = false;
  const SocketHandle second = TryConnect(&refused);
  testing_support::CloseSocket(second);
  ASSERT_NO_FATAL_FAILURE(SendBytes("X\r\n"));
  const bool finished = RelayFinished();
  const std::string console = StopCapture();

  EXPECT_EQ(second, kNoSocket);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(finished);
  EXPECT_EQ(console, ListenerTranscript() + "IdleLoop()\nComando: 'X'\n");
}

// Closing first leaves the relay's end of the connection in TIME_WAIT on the
// port; the next run must still be able to listen there.
TEST_F(RelayLink, ListensAgainRightAfterClosingTheConnection) {
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    StartRelay();
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(SendBytes("X\r\n"));
    ASSERT_TRUE(RelayFinished());
    ASSERT_NE(ClientSocket.load(), 0);
    CloseServedSocket();
    char byte = '\0';
    EXPECT_EQ(testing_support::ReceiveSome(client_, &byte, 1), 0)
        << "the client sees the relay hang up";
    HangUp();
    connected_ = false;
  }
}

TEST_F(RelayLink, FailsQuietlyWhenThePortIsTaken) {
  // An earlier test's connection may linger on the port; a listener with
  // SO_REUSEADDR still takes it from every other socket.
  const SocketHandle holder = testing_support::ListenOnAllInterfaces(ServerPort);
  ASSERT_NE(holder, kNoSocket) << testing_support::LastSocketError();

  BeginCapture();
  const platform::Socket result = StartServer();
  const std::string console = StopCapture();
  testing_support::CloseSocket(holder);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(console, "Inicializando o servidor\n" + HostNameLine());
}

TEST_F(RelayLink, AFailingWaitEndsTheServiceSilently) {
  ClientSocket = platform::kInvalidSocket;
  BeginCapture();
  IdleLoop();
  const std::string console = StopCapture();
  ClientSocket = 0;

  EXPECT_EQ(console, "IdleLoop()\n");
  EXPECT_TRUE(ServingClient) << "a failing wait leaves ServingClient as it was";
}

}  // namespace
