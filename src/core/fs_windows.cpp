// File calls of Windows, with wide paths.
#include <windows.h>

#include <io.h>

#include <cerrno>
#include <string>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/wide_text_windows.hpp"

namespace zuno::core {
namespace {

// The product keeps paths as UTF-8 text. libstdc++ of MinGW makes a path of a narrow string one
// byte per character, so a UTF-8 name arrives here as its bytes widened one by one: such a name
// (every character below 256, together valid UTF-8 with at least one multi-byte sequence) is read
// back as the UTF-8 it was. Real names of that shape ("Ã©" for "é") do not occur in practice.
std::wstring native(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  bool high = false;
  for (wchar_t c : wide) {
    if (c > 0xff) return wide;
    if (c >= 0x80) high = true;
  }
  if (!high) return wide;
  std::string bytes(wide.begin(), wide.end());
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                                         static_cast<int>(bytes.size()), nullptr, 0);
  if (size <= 0) return wide;
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                        out.data(), size);
  return out;
}

}  // namespace

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(native(path).c_str(), wide_mode.c_str());
}

std::filesystem::path to_path(std::string_view utf8) { return std::filesystem::path(widen(utf8)); }

std::string path_text(const std::filesystem::path& path) { return narrow(native(path).c_str()); }

bool seek_file(std::FILE* f, std::uint64_t offset) {
  return ::_fseeki64(f, static_cast<long long>(offset), SEEK_SET) == 0;
}

std::optional<PathStat> stat_path(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(native(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD error = ::GetLastError();
    errno = (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? ENOENT : EIO;
    return std::nullopt;
  }
  // FILETIME counts 100 ns steps from 1601-01-01.
  const std::int64_t ticks = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                             data.ftLastWriteTime.dwLowDateTime;
  const std::int64_t size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return PathStat{size, (ticks - 116444736000000000LL) * 100, 0};
}

bool append_file(const std::filesystem::path& path, std::string_view data) {
  HANDLE file = ::CreateFileW(native(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = data.size() <= MAXDWORD &&
                  ::WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                  written == data.size();
  ::CloseHandle(file);
  return ok;
}

std::optional<std::filesystem::path> create_temp_file(const std::filesystem::path& dir,
                                                      std::string_view prefix, std::string_view suffix) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    const std::string noise = random_bytes(6);
    for (unsigned char c : noise) name += letters[c % 36];
    name += suffix;
    std::filesystem::path path = dir / std::filesystem::path(name);
    HANDLE file = ::CreateFileW(native(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      ::CloseHandle(file);
      return path;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) return std::nullopt;
  }
  return std::nullopt;
}

bool can_write(const std::filesystem::path& path) { return ::_waccess(native(path).c_str(), 2) == 0; }

}  // namespace zuno::core
