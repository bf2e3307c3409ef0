// The secret that only the user can read and the proofs of it that open every
// connection of the Windows link (trust.h says why and how).

#include <winsock2.h>

#include <bcrypt.h>
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "gazeengine/transport.h"
#include "gazeengine/windows_sockets.h"
#include "trust.h"

namespace gazeengine::transport::trust {

std::wstring WithSeparator(std::wstring directory) {
  if (!directory.empty() && directory.back() != L'\\' && directory.back() != L'/')
    directory.push_back(L'\\');
  return directory;
}

namespace {

// Connections that owe their proof are dropped after this long (at most
// kMaxOwing are kept): a silent peer costs the engine one socket for a while,
// never a wait.
constexpr ULONGLONG kProofWaitMs = 10000;

}  // namespace

bool Random(unsigned char* bytes, std::size_t size) {
  return BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

namespace {

// HMAC-SHA256(secret, label version library-nonce engine-nonce).
bool Hmac(const Secret& secret, const char* label, const Nonce& library, const Nonce& engine,
          Proof& out) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                  BCRYPT_ALG_HANDLE_HMAC_FLAG) < 0)
    return false;
  bool done = false;
  // Windows 7 wants the hash object's memory from the caller.
  DWORD object_size = 0;
  ULONG got = 0;
  if (BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_size),
                        sizeof object_size, &got, 0) >= 0) {
    std::vector<UCHAR> object(object_size);
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptCreateHash(algorithm, &hash, object.data(), object_size,
                         const_cast<PUCHAR>(secret.data()), static_cast<ULONG>(secret.size()),
                         0) >= 0) {
      UCHAR version = kOpeningVersion;
      done = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(label)),
                            static_cast<ULONG>(std::strlen(label)), 0) >= 0 &&
             BCryptHashData(hash, &version, 1, 0) >= 0 &&
             BCryptHashData(hash, const_cast<PUCHAR>(library.data()),
                            static_cast<ULONG>(library.size()), 0) >= 0 &&
             BCryptHashData(hash, const_cast<PUCHAR>(engine.data()),
                            static_cast<ULONG>(engine.size()), 0) >= 0 &&
             BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0) >= 0;
      BCryptDestroyHash(hash);
    }
  }
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return done;
}

bool HasTag(const unsigned char* bytes) {
  return std::memcmp(bytes, kOpeningTag.data(), kOpeningTag.size()) == 0;
}

// Looks at every byte whatever the first difference, so the time taken says
// nothing about how much of a guess was right.
bool SameProof(const unsigned char* a, const unsigned char* b) {
  unsigned char difference = 0;
  for (std::size_t i = 0; i < kProofSize; ++i)
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// %LOCALAPPDATA%\gaze-engine: in the user's own profile, which other users
// cannot enter. The variable first, as the user's programs see it; the
// shell's answer when it is not set.
std::wstring SecretDirectory() {
  std::wstring base;
  const DWORD needed = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (needed > 1) {
    base.resize(needed);
    base.resize(GetEnvironmentVariableW(L"LOCALAPPDATA", base.data(), needed));
  }
  if (base.empty()) {
    wchar_t shell[MAX_PATH];
    if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, shell) != S_OK) return {};
    base = shell;
  }
  return WithSeparator(base) + L"gaze-engine";
}

}  // namespace

std::wstring SecretPath(u_short port) {
  const std::wstring directory = SecretDirectory();
  if (directory.empty()) return {};
  return directory + L"\\engine-" + std::to_wstring(port) + L".key";
}

namespace {

// A security descriptor whose only entry admits the current user, and that
// takes nothing from the directory it is created in.
class OwnerOnly {
 public:
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool have_user =
        size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size) != 0;
    CloseHandle(token);
    if (!have_user) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    valid_ = InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) &&
             AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) &&
             InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
             SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
             SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return valid_ ? &attributes_ : nullptr; }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool valid_ = false;
};

}  // namespace

