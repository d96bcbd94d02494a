// Small file helpers shared by every store.
#include "core/fs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "core/error.hpp"

namespace zuno::core {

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

void write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       std::string_view tmp_suffix) {
  std::filesystem::path tmp = path;
  tmp += std::string(tmp_suffix);
  try {
    write_file(tmp, data);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    throw;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw Error(ErrorKind::io, "cannot replace " + path.string());
  }
}

}  // namespace zuno::core
