// Writing the account files that hold password hashes, tokens or phone numbers: created readable
// by the owner only (0600 where the system has such modes).
#pragma once

#include <filesystem>
#include <string_view>

namespace zuno::accounts {

// Rewrites the file in place with mode 0600 (an existing file is narrowed to 0600 too).
// Throws core::Error(io).
void write_private_file(const std::filesystem::path& path, std::string_view data);

// Writes `path` + tmp_suffix with mode 0600 and renames it over `path`; the temporary file is
// removed when anything fails. Throws core::Error(io).
void write_private_file_atomic(const std::filesystem::path& path, std::string_view data,
                               std::string_view tmp_suffix);

}  // namespace zuno::accounts
