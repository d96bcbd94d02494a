// Windows directory listing for the scan: FindFirstFileExW, links and junctions not followed.
#ifdef _WIN32
#include <windows.h>

#include "index/dir_listing.hpp"
#include "core/wide_text_windows.hpp"

namespace zuno::index {
namespace {

using core::widen;
using core::narrow;

// FILETIME counts 100 ns steps since 1601; the index keeps Unix nanoseconds.
std::int64_t unix_ns(const FILETIME& ft) {
  ULARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = ft.dwHighDateTime;
  return (static_cast<std::int64_t>(v.QuadPart) - 116444736000000000LL) * 100;
}

class WindowsDirLister final : public DirLister {
 public:
  std::optional<DirListing> list(const std::string& dir) override {
    std::wstring wdir = widen(dir);
    std::wstring pattern = wdir;
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
      // An empty drive root answers "no files"; anything else is a failed listing.
      if (GetLastError() != ERROR_FILE_NOT_FOUND) return std::nullopt;
    }
    DirListing listing;
    WIN32_FILE_ATTRIBUTE_DATA attrs;
    if (GetFileAttributesExW(wdir.c_str(), GetFileExInfoStandard, &attrs)) {
      listing.mtime_ns = unix_ns(attrs.ftLastWriteTime);
    }
    if (h == INVALID_HANDLE_VALUE) return listing;
    bool failed = false;
    do {
      const wchar_t* name = data.cFileName;
      if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0))) continue;
      DirEntry entry;
      entry.name = narrow(name);
      bool is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      // Symbolic links and junctions are not walked; cloud placeholders (other reparse tags)
      // are ordinary folders.
      bool is_link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                     (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                      data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
      entry.type = is_dir && !is_link ? DirEntryType::directory : DirEntryType::other;
      entry.link = is_link;
      listing.entries.push_back(std::move(entry));
    } while (FindNextFileW(h, &data));
    failed = GetLastError() != ERROR_NO_MORE_FILES;
    FindClose(h);
    if (failed) return std::nullopt;
    return listing;
  }
};

}  // namespace

std::shared_ptr<DirLister> native_dir_lister() {
  static auto lister = std::make_shared<WindowsDirLister>();
  return lister;
}

}  // namespace zuno::index
#endif
