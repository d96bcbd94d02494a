// Small file helpers shared by every store.
#pragma once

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

}  // namespace zuno::core
