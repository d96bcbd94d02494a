// app_meta helpers on the SQLite C API; cheap enough for every status poll.
#include "settings/app_meta.hpp"

#include <sqlite3.h>

#include "core/error.hpp"
#include "core/text.hpp"

namespace zuno::settings {
namespace {

// Reads and writes single app_meta rows through prepared statements. Reads and the progress flag
// open a short-lived connection of their own and treat a failed open as nothing to do, while
// write_app_meta works on the caller's connection and lets errors out. Both kinds of write end in
// upsert.
constexpr int BUSY_TIMEOUT_MS = 5000;

// Opens an existing database only: a missing file must not turn into an empty one.
sqlite3* open_existing(const std::string& db_path) {
  sqlite3* db = nullptr;
  std::string path = core::expand_user(db_path);
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it must still be closed;
    // closing null does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  return db;
}

struct Closer {
  sqlite3* db;
  ~Closer() { sqlite3_close(db); }
};

struct Finalizer {
  sqlite3_stmt* stmt;
  ~Finalizer() { sqlite3_finalize(stmt); }
};

void upsert(sqlite3* conn, std::string_view key, std::string_view value) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(conn, "INSERT OR REPLACE INTO app_meta(key, value) VALUES(?, ?)", -1,
                              &stmt, nullptr);
  // A failed prepare leaves stmt null, which sqlite3_finalize accepts, so this guard is valid on
  // both paths.
  Finalizer fin{stmt};
  if (rc == SQLITE_OK) {
    // The length is passed because a string_view need not end in NUL; SQLITE_TRANSIENT makes
    // SQLite take its own copy.
    sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(stmt);
  }
  if (rc != SQLITE_DONE && rc != SQLITE_OK)
    throw core::Error(core::ErrorKind::database, sqlite3_errmsg(conn));
}

}  // namespace

std::optional<std::string> read_app_meta(const std::string& db_path, std::string_view key) {
  sqlite3* db = open_existing(db_path);
  if (!db) return std::nullopt;
  Closer closer{db};
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT value FROM app_meta WHERE key = ?", -1, &stmt, nullptr) !=
      SQLITE_OK)
    return std::nullopt;
  // Declared after closer, so it is destroyed first: sqlite3_close refuses to close a connection
  // that still has an open statement.
  Finalizer fin{stmt};
  sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  // A stored NULL reads like a missing key, whereas an empty text is returned as an empty string.
  if (sqlite3_step(stmt) != SQLITE_ROW || sqlite3_column_type(stmt, 0) == SQLITE_NULL)
    return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  // Asked for after sqlite3_column_text, which may convert the value: an integer 42 becomes "42",
  // size 2.
  int size = sqlite3_column_bytes(stmt, 0);
  return std::string(text ? text : "", static_cast<std::size_t>(size));
}

void write_app_meta(sqlite3* conn, std::string_view key, std::string_view value) {
  upsert(conn, key, value);
}

void write_app_meta(sqlite3* conn, std::string_view key, long long value) {
  upsert(conn, key, std::to_string(value));
}

void set_index_progress_flag(const std::string& db_path, std::string_view value) {
  sqlite3* db = open_existing(db_path);
  if (!db) return;
  Closer closer{db};
  try {
    // Autocommit: the single statement is its own transaction.
    upsert(db, "index_in_progress", value);
  } catch (...) {
  }
}

}  // namespace zuno::settings
