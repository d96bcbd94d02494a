// The index error log of the latest run, its summary, the persistent ignore list behind the
// error page, and the rule that a vanished or non-image file is no error at all.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zuno::index {

inline constexpr std::size_t INDEX_ERROR_SAMPLE_LIMIT = 500;

// A per-file failure as the index run keeps it: the kind (when known), its name and the message.
struct ItemError {
  std::optional<core::ErrorKind> kind;
  std::string type;  // e.g. "not_found", "undecodable", "io"
  std::string message;

  // Classifies any exception: core::Error by its kind, filesystem and system errors by their
  // error code (a missing file is not_found), anything else as "Error".
  static ItemError from(const std::exception& e);
  static ItemError from_current();  // inside a catch block
};

std::filesystem::path index_error_log_path();      // DATA_DIR/last_index_errors.jsonl
std::filesystem::path index_error_summary_path();  // DATA_DIR/last_index_errors.json
std::filesystem::path ignored_index_errors_path();  // DATA_DIR/ignored_index_errors.json

// Deletes the previous run's log and summary (failures ignored); returns the log path.
std::filesystem::path reset_index_error_log();

// Appends one record to the log (never fails the run) and to `samples` while they hold fewer
// than `sample_limit`.
void record_index_error(const std::string& path, const ItemError& failure,
                        const std::filesystem::path& error_log, std::vector<core::Json>& samples,
                        std::size_t sample_limit = INDEX_ERROR_SAMPLE_LIMIT);

// A failure that is skipped silently: a vanished file or one that is not an image.
bool is_skippable_missing_file(const std::string& path, const ItemError& failure);
bool is_skippable_missing_file(const std::string& path, std::string_view message);

// Writes the summary when count > 0. Never throws.
void write_index_error_summary(std::size_t count, const std::filesystem::path& error_log,
                               const std::vector<core::Json>& samples);

// Trimmed, "~" expanded, duplicate and trailing separators removed; "" stays "".
std::string normalize_error_path(std::string_view path);

// Adds or refreshes the entry; returns the normalised path. Throws core::Error(invalid_input)
// "没有收到要忽略的错误路径" for an empty path. Serialised with unignore.
std::string ignore_index_error_path(std::string_view path);
// Removes the entry (also when absent, rewriting the list). Throws core::Error(invalid_input)
// "没有收到要恢复的错误路径" for an empty path.
std::string unignore_index_error_path(std::string_view path);

// The error page: {count, entries, ignored_count, ignored_entries, ignored_has_more, log,
// has_more}. Never throws on damaged files.
core::Json read_index_errors(int limit = 200);

}  // namespace zuno::index
