#pragma once
// Windows only, private to the link: the per-user secret and the proofs.
//
// Any local user can reach a loopback port, so both ends prove that they are
// the same user's before a frame passes: the engine keeps a secret of 32
// random bytes in a file of the user's profile that only the user can open
// (%LOCALAPPDATA%\gaze-engine\engine-PORT.key, new at every start), and
// each connection opens with an exchange that shows knowledge of it without
// sending it:
//   library -> engine: nonce (32 random bytes), HMAC-SHA256(secret, "gaze-engine library" nonce)
//   engine -> library: HMAC-SHA256(secret, "gaze-engine engine" nonce)
// Replaying a library's proof would need a connection of it while the secret
// is current, and for that whole time the engine holds the port exclusively.
//
// Threads: the tables in Trust are guarded by Trust::mutex, never held
// across a call that can block.

#include <winsock2.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace gazeengine::transport::trust {

constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kProofSize = 32;  // HMAC-SHA256
constexpr std::size_t kOpeningSize = kSecretSize + kProofSize;
using Secret = std::array<unsigned char, kSecretSize>;
using Nonce = std::array<unsigned char, kSecretSize>;
using Proof = std::array<unsigned char, kProofSize>;
constexpr const char* kLibraryLabel = "gaze-engine library";
constexpr const char* kEngineLabel = "gaze-engine engine";

// At most this many connections that owe their proof are kept per listener.
constexpr std::size_t kMaxOwing = 32;

// A connection the engine accepted that has not yet shown its proof.
struct Owing {
  SOCKET socket = INVALID_SOCKET;
  std::array<unsigned char, kOpeningSize> opening{};
  std::size_t got = 0;
  ULONGLONG since = 0;
};

struct ListenerState {
  u_short port = 0;
  Secret secret{};
  std::vector<Owing> owing;
  std::vector<SOCKET> proven;  // waiting to be handed out by Accept
};

// A library's connection that has not yet seen the engine's answer.
struct Awaiting {
  Proof expected{};
  Proof got_bytes{};
  std::size_t got = 0;
  bool refused = false;
};

struct Trust {
  std::mutex mutex;
  std::map<SOCKET, ListenerState> listeners;
  std::map<SOCKET, Awaiting> awaiting;
  std::atomic<std::size_t> awaiting_count{0};  // lets Receive skip the lock once proven
  std::map<u_short, Secret> stored;            // what RemoveEndpoint may delete
};

Trust& TheTrust();

// `directory` with a path separator at its end.
std::wstring WithSeparator(std::wstring directory);

bool Random(unsigned char* bytes, std::size_t size);
bool Hmac(const Secret& secret, const char* label, const Nonce& nonce, Proof& out);

// Where the secret of the engine on `port` lives; empty when the user's local
// application data directory cannot be found.
std::wstring SecretPath(u_short port);
bool StoreSecret(u_short port, const Secret& secret, std::string* error);
bool LoadSecret(u_short port, Secret& secret);

bool Advance(const Secret& secret, Owing& owing, bool& proven);
long ReceiveAnswer(SOCKET socket);

}  // namespace gazeengine::transport::trust
