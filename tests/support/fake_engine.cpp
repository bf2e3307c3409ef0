#include "support/fake_engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#endif

#include <cstddef>
#include <cstdlib>

namespace testing_support {
namespace transport = gazeengine::transport;
namespace wire = gazeengine::wire;

namespace {

int MsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `wanted` on one handle; true when it (or a hang-up) arrived.
bool WaitFor(transport::Handle handle, short wanted,
             std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    transport::PollEntry entry{handle, wanted, 0};
    const int ready = transport::Poll(&entry, 1, MsUntil(deadline));
    if (ready > 0) return true;
    if (ready < 0 || MsUntil(deadline) == 0) return false;
  }
}

}  // namespace

std::string UnusedEndpoint(const std::string& directory) {
#ifdef _WIN32
  // The system picks a free port; it stays free until someone binds it.
  (void)directory;
  WSADATA description;
  if (WSAStartup(MAKEWORD(2, 2), &description) != 0) return "127.0.0.1:1";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  const SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const bool named =
      probe != INVALID_SOCKET &&
      bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (probe != INVALID_SOCKET) closesocket(probe);
  WSACleanup();
  if (!named) return "127.0.0.1:1";
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
#else
  return directory + "/engine.sock";
#endif
}

FakeEngine::FakeEngine() {
  if (directory_.path().empty()) return;
  endpoint_ = UnusedEndpoint(directory_.path());
  Listen();
}

FakeEngine::~FakeEngine() {
  DropClient();
  StopListening();
}

bool FakeEngine::Listen() {
  if (listener_ != transport::kInvalidHandle) return true;
  std::string error;
  listener_ = transport::Listen(endpoint_, &error);
  if (listener_ == transport::kInvalidHandle) {
    ADD_FAILURE() << "FakeEngine: cannot listen: " << error;
    return false;
  }
  return true;
}

void FakeEngine::StopListening() {
  if (listener_ == transport::kInvalidHandle) return;
  transport::Close(listener_);
  listener_ = transport::kInvalidHandle;
  transport::RemoveEndpoint(endpoint_);
}

bool FakeEngine::WaitForClient(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A connection that hangs up before its Hello is a probe (the library's
  // availability check does that); keep waiting for the real client.
  while (AcceptWithoutHello(std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now()))) {
    if (!Send(wire::Hello{wire::kWireVersion, "fake engine"})) continue;
    auto first = Receive(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!first) {
      if (connected()) break;  // timed out waiting for the Hello
      continue;
    }
    const auto* hello = std::get_if<wire::Hello>(&*first);
    if (hello == nullptr || hello->version != wire::kWireVersion) break;
    client_hello_ = *hello;
    return true;
  }
  DropClient();
  return false;
}

bool FakeEngine::AcceptWithoutHello(std::chrono::milliseconds timeout) {
  DropClient();
  if (listener_ == transport::kInvalidHandle) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (client_ == transport::kInvalidHandle) {
    if (!WaitFor(listener_, transport::kReadable, deadline)) return false;
    client_ = transport::Accept(listener_);
  }
  return true;
}

bool FakeEngine::Send(const wire::Message& message) {
  std::string frame;
  if (!wire::Encode(message, frame)) {
    ADD_FAILURE() << "FakeEngine: message breaks a wire limit";
    return false;
  }
  return SendBytes(frame);
}

bool FakeEngine::SendRaw(std::string_view bytes) { return SendBytes(bytes); }

bool FakeEngine::SendBytes(std::string_view bytes) {
  if (client_ == transport::kInvalidHandle) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!bytes.empty()) {
    const long sent = transport::Send(client_, bytes.data(), bytes.size());
    if (sent == transport::kFailed) return false;
    if (sent == transport::kWouldBlock) {
      if (!WaitFor(client_, transport::kWritable, deadline)) return false;
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<wire::Message> FakeEngine::Receive(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    wire::Message message;
    const auto result = wire::Decode(
        std::span(reinterpret_cast<const std::byte*>(inbox_.data()), inbox_.size()), message);
    if (result.status == wire::DecodeStatus::Ok) {
      inbox_.erase(0, result.consumed);
      return message;
    }
    if (result.status != wire::DecodeStatus::NeedMore) {
      ADD_FAILURE() << "FakeEngine: the library sent a bad frame: "
                    << wire::DecodeStatusName(result.status);
      DropClient();
      return std::nullopt;
    }
    if (client_ == transport::kInvalidHandle) return std::nullopt;
    if (!WaitFor(client_, transport::kReadable, deadline)) return std::nullopt;
    char buffer[4096];
    const long got = transport::Receive(client_, buffer, sizeof buffer);
    if (got == 0 || got == transport::kFailed) {
      DropClient();
      return std::nullopt;
    }
    if (got > 0) inbox_.append(buffer, static_cast<std::size_t>(got));
  }
}

bool FakeEngine::WaitForHangUp(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (client_ != transport::kInvalidHandle) {
    if (!WaitFor(client_, transport::kReadable, deadline)) return false;
    char buffer[4096];
    const long got = transport::Receive(client_, buffer, sizeof buffer);
    if (got == 0 || got == transport::kFailed) DropClient();
  }
  return true;
}

void FakeEngine::DropClient() {
  if (client_ != transport::kInvalidHandle) transport::Close(client_);
  client_ = transport::kInvalidHandle;
  inbox_.clear();
}

namespace {

void SetVariable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // _putenv_s updates the runtime's copy and the process environment alike.
  (void)_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value)
    setenv(name.c_str(), value->c_str(), 1);
  else
    unsetenv(name.c_str());
#endif
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  SetVariable(name_, value);
}

ScopedEnvironment::~ScopedEnvironment() { SetVariable(name_, old_); }

}  // namespace testing_support
