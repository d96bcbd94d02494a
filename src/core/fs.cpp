// Small file helpers shared by every store.
#include "core/fs.hpp"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "core/error.hpp"

namespace zuno::core {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string data;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return data;
}

void write_file(const std::filesystem::path& path, std::string_view data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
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
