// Small file helpers shared by every store.
#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include "core/error.hpp"

namespace zuno::core {
namespace {

constexpr std::string_view TEMP_MARK = ".tmp-";

using WriteFault = std::function<int(const std::filesystem::path&)>;

std::atomic<std::shared_ptr<const WriteFault>>& write_fault() {
  static auto* instance = new std::atomic<std::shared_ptr<const WriteFault>>();
  return *instance;
}

long long own_pid() {
#if defined(_WIN32)
  return _getpid();
#else
  return ::getpid();
#endif
}

std::string temp_suffix() {
  std::ostringstream out;
  out << TEMP_MARK << own_pid() << "-" << std::this_thread::get_id();
  return out.str();
}

[[noreturn]] void fail_write(int error) {
  const bool full = error == ENOSPC
#ifdef EDQUOT
                    || error == EDQUOT
#endif
      ;
  throw Error(ErrorKind::io, std::string(full ? DISK_FULL_MESSAGE : WRITE_FAILED_MESSAGE));
}

// Writes, flushes and closes the temporary file; answers 0 or the errno of the failing step.
int write_temp(const std::filesystem::path& tmp, std::string_view data, int injected,
               unsigned mode) {
#if defined(_WIN32)
  (void)mode;
  int fd = ::_wopen(tmp.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
#endif
  if (fd < 0) return errno ? errno : EIO;
  int error = 0;
#if !defined(_WIN32)
  // The mode asked of open() is narrowed by the umask, and a leftover file keeps its own.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) error = errno;
#endif
  const char* p = data.data();
  std::size_t left = data.size();
  if (injected != 0 && !error) {
    // A fault stands for a disk that fills up part-way: half the bytes reach the file.
    left /= 2;
  }
  while (!error && left > 0) {
#if defined(_WIN32)
    const int n = ::_write(fd, p, static_cast<unsigned>(std::min<std::size_t>(left, 1 << 30)));
#else
    const ssize_t n = ::write(fd, p, left);
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (!error && injected != 0) error = injected;
#if defined(_WIN32)
  if (!error && ::_commit(fd) != 0) error = errno;
  if (::_close(fd) != 0 && !error) error = errno;
#else
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
#endif
  return error;
}

// The rename is only durable once the folder's entry is on the disk too.
void sync_folder(const std::filesystem::path& folder) {
#if !defined(_WIN32)
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
#else
  (void)folder;
#endif
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::string data;
  if (!read_file_into(path, data)) return std::nullopt;
  return data;
}

bool read_file_into(const std::filesystem::path& path, std::string& data) {
  std::FILE* f = open_file(path, "rb");
  if (!f) {
    data.clear();
    return false;
  }
  // Read straight into a buffer of the file's size (one byte more shows the end): a string grown
  // chunk by chunk copies a big picture several times over and faults in twice its size, which
  // many workers reading at once pay for in the kernel. A file that grows meanwhile still reads
  // whole.
  std::size_t expected = 0;
#ifdef _WIN32
  struct _stat64 st;
  if (::_fstat64(::_fileno(f), &st) == 0 && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
#else
  struct stat st;
  if (::fstat(::fileno(f), &st) == 0 && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
#endif
  // Only bytes past what the buffer already holds are cleared first.
  if (data.size() < expected + 1) data.resize(expected + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) data.resize(data.size() + std::max<std::size_t>(65536, data.size() / 2));
    const std::size_t n = std::fread(data.data() + got, 1, data.size() - got, f);
    if (n == 0) break;
    got += n;
  }
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  data.resize(failed ? 0 : got);
  return !failed;
}

void write_file(const std::filesystem::path& path, std::string_view data) {
  std::FILE* f = open_file(path, "wb");
  if (!f) throw Error(ErrorKind::io, "cannot write " + path.string());
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) throw Error(ErrorKind::io, "cannot write " + path.string());
}

void write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  std::filesystem::path tmp = path;
  tmp += temp_suffix();
  int injected = 0;
  if (auto fault = write_fault().load()) injected = (*fault)(path);
  std::error_code ec;
  if (int error = write_temp(tmp, data, injected, mode)) {
    std::filesystem::remove(tmp, ec);
    fail_write(error);
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    fail_write(ec == std::errc::no_space_on_device ? ENOSPC : ec.value());
  }
  sync_folder(path.parent_path());
}

void keep_copy_of(const std::filesystem::path& source, const std::filesystem::path& copy) {
  std::filesystem::path tmp = copy;
  tmp += temp_suffix();
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  std::filesystem::create_hard_link(source, tmp, ec);
  if (!ec) {
    std::filesystem::rename(tmp, copy, ec);
    if (!ec) return;
    std::filesystem::remove(tmp, ec);
  }
  auto bytes = read_file(source);
  if (!bytes) throw Error(ErrorKind::io, std::string(WRITE_FAILED_MESSAGE));
  write_file_atomic(copy, *bytes);
}

bool is_atomic_write_temp_name(std::string_view name, long long* pid) {
  const std::size_t mark = name.rfind(TEMP_MARK);
  if (mark == std::string_view::npos || mark == 0) return false;
  std::string_view rest = name.substr(mark + TEMP_MARK.size());
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return false;
  long long value = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9' || value > 1'000'000'000'000LL) return false;
    value = value * 10 + (c - '0');
  }
  if (pid) *pid = value;
  return true;
}

void set_write_fault_for_tests(std::function<int(const std::filesystem::path&)> fault) {
  write_fault().store(fault ? std::make_shared<const WriteFault>(std::move(fault)) : nullptr);
}

}  // namespace zuno::core
