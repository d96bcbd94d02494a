// File calls of POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/fs.hpp"

namespace zuno::core {

// Thin wrappers over POSIX calls that take paths as plain bytes, without conversion. Failures come
// back as null, false or an empty optional instead of an exception, so a caller wanting the reason
// has to look at errno straight away.
std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

std::filesystem::path to_path(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string path_text(const std::filesystem::path& path) { return path.string(); }

bool seek_file(std::FILE* f, std::uint64_t offset) {
  return ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::optional<PathStat> stat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
#ifdef __APPLE__
  const auto& t = st.st_mtimespec;
#else
  const auto& t = st.st_mtim;
#endif
  // Seconds and nanoseconds are joined in 64 bits: 5 s and 250 ns give 5000000250.
  return PathStat{static_cast<std::int64_t>(st.st_size),
                  static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec,
                  static_cast<std::uint64_t>(st.st_ino)};
}

bool append_file(const std::filesystem::path& path, std::string_view data) {
  // O_APPEND moves to the current end of the file as part of each write, so no seek is needed.
  // Empty data still creates the file and counts as success.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A signal before any byte was written is retried; other errors end the loop and leave done
    // short, which makes the result false. A partial write continues with the rest.
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == data.size();
}

std::optional<std::filesystem::path> create_temp_file(const std::filesystem::path& dir,
                                                      std::string_view prefix, std::string_view suffix) {
  std::string pattern = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  // mkstemps replaces the X's inside pattern, so it needs a writable buffer, and the suffix length
  // tells it where they end. It also creates the file, which reserves the name after the
  // descriptor is closed.
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return std::filesystem::path(pattern);
}

bool can_write(const std::filesystem::path& path) { return ::access(path.c_str(), W_OK) == 0; }

}  // namespace zuno::core
