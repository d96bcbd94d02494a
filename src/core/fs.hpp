// Small file helpers shared by every store.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zuno::core {

// Whole file as bytes; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
// The same into `data`, whose buffer is reused; false (and `data` empty) when it cannot be read.
bool read_file_into(const std::filesystem::path& path, std::string& data);
// Writes the whole file in place (truncating); throws core::Error(io) on failure. For files that
// nothing else reads while they are written (temporary names, cache files before their rename).
void write_file(const std::filesystem::path& path, std::string_view data);

// What a failed store write answers; neither names a path.
inline constexpr std::string_view DISK_FULL_MESSAGE = "磁盘空间不足，保存失败";
inline constexpr std::string_view WRITE_FAILED_MESSAGE = "保存失败：无法写入数据文件";

// The way every store is rewritten: the bytes go to a temporary file in the same folder
// ("{name}.tmp-{pid}-{thread}", so concurrent writers never share one), are flushed to the disk,
// and the file is renamed over `path` in one step (the folder entry is flushed too). Readers see
// the old file or the new one, never a part. The file gets `mode` (owner only by default; the
// one exception is a file another program must read, such as a LaunchAgent). On failure
// the temporary file is removed, `path` keeps its old content, and core::Error(io) is thrown
// with DISK_FULL_MESSAGE (no space or quota left) or WRITE_FAILED_MESSAGE.
void write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       unsigned mode = 0600);

// Makes `copy` hold what `source` holds now, replacing it in one step: a second name for the same
// file where the file system has hard links (no byte is written; `source` is only ever replaced
// by rename, so the copy never changes), else a copy through write_file_atomic. Throws
// core::Error(io).
void keep_copy_of(const std::filesystem::path& source, const std::filesystem::path& copy);

// True for a name write_file_atomic gives its temporary files; `pid` receives the writer's
// process id.
bool is_atomic_write_temp_name(std::string_view name, long long* pid = nullptr);

// Tests: called before each atomic write with the target path; a non-zero errno answer makes the
// write fail as if the system had reported it (after the temporary file was started). Empty
// function = no fault.
void set_write_fault_for_tests(std::function<int(const std::filesystem::path&)> fault);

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
// Appends `data` to the file (created when missing, with mode 0600 where modes exist) in one
// write, so that other processes appending to the same file cannot split it; false when it cannot
// be written.
bool append_file(const std::filesystem::path& path, std::string_view data);
// Creates a new empty file "<prefix>XXXXXX<suffix>" in `dir` that did not exist before
// (mkstemps); nothing when none can be made.
std::optional<std::filesystem::path> create_temp_file(const std::filesystem::path& dir,
                                                      std::string_view prefix, std::string_view suffix);
// True when the process may write into the path (access(W_OK)).
bool can_write(const std::filesystem::path& path);

}  // namespace zuno::core
