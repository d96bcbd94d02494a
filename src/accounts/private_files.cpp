// Owner-only file writes.
#include "accounts/private_files.hpp"

#include <cerrno>
#include <system_error>

#include "core/error.hpp"
#include "core/fs.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zuno::accounts {

// Writes data readable by its owner only, in place or by replacement. The atomic form runs the
// plain one on a temporary path and then renames, so the target keeps its old content until the
// new file is complete. On Windows the plain form sets no mode.
void write_private_file(const std::filesystem::path& path, std::string_view data) {
#if defined(_WIN32)
  core::write_file(path, data);
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw core::Error(core::ErrorKind::io, "cannot write " + path.string());
  // The mode passed to open counts only for a newly created file, so an existing one is narrowed
  // here, before any data goes in.
  bool ok = ::fchmod(fd, 0600) == 0;
  const char* p = data.data();
  std::size_t left = data.size();
  while (ok && left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Closed even after a failed write, so the descriptor never leaks.
  ok = (::close(fd) == 0) && ok;
  if (!ok) throw core::Error(core::ErrorKind::io, "cannot write " + path.string());
#endif
}

void write_private_file_atomic(const std::filesystem::path& path, std::string_view data,
                               std::string_view tmp_suffix) {
  std::filesystem::path tmp = path;
  tmp += std::string(tmp_suffix);
  std::error_code ec;
  try {
    write_private_file(tmp, data);
  } catch (...) {
    std::filesystem::remove(tmp, ec);
    throw;
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw core::Error(core::ErrorKind::io, "cannot replace " + path.string());
  }
}

}  // namespace zuno::accounts
