// The front-end's files: the two pages and everything under /static/, read from WEB_DIR so that
// edits show on the next reload (static files are kept in memory while their size, time and
// identity on disk stay the same).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_types.hpp"
#include "service/http_server.hpp"

namespace zuno::service {

// The content type of a file name by its lower-cased extension (application/octet-stream when
// unknown).
std::string static_content_type(std::string_view file_name);

// The file named by the part of the path after "/static/" (still percent-encoded), inside
// `web_dir`: 404 "Not found" for anything that does not resolve (symbolic links followed) to a
// regular file inside the resolved folder — "..", encoded dots, absolute paths and NUL bytes
// included. Sent with Cache-Control "no-store".
core::HttpResponse handle_static(std::string_view encoded_relative_path,
                                 const std::filesystem::path& web_dir);

// The answer handle_static would give, when it can be given from memory without reading the
// file: it was read before and its size, modification time and file identity are unchanged.
// Nothing when the file has to be read (first request, changed, too large to keep, or not found:
// handle_static then answers). Only metadata is read from disk; the bytes are shared with the
// cache, not copied. Thread-safe.
std::optional<LoopAnswer> handle_static_cached(std::string_view encoded_relative_path,
                                               const std::filesystem::path& web_dir);

// web/index.html and web/admin.html as UTF-8 text, unchanged. Throw core::Error(io) with the
// file error's message when the file cannot be read.
std::string render_index(const std::filesystem::path& web_dir);
std::string render_admin_console(const std::filesystem::path& web_dir);

}  // namespace zuno::service
