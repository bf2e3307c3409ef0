/*
 * Wraps the Windows calls behind three independent helpers: finding the program's directory,
 * opening an address in the user's browser, and drawing random bytes. On failure the first returns
 * an empty path; the other two return false with a reason in `why`.
 */
#include "bridges/webcam/host.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <vector>

namespace gazeengine::service::webcam {

std::filesystem::path ProgramDirectory() {
  std::vector<wchar_t> self(MAX_PATH);
  for (;;) {
    // A path that does not fit is cut and the returned size equals the buffer's, so only a smaller
    // size proves it whole; otherwise the buffer doubles and the call is repeated.
    const DWORD size = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (size == 0) return {};
    if (size < self.size())
      return std::filesystem::path(std::wstring(self.data(), size)).parent_path();
    self.resize(self.size() * 2);
  }
}

bool OpenInBrowser(const std::string& url, std::string& why) {
  // The URL is ASCII (http://localhost:PORT/TOKEN/), so widening it byte by byte is exact.
  const std::wstring wide(url.begin(), url.end());
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecute reports success as a value above 32.
  if (result <= 32) {
    why = "the desktop has no program for web addresses (ShellExecute: " +
          std::to_string(static_cast<long long>(result)) + ")";
    return false;
  }
  return true;
}

bool RandomBytes(std::span<std::uint8_t> out, std::string& why) {
  // An NTSTATUS is negative on failure; the null algorithm handle is allowed only with this flag.
  if (BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
    why = "the system's random source (BCryptGenRandom) failed";
    return false;
  }
  return true;
}

}  // namespace gazeengine::service::webcam
