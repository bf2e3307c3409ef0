#pragma once
// Windows only, private to the link: the per-user secret and the proofs.
//
// Any local user can reach a loopback port, so both ends prove that they are
// the same user's before a frame passes: the engine keeps a secret of 32
// random bytes in a file of the user's profile that only the user can open
// (%LOCALAPPDATA%\gaze-engine\engine-PORT.key, new at every start), and
// each connection opens with an exchange that shows knowledge of it without
// sending it. Both sides draw a fresh nonce for every connection and both
// proofs cover both nonces, so an opening recorded once proves nothing on
// another connection:
//   library -> engine: tag, library nonce (32 random bytes)
//   engine -> library: tag, engine nonce (32 random bytes),
//                      HMAC-SHA256(secret, "gaze-engine engine" version library-nonce engine-nonce)
//   library -> engine: HMAC-SHA256(secret, "gaze-engine library" version library-nonce
//   engine-nonce)
// The labels tell the directions apart, so neither side's proof can be sent
// back to it as the other's. The tag carries the opening's version: an
// engine or library of another version sees a wrong tag (or too few bytes)
// and drops the connection before any frame.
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
constexpr std::size_t kNonceSize = 32;
constexpr std::size_t kProofSize = 32;  // HMAC-SHA256
using Secret = std::array<unsigned char, kSecretSize>;
using Nonce = std::array<unsigned char, kNonceSize>;
using Proof = std::array<unsigned char, kProofSize>;
constexpr const char* kLibraryLabel = "gaze-engine library";
constexpr const char* kEngineLabel = "gaze-engine engine";

// "gzo" and the opening's version, which both proofs cover as well.
constexpr unsigned char kOpeningVersion = 2;
constexpr std::array<unsigned char, 4> kOpeningTag = {'g', 'z', 'o', kOpeningVersion};
constexpr std::size_t kChallengeSize = kOpeningTag.size() + kNonceSize;
constexpr std::size_t kAnswerSize = kOpeningTag.size() + kNonceSize + kProofSize;
using Challenge = std::array<unsigned char, kChallengeSize>;

// At most this many connections that owe their proof are kept per listener.
constexpr std::size_t kMaxOwing = 32;

// A connection the engine accepted that has not yet shown its proof: first
// its challenge is awaited, then, once the engine has answered it, its proof.
struct Owing {
  SOCKET socket = INVALID_SOCKET;
  std::array<unsigned char, kChallengeSize> bytes{};  // the part awaited now
  std::size_t got = 0;
  bool answered = false;
  Proof expected{};  // the library's proof, once answered
  ULONGLONG since = 0;
};

struct ListenerState {
  u_short port = 0;
  Secret secret{};
  std::vector<Owing> owing;
  std::vector<SOCKET> proven;  // waiting to be handed out by Accept
};

// A library's connection that has not yet seen the engine's answer. What the
// caller sends meanwhile is held back: it must follow the library's proof.
struct Awaiting {
  Secret secret{};
  Nonce nonce{};
  std::array<unsigned char, kAnswerSize> answer{};
  std::size_t got = 0;
  bool refused = false;
  std::string held_back;
};

// How much a caller may send before the engine has answered; beyond it Send
// would block.
constexpr std::size_t kMaxHeldBack = 4096;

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

// A library's opening for a new connection: the challenge to send at once,
// and what its first Receive needs to check the engine's answer.
bool StartOpening(const Secret& secret, Challenge& challenge, Awaiting& awaiting);

// Where the secret of the engine on `port` lives; empty when the user's local
// application data directory cannot be found.
std::wstring SecretPath(u_short port);
bool StoreSecret(u_short port, const Secret& secret, std::string* error);
bool LoadSecret(u_short port, Secret& secret);

// Takes an accepted connection's opening as far as what has arrived allows.
// True when the connection is done with, one way or the other: `proven`
// says which.
bool Advance(const Secret& secret, Owing& owing, bool& proven);

// Takes the engine's answer off the front of a library's connection and
// sends the library's proof, then what was held back. 1 when it checked out
// (or was checked before), else what Receive returns now.
long ReceiveAnswer(SOCKET socket);

// Whether `socket` still awaits the engine's answer; if so, `data` is held
// back for after the library's proof and `sent` says what Send returns.
bool HoldBack(SOCKET socket, const void* data, std::size_t size, long& sent);

}  // namespace gazeengine::transport::trust
