// Windows: the default browser through ShellExecuteW; there are no full-disk-access settings.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "accounts/os_open.hpp"
#include "core/error.hpp"

namespace zuno::accounts {

// Converts the UTF-8 address to UTF-16 and passes it to the shell's "open" verb, throwing when the
// launch fails.
void system_open_in_browser(const std::string& url) {
  int n = MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, nullptr, 0);
  // With length -1 the count includes the terminating zero, so "abc" gives 4; a failed count
  // leaves one zero character, an empty string.
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, wide.data(), n);
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32)
    throw core::Error(core::ErrorKind::io, "ShellExecute 错误 " + std::to_string(result));
}

bool has_full_disk_access_settings() { return false; }

void open_full_disk_access_settings() {
  throw core::Error(core::ErrorKind::unavailable, "仅 macOS 需要此设置");
}

}  // namespace zuno::accounts