// Writes a new secret for `port`. Written under another name and moved into
// place, so a library never reads half of it, and created fresh, so the file
// has our descriptor and not that of whatever was there before.
bool StoreSecret(u_short port, const Secret& secret, std::string* error) {
  const std::wstring path = SecretPath(port);
  if (path.empty()) {
    *error = "cannot find the user's local application data directory";
    return false;
  }
  OwnerOnly owner_only;
  if (owner_only.attributes() == nullptr) {
    *error = "cannot describe the current user for the engine's secret: " +
             WindowsErrorText(static_cast<int>(GetLastError()));
    return false;
  }
  if (!CreateDirectoryW(SecretDirectory().c_str(), owner_only.attributes()) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    *error = "cannot create the directory of the engine's secret: " +
             WindowsErrorText(static_cast<int>(GetLastError()));
    return false;
  }
  const std::wstring fresh = path + L".new-" + std::to_wstring(GetCurrentProcessId());
  DeleteFileW(fresh.c_str());
  const HANDLE file = CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, owner_only.attributes(),
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error =
        "cannot write the engine's secret: " + WindowsErrorText(static_cast<int>(GetLastError()));
    return false;
  }
  DWORD written = 0;
  const bool whole =
      WriteFile(file, secret.data(), static_cast<DWORD>(secret.size()), &written, nullptr) &&
      written == secret.size();
  const DWORD write_error = GetLastError();
  CloseHandle(file);
  if (!whole || !MoveFileExW(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD failure = whole ? GetLastError() : write_error;
    DeleteFileW(fresh.c_str());
    *error = "cannot write the engine's secret: " + WindowsErrorText(static_cast<int>(failure));
    return false;
  }
  return true;
}

// The secret of the engine on `port`; false when there is none (no engine of
// this user has run there) or it cannot be read.
bool LoadSecret(u_short port, Secret& secret) {
  const std::wstring path = SecretPath(port);
  if (path.empty()) return false;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  unsigned char bytes[kSecretSize + 1];
  DWORD got = 0;
  const bool read = ReadFile(file, bytes, sizeof bytes, &got, nullptr) != 0;
  CloseHandle(file);
  if (!read || got != kSecretSize) return false;
  std::memcpy(secret.data(), bytes, kSecretSize);
  return true;
}

Trust& TheTrust() {
  static Trust* const trust = new Trust;  // never destroyed: sockets may close at exit
  return *trust;
}

// Reads what has arrived of an owed proof. True when the connection is done
// with, one way or the other: `proven` says which.
bool StartOpening(const Secret& secret, Challenge& challenge, Awaiting& awaiting) {
  awaiting = Awaiting{};
  awaiting.secret = secret;
  if (!Random(awaiting.nonce.data(), awaiting.nonce.size())) return false;
  std::memcpy(challenge.data(), kOpeningTag.data(), kOpeningTag.size());
  std::memcpy(challenge.data() + kOpeningTag.size(), awaiting.nonce.data(), awaiting.nonce.size());
  return true;
}

bool Advance(const Secret& secret, Owing& owing, bool& proven) {
  proven = false;
  for (;;) {
    const std::size_t wanted = owing.answered ? kProofSize : kChallengeSize;
    while (owing.got < wanted) {
      const int got = recv(owing.socket, reinterpret_cast<char*>(owing.bytes.data() + owing.got),
                           static_cast<int>(wanted - owing.got), 0);
      if (got > 0) {
        owing.got += static_cast<std::size_t>(got);
        continue;
      }
      if (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK)
        return GetTickCount64() - owing.since > kProofWaitMs;
      return true;  // closed or failed before its proof
    }
    if (owing.answered) {
      proven = SameProof(owing.expected.data(), owing.bytes.data());
      return true;
    }
    // A library of another version, or no library at all.
    if (!HasTag(owing.bytes.data())) return true;
    Nonce library;
    std::memcpy(library.data(), owing.bytes.data() + kOpeningTag.size(), library.size());
    Nonce engine;
    Proof ours;
    if (!Random(engine.data(), engine.size()) ||
        !Hmac(secret, kEngineLabel, library, engine, ours) ||
        !Hmac(secret, kLibraryLabel, library, engine, owing.expected))
      return true;
    std::array<unsigned char, kAnswerSize> answer;
    std::memcpy(answer.data(), kOpeningTag.data(), kOpeningTag.size());
    std::memcpy(answer.data() + kOpeningTag.size(), engine.data(), engine.size());
    std::memcpy(answer.data() + kOpeningTag.size() + engine.size(), ours.data(), ours.size());
    // A fresh connection's send buffer takes the whole answer at once.
    if (send(owing.socket, reinterpret_cast<const char*>(answer.data()),
             static_cast<int>(answer.size()), 0) != static_cast<int>(answer.size()))
      return true;
    owing.answered = true;
    owing.got = 0;
  }
}

