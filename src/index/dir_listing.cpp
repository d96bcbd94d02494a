// POSIX directory listing for the scan: one opendir/readdir pass, lstat only for unknown types.
#ifndef _WIN32
#include "index/dir_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

namespace zuno::index {
namespace {

// Lists one directory through a single open handle: the directory's own modification time is read
// from that handle, then the entries are walked once and copied out. An entry's type comes from
// readdir where the file system supplies it, otherwise from a stat that does not follow links. An
// error during the walk discards what was collected.
std::int64_t mtime_ns_of(const struct stat& st) {
#ifdef __APPLE__
  return static_cast<std::int64_t>(st.st_mtimespec.tv_sec) * 1000000000LL + st.st_mtimespec.tv_nsec;
#else
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
#endif
}

class PosixDirLister final : public DirLister {
 public:
  std::optional<DirListing> list(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    DirListing listing;
    int fd = ::dirfd(d);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0) listing.mtime_ns = mtime_ns_of(st);
    // readdir returns null both at the end and on an error, so only an errno cleared beforehand
    // tells the two apart.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      DirEntry entry;
      entry.name = name;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat est;
        if (fd >= 0 && ::fstatat(fd, name, &est, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.type = S_ISDIR(est.st_mode) ? DirEntryType::directory : DirEntryType::other;
          entry.link = S_ISLNK(est.st_mode);
        }
      } else {
        entry.type = type == DT_DIR ? DirEntryType::directory : DirEntryType::other;
        entry.link = type == DT_LNK;
      }
      listing.entries.push_back(std::move(entry));
      // A failed fstatat above may have set errno; left there, it would make the normal end look
      // like a failed listing.
      errno = 0;
    }
    bool failed = errno != 0;  // a share that drops mid-listing gives a partial, unreliable list
    ::closedir(d);
    if (failed) return std::nullopt;
    return listing;
  }
};

}  // namespace

std::shared_ptr<DirLister> native_dir_lister() {
  static auto lister = std::make_shared<PosixDirLister>();
  return lister;
}

}  // namespace zuno::index
#endif
