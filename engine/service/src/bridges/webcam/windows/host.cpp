#include "bridges/webcam/host.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <vector>

namespace gazeengine::service::webcam {

std::filesystem::path ProgramDirectory() {
  std::vector<wchar_t> self(MAX_PATH);
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (size == 0) return {};
    if (size < self.size())
      return std::filesystem::path(std::wstring(self.data(), size)).parent_path();
    self.resize(self.size() * 2);
  }
}

bool OpenInBrowser(const std::string& url, std::string& why) {
  // The URL is ASCII (http://localhost:PORT/), so widening it byte by byte is exact.
  const std::wstring wide(url.begin(), url.end());
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    why = "the desktop has no program for web addresses (ShellExecute: " +
          std::to_string(static_cast<long long>(result)) + ")";
    return false;
  }
  return true;
}

}  // namespace gazeengine::service::webcam