long ReceiveAnswer(SOCKET socket) {
  Trust& trust = TheTrust();
  Awaiting awaiting;
  {
    std::lock_guard lock(trust.mutex);
    const auto found = trust.awaiting.find(socket);
    if (found == trust.awaiting.end()) return 1;
    awaiting = found->second;
  }
  long result = 1;
  // The lock is not held here: a blocking socket may wait in recv.
  while (!awaiting.refused && awaiting.got < kAnswerSize) {
    const int got = recv(socket, reinterpret_cast<char*>(awaiting.answer.data() + awaiting.got),
                         static_cast<int>(kAnswerSize - awaiting.got), 0);
    if (got > 0) {
      awaiting.got += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) return 0;
    result = WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
    break;
  }
  Proof ours;
  if (awaiting.got == kAnswerSize && !awaiting.refused) {
    Nonce engine;
    std::memcpy(engine.data(), awaiting.answer.data() + kOpeningTag.size(), engine.size());
    Proof expected;
    awaiting.refused =
        !HasTag(awaiting.answer.data()) ||
        !Hmac(awaiting.secret, kEngineLabel, awaiting.nonce, engine, expected) ||
        !SameProof(expected.data(), awaiting.answer.data() + kOpeningTag.size() + engine.size()) ||
        !Hmac(awaiting.secret, kLibraryLabel, awaiting.nonce, engine, ours);
  }
  if (awaiting.refused) result = kFailed;
  std::lock_guard lock(trust.mutex);
  const auto found = trust.awaiting.find(socket);
  if (found == trust.awaiting.end()) return result;
  if (result == 1) {
    // Under the lock, so nothing held back meanwhile is left behind; a fresh
    // connection's send buffer takes the proof and the little held back at
    // once, so this send does not wait.
    std::string out(reinterpret_cast<const char*>(ours.data()), ours.size());
    out += found->second.held_back;
    if (send(socket, out.data(), static_cast<int>(out.size()), 0) != static_cast<int>(out.size())) {
      awaiting.refused = true;
      result = kFailed;
    }
  }
  if (result == 1) {
    trust.awaiting.erase(found);
  } else {
    awaiting.held_back = std::move(found->second.held_back);
    found->second = std::move(awaiting);
  }
  trust.awaiting_count = trust.awaiting.size();
  return result;
}

bool HoldBack(SOCKET socket, const void* data, std::size_t size, long& sent) {
  Trust& trust = TheTrust();
  std::lock_guard lock(trust.mutex);
  const auto found = trust.awaiting.find(socket);
  if (found == trust.awaiting.end()) return false;
  Awaiting& awaiting = found->second;
  if (awaiting.refused) {
    sent = kFailed;
  } else if (awaiting.held_back.size() >= kMaxHeldBack) {
    sent = kWouldBlock;
  } else {
    const std::size_t taken = std::min(size, kMaxHeldBack - awaiting.held_back.size());
    awaiting.held_back.append(static_cast<const char*>(data), taken);
    sent = static_cast<long>(taken);
  }
  return true;
}

}  // namespace gazeengine::transport::trust
