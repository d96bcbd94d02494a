// The index database: the one way to open it, its schema, the fingerprint writes, the path tests
// and LIKE clauses that select one library root's rows, and the one-time cache-junk clean-up.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "imaging/features.hpp"

namespace zuno::index {

// Size and modification time of a file, as read from stat.
struct FileStat {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// One prepared statement. Move-only; belongs to the thread of its connection. Parameters are
// 1-based as in SQLite; columns are 0-based or addressed by name.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, std::string_view sql);  // throws core::Error(database)
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind_null(int index);
  // Binds every text in order, starting at parameter `first`.
  Statement& bind_all(const std::vector<std::string>& texts, int first = 1);

  // Advances; true when a row is available. Throws core::Error(database) on failure.
  bool step();
  // Runs a statement that returns no rows (steps until done).
  void run();
  // Makes the statement ready to run again; bindings are cleared.
  void reset();

  int column_count() const;
  // Column position by name; throws core::Error(database) when there is no such column.
  int column_index(std::string_view name) const;
  bool is_null(int col) const;
  std::string text(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(std::string_view name) const { return text(column_index(name)); }
  std::int64_t int64(std::string_view name) const { return int64(column_index(name)); }
  double real(std::string_view name) const { return real(column_index(name)); }
  bool is_null(std::string_view name) const { return is_null(column_index(name)); }

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  void check(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// An open SQLite connection. Move-only; closed on destruction. Like Python's sqlite3 module,
// the write helpers of this file open a transaction before their first change (`ensure_write`)
// and nothing is durable until `commit()`.
class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* db) : db_(db) {}
  ~Db();
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  // The database file this connection was opened on (absolute).
  const std::string& path() const { return path_; }
  void set_path(std::string path) { path_ = std::move(path); }

  // Runs one or more statements without parameters. Throws core::Error(database).
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) const;
  // A statement prepared once per connection and reused (reset, bindings cleared). The reference
  // stays valid until the connection closes; do not hold two uses of the same text at once.
  Statement& cached(const std::string& sql);

  // Opens a transaction when none is open.
  void ensure_write();
  // BEGIN (fails when one is open), COMMIT / ROLLBACK of the open transaction (no-op when none).
  void begin();
  void commit();
  void rollback();
  bool in_transaction() const;

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // Closes now (an open transaction is rolled back by SQLite).
  void close();

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

// Resolves the database path: "" = the default database, "~" expanded, relative paths under
// DATA_DIR, absolute with symbolic links resolved (the file need not exist).
std::string resolve_db_path(const std::string& db_path);

// Opens (creating folder, file, tables and indexes as needed) the index database with WAL,
// synchronous NORMAL, case-sensitive LIKE and a 30 s busy time-out. Throws core::Error(database)
// with "{error} (db: {path}, parent_exists: True|False, parent_writable: True|False)".
Db connect_db(const std::string& db_path = "");

// Writes one images row (upsert on path, keeping its id). Does not commit.
void upsert_image(Db& db, const std::string& path, const FileStat& stat,
                  const imaging::ImageFeatures& features);
// Replaces the tiles of one path; returns the number written (0 without an images row). Does
// not commit.
int replace_image_regions(Db& db, const std::string& path,
                          const std::vector<imaging::RegionFeatures>& regions);
// ok removes the path from pending_thumbs, otherwise adds it. Does not commit.
void mark_thumb_state(Db& db, const std::string& path, bool ok);
// Deletes the images and image_regions rows of one path. Does not commit.
void delete_image_rows(Db& db, const std::string& path);

// The compact JSON form of a histogram ("[0.5,0.0,...]").
std::string color_json_text(const std::vector<double>& color);

// Root prefix texts in both separator styles (see path_is_under).
std::vector<std::string> path_prefix_variants(std::string_view root);
// Textual, case-sensitive: the path equals a form of the root or starts with one of its prefixes.
bool path_is_under(std::string_view path, std::string_view root);
// The rest after the root ("" for the root itself), or nullopt when the path is not under it.
std::optional<std::string> relative_path_under(std::string_view path, std::string_view root);
// Escapes "\", "%" and "_" with a backslash for LIKE ... ESCAPE '\'.
std::string escape_sql_like(std::string_view text);
std::vector<std::string> root_like_patterns(std::string_view root);

struct LikeWhere {
  std::string sql;                  // "0" for no roots, else "(path LIKE ? ESCAPE '\' OR ...)"
  std::vector<std::string> params;  // the patterns, in placeholder order
};
LikeWhere path_like_where(const std::vector<std::string>& roots);
// Selects the same rows as path_like_where with index range conditions
// ("(path >= ? AND path < ?) OR ..."), so large tables are not scanned whole.
LikeWhere path_range_where(const std::vector<std::string>& roots);

struct ExistingRecord {
  std::int64_t file_size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool seen = false;  // index-run bookkeeping: the run has met this path
  // Whether the crop index holds this picture: -1 not known (taken as held), 0 no, 1 yes.
  std::int8_t crop = -1;
  std::int64_t id = 0;  // the images row's id, when loaded with it
};
using ExistingRecords = std::unordered_map<std::string, ExistingRecord>;
using RegionCounts = std::unordered_map<std::string, int>;

ExistingRecords existing_image_records_for_roots(Db& db, const std::vector<std::string>& roots);
RegionCounts existing_region_counts_for_roots(Db& db, const std::vector<std::string>& roots);

// The app_meta value of `key` on this connection (writes go through settings/app_meta.hpp).
std::optional<std::string> read_app_meta(Db& db, std::string_view key);

// True for paths through a thumbs/previews folder, a "预览"+"缓存" folder, or an Adobe rendition
// cache. Paths are split at both separators.
bool is_indexed_cache_junk_path(std::string_view path);

// Removes, once per database file, rows that were cache images rather than library files (not
// under any of `enabled_root_paths`). Never raises; returns {ran, removed} / {ran, already} /
// {ran, error}.
core::Json purge_indexed_cache_junk(const std::string& db_path,
                                    const std::vector<std::string>& enabled_root_paths);

}  // namespace zuno::index
