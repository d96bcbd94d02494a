// The runtime event log: one compact JSON record per line in DATA_DIR, rotated at 2 MiB.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/json.hpp"

namespace zuno::settings {

inline constexpr std::uintmax_t RUNTIME_LOG_MAX_BYTES = 2097152;
inline constexpr std::size_t LOG_VALUE_MAX_CHARS = 500;
inline constexpr std::size_t LOG_TRACEBACK_TAIL_CHARS = 4000;

inline constexpr std::array<std::string_view, 18> NON_ADMIN_RUNTIME_EVENTS = {
    "open_path",        "index_busy",        "index_failed",       "root_updated",
    "index_started",    "index_stopped",     "roots_updated",      "index_finished",
    "server_started",   "reindex_ignored",   "startup_updated",    "open_path_failed",
    "search_completed", "reindex_requested", "roots_unavailable",  "cache_root_updated",
    "index_error_ignored", "index_error_restored",
};

inline constexpr std::array<std::string_view, 9> NON_ADMIN_LOG_HIDDEN_FIELDS = {
    "ip", "name", "user", "email", "phone", "client", "contact", "targets", "client_ip",
};

// Field names that are never written, whatever the caller passes.
inline constexpr std::array<std::string_view, 4> RUNTIME_LOG_FORBIDDEN_FIELDS = {
    "token", "cookie", "password", "password_hash"};

std::filesystem::path runtime_log_path();

// A field value made fit for the log: lists keep their first 20 items, mappings their first 40
// entries, and text longer than max_chars becomes its first max_chars-1 characters and "…", at
// every depth.
core::Json log_value(const core::Json& value, std::size_t max_chars = LOG_VALUE_MAX_CHARS);
// A path becomes its text (only an actual path: text converts to both).
template <class P>
  requires std::same_as<P, std::filesystem::path>
core::Json log_value(const P& value, std::size_t max_chars = LOG_VALUE_MAX_CHARS) {
  return log_value(core::Json(value.string()), max_chars);
}

// The record as it is written (fixed members, then the converted fields).
core::Json build_runtime_log_record(std::string_view level, std::string_view event,
                                    std::string_view message, const core::Json& fields);

// Appends one record. Thread-safe; never throws; failures to write are dropped.
void write_runtime_log(std::string_view level, std::string_view event,
                       std::string_view message = "",
                       const core::Json& fields = core::Json::object());

// Floods (failed logins from one address) must not rotate the real records away:
// RUNTIME_LOG_COALESCE_SECONDS after the first record of an event and key, the records of that
// pair are counted instead of written, and one summary closes the window.
inline constexpr double RUNTIME_LOG_COALESCE_SECONDS = 60;
// Keys with an open window at once; records of further keys share one window under the key "*"
// (and are only counted), so that many addresses cannot flood the log either.
inline constexpr std::size_t RUNTIME_LOG_COALESCE_KEYS = 64;

// Appends a record of an event that floods can repeat, per `key` (the client address): the first
// one of a window is written as write_runtime_log writes it; the rest of the window are counted,
// and once the window is over (at the next such record or the next read of the log) one summary
// follows: the same level and event, the message
// "{message}（一分钟内另有 {count} 次，已合并记录）" (or "一分钟内另有 {count} 次同类记录，已合并"
// when the messages differed), `count`, `first_time` and `last_time` of the counted records, and
// those fields of theirs that had the same value in all of them. Thread-safe; never throws.
void write_runtime_log_coalesced(std::string_view level, std::string_view event,
                                 std::string_view message, std::string_view key,
                                 const core::Json& fields = core::Json::object());
// Writes the summaries of every window that is over.
void flush_coalesced_runtime_logs();
// Tests: the clock of the coalescing windows (empty = the wall clock); forgets open windows.
void set_runtime_log_coalesce_clock_for_tests(std::function<double()> clock);

// An "error" record with the exception's text as message and `error_type` and `traceback`
// fields before the caller's. core::Error carries the stack of where it was raised; for other
// exceptions the stack of this call is used. Never throws.
void write_exception_log(std::string_view event, const std::exception& error,
                         const core::Json& fields = core::Json::object());

// The tail of the current log file: {path, data_dir, app_dir, frozen, count, entries, has_more}.
// The limit is clamped to 1..200; 0 means 80.
core::Json read_runtime_logs(int limit = 80);

// The view of such a payload that ordinary users get: only their events, without personal fields.
core::Json redact_runtime_logs_for_user(const core::Json& payload);

}  // namespace zuno::settings
