// Static files and the two pages.
#include "service/static_files.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace zuno::service {
namespace fs = std::filesystem;

namespace {

struct TypeRow {
  std::string_view extension;
  std::string_view type;
};

// The product's table first; the rest stands for the system's guess by file name.
constexpr TypeRow CONTENT_TYPES[] = {
    {".css", "text/css; charset=utf-8"},
    {".js", "application/javascript; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".json", "application/json; charset=utf-8"},
    {".mjs", "text/javascript"},
    {".htm", "text/html"},
    {".txt", "text/plain"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".pdf", "application/pdf"},
    {".xml", "text/xml"},
    {".map", "application/json"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".mp4", "video/mp4"},
    {".wasm", "application/wasm"},
};

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    throw core::Error(core::ErrorKind::io, "[Errno " + std::to_string(err) + "] " +
                                               std::strerror(err) + ": '" + path.string() + "'");
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

core::HttpResponse not_found() { return core::error_response(404, "Not found"); }

// Files kept in memory, by resolved path. A file is kept only when its modification time lies a
// while in the past: a rewrite within the same tick of the file system's clock, with the same
// size, would otherwise go unseen. Any later rewrite changes the time (or, by a rename, the
// identity).
constexpr std::int64_t KEEP_FILE_MAX_BYTES = 2 * 1024 * 1024;
constexpr std::int64_t KEEP_TOTAL_MAX_BYTES = 32 * 1024 * 1024;
constexpr std::int64_t SETTLED_AFTER_NS = 2'000'000'000;

struct KeptFile {
  core::PathStat stat;
  std::shared_ptr<const std::string> data;
};

struct KeptFiles {
  std::mutex lock;
  std::unordered_map<std::string, KeptFile> files;
  std::int64_t bytes = 0;
};

KeptFiles& kept_files() {
  // Never destroyed: loops may still serve while the process ends.
  static KeptFiles* kept = new KeptFiles;
  return *kept;
}

bool same_file(const core::PathStat& a, const core::PathStat& b) {
  return a.size == b.size && a.mtime_ns == b.mtime_ns && a.file_id == b.file_id;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void keep_file(const std::string& key, const core::PathStat& stat, const std::string& data) {
  if (stat.size > KEEP_FILE_MAX_BYTES || static_cast<std::int64_t>(data.size()) != stat.size)
    return;
  if (now_ns() - stat.mtime_ns < SETTLED_AFTER_NS) return;
  auto& kept = kept_files();
  std::lock_guard guard(kept.lock);
  auto it = kept.files.find(key);
  if (it != kept.files.end()) {
    kept.bytes -= it->second.stat.size;
    kept.files.erase(it);
  }
  if (kept.bytes + stat.size > KEEP_TOTAL_MAX_BYTES) return;
  kept.files.emplace(key, KeptFile{stat, std::make_shared<const std::string>(data)});
  kept.bytes += stat.size;
}

// The file inside `web_dir` that the still-encoded relative path names (symbolic links followed),
// or nothing when there is none.
std::optional<fs::path> resolve_static(std::string_view encoded_relative_path,
                                       const fs::path& web_dir) {
  const std::string relative = core::percent_decode(encoded_relative_path);
  if (relative.empty() || relative.find('\0') != std::string::npos || relative.front() == '/' ||
      relative.front() == '\\')
    return std::nullopt;
  std::error_code ec;
  const fs::path base = fs::canonical(web_dir, ec);
  if (ec) return std::nullopt;
  fs::path target = fs::weakly_canonical(base / fs::path(relative), ec);
  if (ec) return std::nullopt;
  // Inside the folder: the resolved base is a prefix of the resolved target, segment by segment.
  auto b = base.begin(), t = target.begin();
  for (; b != base.end(); ++b, ++t)
    if (t == target.end() || *b != *t) return std::nullopt;
  if (t == target.end()) return std::nullopt;  // the folder itself
  return target;
}

core::HttpResponse static_answer(std::string data, const fs::path& target) {
  return core::bytes_response(std::move(data), static_content_type(target.filename().string()), 200,
                              std::string("no-store"));
}

}  // namespace

std::string static_content_type(std::string_view file_name) {
  std::string name = core::ascii_lower(file_name);
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  std::string_view ext = std::string_view(name).substr(dot);
  for (const auto& row : CONTENT_TYPES)
    if (row.extension == ext) return std::string(row.type);
  return "application/octet-stream";
}

core::HttpResponse handle_static(std::string_view encoded_relative_path, const fs::path& web_dir) {
  const auto target = resolve_static(encoded_relative_path, web_dir);
  if (!target) return not_found();
  std::error_code ec;
  if (!fs::is_regular_file(*target, ec) || ec) return not_found();
  const auto before = core::stat_path(*target);
  std::string data;
  try {
    data = read_text_file(*target);
  } catch (const core::Error&) {
    return not_found();
  }
  // Kept only when nothing changed while it was read.
  const auto after = core::stat_path(*target);
  if (before && after && same_file(*before, *after)) keep_file(target->string(), *after, data);
  return static_answer(std::move(data), *target);
}

std::optional<LoopAnswer> handle_static_cached(std::string_view encoded_relative_path,
                                               const fs::path& web_dir) {
  const auto target = resolve_static(encoded_relative_path, web_dir);
  if (!target) return std::nullopt;
  const auto stat = core::stat_path(*target);
  if (!stat) return std::nullopt;
  std::shared_ptr<const std::string> data;
  {
    auto& kept = kept_files();
    std::lock_guard guard(kept.lock);
    auto it = kept.files.find(target->string());
    if (it == kept.files.end()) return std::nullopt;
    if (!same_file(it->second.stat, *stat)) {
      kept.bytes -= it->second.stat.size;
      kept.files.erase(it);
      return std::nullopt;
    }
    data = it->second.data;
  }
  return LoopAnswer{static_answer(std::string(), *target), std::move(data)};
}

std::string render_index(const fs::path& web_dir) { return read_text_file(web_dir / "index.html"); }

std::string render_admin_console(const fs::path& web_dir) {
  return read_text_file(web_dir / "admin.html");
}

}  // namespace zuno::service
