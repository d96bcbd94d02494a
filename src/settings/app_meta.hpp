// Small key/value reads and writes in the index database's app_meta table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace zuno::settings {

// The text stored for `key`, through a short-lived connection of its own (leading "~" expanded,
// 5-second busy time-out). Creates nothing; any failure (no file, no table, locked) is nullopt.
std::optional<std::string> read_app_meta(const std::string& db_path, std::string_view key);

// Inserts or replaces (key, value) on the caller's connection; the caller commits.
// Throws core::Error(database).
void write_app_meta(sqlite3* conn, std::string_view key, std::string_view value);
void write_app_meta(sqlite3* conn, std::string_view key, long long value);

// Stores the index-in-progress mark ("" when the run ended) on a connection of its own and
// commits. Never throws: the mark must never stop an index run.
void set_index_progress_flag(const std::string& db_path, std::string_view value);

}  // namespace zuno::settings
