// Launch at login on Windows: a string value under the per-user Run key of the registry.
#include "settings/launch_at_login.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "core/error.hpp"
#include "core/wide_text_windows.hpp"

namespace zuno::settings {
namespace {

using core::widen;
using core::narrow;

// Reads and changes the per-user Run value that starts the program at login. read_run_value sorts
// the outcome into absent, failed or stored text, and windows_startup_status turns that into the
// status object. set_startup_enabled writes or deletes the value and then reads it again, so the
// status it returns shows what the registry holds.
RunValueRead read_run_value() {
  RunValueRead read;
  HKEY key = nullptr;
  const std::wstring subkey = widen(STARTUP_RUN_KEY);
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, KEY_READ, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return read;
  if (rc != ERROR_SUCCESS) {
    read.failed = true;
    return read;
  }
  const std::wstring name = widen(STARTUP_RUN_VALUE_NAME);
  DWORD type = 0;
  DWORD bytes = 0;
  rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &bytes);
  if (rc == ERROR_FILE_NOT_FOUND) {
    RegCloseKey(key);
    return read;
  }
  // The first query gave only the size in bytes. The extra character leaves room for an odd byte
  // count: 8 bytes make a buffer of 5 characters.
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  if (rc == ERROR_SUCCESS)
    rc = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                          reinterpret_cast<BYTE*>(value.data()), &bytes);
  // Closed before the result is judged, so the failure path below cannot leak the key. A first
  // query that failed also ends up there, with its own error code.
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    read.failed = true;
    return read;
  }
  // Registry strings may be stored with or without their terminating null, so the text is cut to
  // the bytes received and trailing nulls are dropped.
  value.resize(bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  read.exists = true;
  read.value = narrow(value);
  return read;
}

}  // namespace

core::Json read_windows_startup_status(std::string_view host, int port) {
  return windows_startup_status(read_run_value(), startup_program_arguments(host, port));
}

core::Json read_startup_status(std::string_view host, int port) {
  return read_windows_startup_status(host, port);
}

core::Json set_startup_enabled(bool enabled, std::string_view host, int port) {
  HKEY key = nullptr;
  const std::wstring subkey = widen(STARTUP_RUN_KEY);
  // Opens the key or creates it when missing, asking only for the right to set values, which
  // covers deletion too.
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS)
    throw core::Error(core::ErrorKind::io, "无法打开注册表启动项（错误 " + std::to_string(rc) + "）");
  const std::wstring name = widen(STARTUP_RUN_VALUE_NAME);
  if (enabled) {
    const std::wstring line = widen(startup_command_line(startup_program_arguments(host, port)));
    // The size is in bytes and must include the terminating null.
    rc = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()),
                        static_cast<DWORD>((line.size() + 1) * sizeof(wchar_t)));
  } else {
    rc = RegDeleteValueW(key, name.c_str());
    // A value that is already gone is what disabling wants, so it counts as success.
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS)
    throw core::Error(core::ErrorKind::io, "无法写入注册表启动项（错误 " + std::to_string(rc) + "）");
  core::Json status = read_windows_startup_status(host, port);
  status["message"] = enabled ? "已启用开机启动，下次登录 Windows 后自动打开" : "已关闭开机启动";
  return status;
}

}  // namespace zuno::settings
