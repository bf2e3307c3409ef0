// What every backend of the engine's link (gazeengine/transport.h) must do
// alike: non-blocking connections that carry bytes and report a hang-up, a
// poll that ignores unused slots, one engine per endpoint, a wake pair. The
// same cases run against the POSIX and the Windows file; what only one
// system can show is in posix_test.cpp or windows_test.cpp.

#include <gtest/gtest.h>

#include <string>

#include "gazeengine/transport.h"
#include "support/fake_engine.h"
#include "support/temp_directory.h"

namespace transport = gazeengine::transport;

namespace {

// A fresh endpoint that nothing answers on until Listen, and the handles a
// test opens on it, all closed on the way out.
struct Endpoint {
  testing_support::TempDirectory directory{"gztransport"};
  std::string address = testing_support::UnusedEndpoint(directory.path());
  transport::Handle listener = transport::kInvalidHandle;
  transport::Handle client = transport::kInvalidHandle;
  transport::Handle server = transport::kInvalidHandle;

  ~Endpoint() {
    for (const transport::Handle handle : {client, server, listener}) transport::Close(handle);
    if (listener != transport::kInvalidHandle) transport::RemoveEndpoint(address);
  }

  bool Listen() {
    std::string error;
    listener = transport::Listen(address, &error);
    EXPECT_NE(listener, transport::kInvalidHandle) << error;
    return listener != transport::kInvalidHandle;
  }
  // Connects a client and accepts it as `server`, turning both ends until
  // the listener hands it out: an opening that takes a round trip (Windows)
  // moves on in the client's Receive, which takes no byte here since the
  // server has sent none.
  bool Connect() {
    client = transport::Connect(address, 5000);
    if (client == transport::kInvalidHandle) return false;
    for (int turn = 0; turn < 10 && server == transport::kInvalidHandle; ++turn) {
      transport::PollEntry ready[] = {{listener, transport::kReadable, 0},
                                      {client, transport::kReadable, 0}};
      if (transport::Poll(ready, 2, 5000) < 1) return false;
      char byte = 0;
      (void)transport::Receive(client, &byte, 1);
      server = transport::Accept(listener);
    }
    return server != transport::kInvalidHandle;
  }
};

TEST(TransportConnection, CarriesBytesAndReportsHangUp) {
  Endpoint endpoint;
  EXPECT_EQ(transport::Connect(endpoint.address, 100), transport::kInvalidHandle);  // nothing there
  ASSERT_TRUE(endpoint.Listen());
  EXPECT_EQ(transport::Accept(endpoint.listener), transport::kInvalidHandle);  // none waiting
  ASSERT_TRUE(endpoint.Connect());

  char buffer[8];
  EXPECT_EQ(transport::Receive(endpoint.server, buffer, sizeof buffer), transport::kWouldBlock);
  ASSERT_EQ(transport::Send(endpoint.client, "ping", 4), 4);
  transport::PollEntry entries[] = {{transport::kInvalidHandle, transport::kReadable, 0},
                                    {endpoint.server, transport::kReadable, 0}};
  ASSERT_EQ(transport::Poll(entries, 2, 5000), 1);
  EXPECT_EQ(entries[0].returned, 0);  // an unused slot is ignored, as poll() does
  EXPECT_EQ(entries[1].returned & transport::kReadable, transport::kReadable);
  ASSERT_EQ(transport::Receive(endpoint.server, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");

  transport::Close(endpoint.client);
  endpoint.client = transport::kInvalidHandle;
  transport::PollEntry hung_up{endpoint.server, transport::kReadable, 0};
  ASSERT_EQ(transport::Poll(&hung_up, 1, 5000), 1);
  EXPECT_NE(hung_up.returned, 0);
  EXPECT_EQ(transport::Receive(endpoint.server, buffer, sizeof buffer), 0);
  // Writing to a vanished peer fails (on POSIX without raising SIGPIPE).
  long sent = 0;
  for (int i = 0; i < 100 && sent >= 0; ++i) sent = transport::Send(endpoint.server, "x", 1);
  EXPECT_EQ(sent, transport::kFailed);
}

TEST(TransportConnection, APeerThatStopsReadingMakesSendWouldBlockNotHang) {
  Endpoint endpoint;
  ASSERT_TRUE(endpoint.Listen());
  ASSERT_TRUE(endpoint.Connect());
  const std::string block(65536, 'x');
  long sent = 0;
  for (int i = 0; i < 10000 && sent >= 0; ++i) {
    sent = transport::Send(endpoint.client, block.data(), block.size());
  }
  EXPECT_EQ(sent, transport::kWouldBlock);
}

TEST(TransportListen, ASecondEngineOnTheEndpointIsRefused) {
  Endpoint endpoint;
  ASSERT_TRUE(endpoint.Listen());
  std::string error;
  EXPECT_EQ(transport::Listen(endpoint.address, &error), transport::kInvalidHandle);
  EXPECT_NE(error.find("already answers"), std::string::npos) << error;
  // The first one still takes connections.
  EXPECT_TRUE(endpoint.Connect());
}

TEST(TransportWakePair, WakesAPoll) {
  transport::Handle pair[2];
  ASSERT_TRUE(transport::CreateWakePair(pair));
  transport::PollEntry entry{pair[0], transport::kReadable, 0};
  EXPECT_EQ(transport::Poll(&entry, 1, 0), 0);
  ASSERT_EQ(transport::Send(pair[1], "w", 1), 1);
  EXPECT_EQ(transport::Poll(&entry, 1, 5000), 1);
  char byte = '\0';
  EXPECT_EQ(transport::Receive(pair[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'w');
  transport::Close(pair[0]);
  transport::Close(pair[1]);
}

}  // namespace
