// Static files and the two pages.
#include "service/static_files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/error.hpp"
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
  const std::string relative = core::percent_decode(encoded_relative_path);
  if (relative.empty() || relative.find('\0') != std::string::npos || relative.front() == '/' ||
      relative.front() == '\\')
    return not_found();
  std::error_code ec;
  const fs::path base = fs::canonical(web_dir, ec);
  if (ec) return not_found();
  const fs::path target = fs::weakly_canonical(base / fs::path(relative), ec);
  if (ec) return not_found();
  // Inside the folder: the resolved base is a prefix of the resolved target, segment by segment.
  auto b = base.begin(), t = target.begin();
  for (; b != base.end(); ++b, ++t)
    if (t == target.end() || *b != *t) return not_found();
  if (t == target.end()) return not_found();  // the folder itself
  if (!fs::is_regular_file(target, ec) || ec) return not_found();
  std::string data;
  try {
    data = read_text_file(target);
  } catch (const core::Error&) {
    return not_found();
  }
  return core::bytes_response(std::move(data), static_content_type(target.filename().string()), 200,
                              std::string("no-store"));
}

std::string render_index(const fs::path& web_dir) { return read_text_file(web_dir / "index.html"); }

std::string render_admin_console(const fs::path& web_dir) {
  return read_text_file(web_dir / "admin.html");
}

}  // namespace zuno::service
