// The secret that only the user can read and the proofs of it that open every
// connection of the Windows link (trust.h says why and how).

#include <winsock2.h>

#include <bcrypt.h>
#include <shlobj.h>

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

bool Hmac(const Secret& secret, const char* label, const Nonce& nonce, Proof& out) {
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
      done = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(label)),
                            static_cast<ULONG>(std::strlen(label)), 0) >= 0 &&
             BCryptHashData(hash, const_cast<PUCHAR>(nonce.data()),
                            static_cast<ULONG>(nonce.size()), 0) >= 0 &&
             BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0) >= 0;
      BCryptDestroyHash(hash);
    }
  }
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return done;
}

namespace {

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
bool Advance(const Secret& secret, Owing& owing, bool& proven) {
  proven = false;
  while (owing.got < kOpeningSize) {
    const int got = recv(owing.socket, reinterpret_cast<char*>(owing.opening.data() + owing.got),
                         static_cast<int>(kOpeningSize - owing.got), 0);
    if (got > 0) {
      owing.got += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK)
      return GetTickCount64() - owing.since > kProofWaitMs;
    return true;  // closed or failed before its proof
  }
  Nonce nonce;
  std::memcpy(nonce.data(), owing.opening.data(), nonce.size());
  Proof expected;
  Proof answer;
  if (!Hmac(secret, kLibraryLabel, nonce, expected) ||
      !SameProof(expected.data(), owing.opening.data() + kSecretSize) ||
      !Hmac(secret, kEngineLabel, nonce, answer))
    return true;
  // A fresh connection's send buffer takes the whole answer at once.
  proven = send(owing.socket, reinterpret_cast<const char*>(answer.data()),
                static_cast<int>(answer.size()), 0) == static_cast<int>(answer.size());
  return true;
}

// Takes the engine's answer off the front of a library's connection. 1 when
// it checked out (or was checked before), else what Receive returns now.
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
  while (!awaiting.refused && awaiting.got < kProofSize) {
    const int got = recv(socket, reinterpret_cast<char*>(awaiting.got_bytes.data() + awaiting.got),
                         static_cast<int>(kProofSize - awaiting.got), 0);
    if (got > 0) {
      awaiting.got += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) return 0;
    result = WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
    break;
  }
  if (awaiting.got == kProofSize && !awaiting.refused)
    awaiting.refused = !SameProof(awaiting.got_bytes.data(), awaiting.expected.data());
  if (awaiting.refused) result = kFailed;
  std::lock_guard lock(trust.mutex);
  const auto found = trust.awaiting.find(socket);
  if (found == trust.awaiting.end()) return result;
  if (result == 1) {
    trust.awaiting.erase(found);
  } else {
    found->second = awaiting;
  }
  trust.awaiting_count = trust.awaiting.size();
  return result;
}

}  // namespace gazeengine::transport::trust
