#pragma once
// A fake gaze-engine for tests: it listens on a fresh endpoint (in its own
// temporary directory on POSIX, on a free loopback port on Windows) and plays the engine's side of
// the wire frame by frame, so a test can drive the real client library with crafted frames.
//
// Threads: one test thread drives it; nothing runs in the background. The
// library under test talks to it over the real transport.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "gazeengine/transport.h"
#include "gazeengine/wire.h"
#include "support/temp_directory.h"

namespace testing_support {

class FakeEngine {
 public:
  FakeEngine();   // listens on a fresh endpoint
  ~FakeEngine();  // tears down even after failed assertions
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  const std::string& endpoint() const { return endpoint_; }

  // Accepts a client (dropping any current one) and exchanges Hello. False on
  // time-out or when the client's first frame is no Hello of our version.
  // Connections that close before saying Hello (availability probes) are
  // skipped.
  bool WaitForClient(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Accepts a client (dropping any current one) and exchanges nothing, for
  // tests that play the handshake themselves.
  bool AcceptWithoutHello(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool connected() const { return client_ != gazeengine::transport::kInvalidHandle; }

  // One frame to the connected client; false when the client is gone. Adds a
  // GoogleTest failure when the message cannot be encoded or no client was
  // ever accepted.
  bool Send(const gazeengine::wire::Message& message);
  bool SendRaw(std::string_view bytes);

  // Next frame from the library, or nullopt after time-out or hang-up (a
  // hang-up or an undecodable frame also drops the client).
  std::optional<gazeengine::wire::Message> Receive(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Receives until a frame of type T arrives (others are skipped), or nullopt.
  // Skipped frames are lost to later calls.
  template <class T>
  std::optional<T> ReceiveOf(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return std::nullopt;
      auto message = Receive(left);
      if (!message) return std::nullopt;
      if (auto* wanted = std::get_if<T>(&*message)) return std::move(*wanted);
    }
  }

  // Waits until the client hangs up (true) or the time-out passes (false).
  bool WaitForHangUp(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  void DropClient();  // closes the current connection

  // Stops listening and removes the socket file (if any): the endpoint then
  // answers nothing. Listen() starts again on the same endpoint.
  void StopListening();
  bool Listen();

  // The Hello the client sent on the last WaitForClient.
  const gazeengine::wire::Hello& client_hello() const { return client_hello_; }

 private:
  bool SendBytes(std::string_view bytes);

  TempDirectory directory_{"gzfake"};
  std::string endpoint_;
  gazeengine::transport::Handle listener_ = gazeengine::transport::kInvalidHandle;
  gazeengine::transport::Handle client_ = gazeengine::transport::kInvalidHandle;
  std::string inbox_;  // received bytes not yet decoded
  gazeengine::wire::Hello client_hello_;
};

// An endpoint that no engine answers on: a socket path in `directory` on
// POSIX, a loopback port that nothing listens on right now on Windows.
std::string UnusedEndpoint(const std::string& directory);

// Sets an environment variable for its lifetime (restores the old value; an
// empty value on Windows removes the variable, as the system has no empty ones).
// Not thread-safe: use it on the test thread before starting the library.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testing_support
