// Small file helpers shared by every store.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zuno::core {

// Whole file as bytes; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
// The same into `data`, whose buffer is reused; false (and `data` empty) when it cannot be read.
bool read_file_into(const std::filesystem::path& path, std::string& data);
// Writes the whole file in place (truncating); throws core::Error(io) on failure.
void write_file(const std::filesystem::path& path, std::string_view data);
// Writes to `path` + tmp_suffix in the same folder and renames it over `path`; the temporary
// file is removed when anything fails. Throws core::Error(io).
void write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       std::string_view tmp_suffix = ".tmp");

// A path of the product's UTF-8 path text and back (on Windows through UTF-16; elsewhere the
// bytes as they are).
std::filesystem::path to_path(std::string_view utf8);
std::string path_text(const std::filesystem::path& path);
// fseeko to an absolute offset, with 64-bit offsets everywhere.
bool seek_file(std::FILE* f, std::uint64_t offset);
// std::fopen for a path in the system's own form (wide on Windows, so any file name opens).
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

struct PathStat {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the Unix epoch
  std::uint64_t file_id = 0;  // inode (0 where the system gives none cheaply)
};
// stat(2) of a path; nothing when it cannot be read (errno holds the reason).
std::optional<PathStat> stat_path(const std::filesystem::path& path);
// Appends `data` to the file (created when missing) in one write, so that other processes
// appending to the same file cannot split it; false when it cannot be written.
bool append_file(const std::filesystem::path& path, std::string_view data);
// Creates a new empty file "<prefix>XXXXXX<suffix>" in `dir` that did not exist before
// (mkstemps); nothing when none can be made.
std::optional<std::filesystem::path> create_temp_file(const std::filesystem::path& dir,
                                                      std::string_view prefix, std::string_view suffix);
// True when the process may write into the path (access(W_OK)).
bool can_write(const std::filesystem::path& path);

}  // namespace zuno::core
