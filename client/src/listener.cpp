#include "client/listener.h"

#include <array>

#include "client/protocol.h"
#include "common/console.h"

namespace {
constexpr int kHostNameBufferSize = 256;
constexpr int kListenBacklog = 1;
constexpr const char* kFallbackHostName = "localhost";
}  // namespace

platform::Socket StartServer() {
  Print(TextId::ServerStarting);
  if (platform::StartSockets(platform::kSocketsVersion11) != 0) {
    Print(TextId::NoInternet);
    return 0;
  }

  std::array<char, kHostNameBufferSize> host_name{};
  const char* name = host_name.data();
  if (platform::GetHostName(host_name.data(), kHostNameBufferSize) != 0) name = kFallbackHostName;
  Print(TextId::HostName, name);

  platform::HostEntry host;
  if (!platform::LookUpHost(name, &host)) return 0;

  platform::SocketAddress address;
  address.family = host.address_type;
  address.port_network_order = platform::HostToNetwork16(ServerPort);

  const platform::Socket listening = platform::CreateStreamSocket(platform::kAddressFamilyInet);
  if (listening == platform::kInvalidSocket) return 0;
  if (platform::Bind(listening, address) == platform::kSocketError) {
    platform::CloseSocket(listening);
    return 0;
  }

  Print(TextId::AwaitingConnection);
  (void)platform::Listen(listening, kListenBacklog);
  const platform::Socket client = platform::Accept(listening);
  // One client per run: whoever comes next finds the port closed.
  platform::CloseSocket(listening);
  if (client == platform::kInvalidSocket) {
    Print(TextId::AcceptFailed);
    return 0;
  }
  // The run waits on this client alone, so a client whose host vanished
  // without closing must end it like any other disconnection. A system that
  // refuses the probes still serves; it only loses that guard.
  (void)platform::KeepConnectionAlive(client);
  Print(TextId::ClientConnected);
  return client;
}
