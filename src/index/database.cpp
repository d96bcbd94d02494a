// The index database: connection set-up, schema, fingerprint writes, root path tests and the
// one-time clean-up of wrongly indexed cache images.
#include "index/database.hpp"
#include "index/crop_index.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "settings/app_meta.hpp"
#include "settings/data_dir.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::index {
namespace fs = std::filesystem;
using core::Error;
using core::ErrorKind;

namespace {

// The connection's own error text wins; `what` is used only when there is no connection to ask.
[[noreturn]] void raise_db(sqlite3* db, std::string_view what) {
  std::string message = db ? sqlite3_errmsg(db) : std::string(what);
  throw Error(ErrorKind::database, message);
}

// Run in full on each connect_db. IF NOT EXISTS leaves a present table as it is, so a column added
// here does not reach databases that already have the table. No foreign keys are declared: code
// that deletes an images row must remove its regions and crop row itself. The UNIQUE on
// images.path is what the upsert's ON CONFLICT needs.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS images ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "path TEXT NOT NULL UNIQUE, "
    "name TEXT NOT NULL, "
    "file_size INTEGER NOT NULL, "
    "mtime_ns INTEGER NOT NULL, "
    "width INTEGER NOT NULL, "
    "height INTEGER NOT NULL, "
    "phash TEXT NOT NULL, "
    "dhash TEXT NOT NULL, "
    "color_json TEXT NOT NULL, "
    "indexed_at REAL NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_images_path ON images(path)",
    "CREATE INDEX IF NOT EXISTS idx_images_mtime ON images(mtime_ns)",
    "CREATE TABLE IF NOT EXISTS image_regions ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "image_id INTEGER NOT NULL, "
    "path TEXT NOT NULL, "
    "region_index INTEGER NOT NULL, "
    "x INTEGER NOT NULL, "
    "y INTEGER NOT NULL, "
    "width INTEGER NOT NULL, "
    "height INTEGER NOT NULL, "
    "phash TEXT NOT NULL, "
    "dhash TEXT NOT NULL, "
    "color_json TEXT NOT NULL, "
    "indexed_at REAL NOT NULL, "
    "UNIQUE(path, region_index))",
    "CREATE INDEX IF NOT EXISTS idx_image_regions_path ON image_regions(path)",
    "CREATE INDEX IF NOT EXISTS idx_image_regions_image_id ON image_regions(image_id)",
    "CREATE INDEX IF NOT EXISTS idx_image_regions_indexed_at ON image_regions(indexed_at)",
    "CREATE TABLE IF NOT EXISTS index_dirs ("
    "path TEXT PRIMARY KEY, "
    "mtime_ns INTEGER NOT NULL, "
    "scanned_at REAL NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_index_dirs_mtime ON index_dirs(mtime_ns)",
    "CREATE TABLE IF NOT EXISTS app_meta (key TEXT PRIMARY KEY, value TEXT)",
    "CREATE TABLE IF NOT EXISTS pending_thumbs (path TEXT PRIMARY KEY)",
    CROP_TABLE_SCHEMA,
    CROP_TABLE_INDEX,
};

const char* py_bool(bool v) { return v ? "True" : "False"; }

// Works byte by byte. With "/" and "\" this cannot damage UTF-8 text, since ASCII bytes never
// occur inside a multi-byte character.
std::string replace_all(std::string text, char from, char to) {
  for (char& c : text)
    if (c == from) c = to;
  return text;
}

// "/a/b//" becomes "/a/b" and "C:\" becomes "C:". A root made only of separators becomes empty,
// which the callers take as no root.
std::string strip_trailing_separators(std::string_view root) {
  std::string s(root);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

// The root as given, then with all "/", then with all "\", without repeats. "D:\a/b" gives three
// forms, "D:\a\b" only two because the last equals the first.
std::vector<std::string> root_forms(const std::string& stripped) {
  std::vector<std::string> forms;
  for (std::string f : {stripped, replace_all(stripped, '\\', '/'), replace_all(stripped, '/', '\\')}) {
    bool dup = false;
    for (const auto& g : forms) dup = dup || g == f;
    if (!dup) forms.push_back(std::move(f));
  }
  return forms;
}

bool is_bare_drive(const std::string& s) {
  return s.size() == 2 && s[1] == ':' &&
         ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// ---- Statement ----

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    // The destructor does not run when a constructor throws, so the handle is released here.
    // Finalizing null does nothing.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    raise_db(db, "prepare failed");
  }
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) {
  // Only one object may finalize the handle; the moved-from one is left empty and its destructor
  // skips it.
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalized first. Assigning an empty Statement is therefore a
    // way to end a query early, as purge_indexed_cache_junk does.
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    db_ = other.db_;
    other.stmt_ = nullptr;
  }
  return *this;
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) raise_db(db_, "bind failed");
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary string may be bound
// and need not live until the step.
Statement& Statement::bind(int index, std::string_view text) {
  check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_null(int index) {
  check(sqlite3_bind_null(stmt_, index));
  return *this;
}

// With first = 1, texts[0] goes to parameter 1, texts[1] to parameter 2 and so on; the order must
// match the placeholders in the SQL.
Statement& Statement::bind_all(const std::vector<std::string>& texts, int first) {
  for (std::size_t i = 0; i < texts.size(); ++i) bind(first + static_cast<int>(i), texts[i]);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The text is copied before anything else, because SQLite's message buffer belongs to the
  // connection and later calls on it may overwrite it. The reset then leaves the statement
  // reusable after the exception.
  std::string message = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw Error(ErrorKind::database, message);
}

// Rows, if there are any, are stepped over and dropped. The statement is not reset afterwards, so
// reset it (or fetch it through Db::cached) before binding again.
void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // The result is ignored because sqlite3_reset only repeats the error of the last step, which
  // step() has already thrown. Clearing the bindings turns parameters that are not bound again
  // into NULL instead of keeping old values.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// A linear, case-sensitive search over the result's column names; with duplicate names the first
// one wins. In a loop over many rows, look the position up once and use the integer overloads.
int Statement::column_index(std::string_view name) const {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* col = sqlite3_column_name(stmt_, i);
    if (col && name == col) return i;
  }
  throw Error(ErrorKind::database, "no such column: " + std::string(name));
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// SQL NULL comes back as an empty string, so use is_null where the two must differ. The length is
// asked for after the text, when SQLite has converted the value to UTF-8, and it keeps embedded
// zero bytes.
std::string Statement::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

// SQLite converts here: NULL reads as 0, as does text that does not start with a number. The same
// holds for real().
std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }

// ---- Db ----

Db::~Db() { close(); }

// The cached statements sit behind unique_ptr and hold the raw connection handle, not the Db, so
// references from cached() survive the move. The other cache is cleared explicitly because a
// moved-from map has no specified content.
Db::Db(Db&& other) noexcept
    : db_(other.db_), path_(std::move(other.path_)), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
  other.cache_.clear();
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    // Releases this object's own connection first; a transaction still open on it is lost.
    close();
    db_ = other.db_;
    path_ = std::move(other.path_);
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
    other.cache_.clear();
  }
  return *this;
}

void Db::close() {
  // Statements must go before their connection. sqlite3_close_v2 tolerates those handed out by
  // prepare() that are still alive: the connection is then freed when the last of them is
  // finalized.
  cache_.clear();
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Db::exec(std::string_view sql) {
  // sqlite3_exec needs a zero-terminated string, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The error text is allocated by SQLite, so it is copied and then given back with
    // sqlite3_free, which accepts null.
    std::string message = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw Error(ErrorKind::database, message);
  }
}

Statement Db::prepare(std::string_view sql) const { return Statement(db_, sql); }

// The key is the exact SQL text, so the same text used in two functions shares one statement. Use
// this for fixed texts; SQL built from a varying number of roots goes through prepare(), or the
// cache would keep one statement per variant.
Statement& Db::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    it = cache_.emplace(sql, std::make_unique<Statement>(db_, sql)).first;
  } else {
    it->second->reset();
  }
  return *it->second;
}

// SQLite itself is asked rather than a flag kept here, because it can roll a transaction back on
// its own after some errors, and BEGIN may also arrive through exec().
bool Db::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

// Joins the transaction that is already open, so a caller can group many helper calls and commit
// once. A plain BEGIN is deferred: the write lock is taken by the first change, not here.
void Db::ensure_write() {
  if (!in_transaction()) exec("BEGIN");
}

void Db::begin() { exec("BEGIN"); }

void Db::commit() {
  if (in_transaction()) exec("COMMIT");
}

void Db::rollback() {
  if (in_transaction()) exec("ROLLBACK");
}

// Counts the rows of the latest finished INSERT, UPDATE or DELETE only, so read it before the next
// one runs.
std::int64_t Db::changes() const { return sqlite3_changes64(db_); }

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// ---- connecting ----

std::string resolve_db_path(const std::string& db_path) {
  fs::path p = db_path.empty() ? settings::default_db_path() : fs::path(core::expand_user(db_path));
  if (p.is_relative()) p = settings::data_dir() / p;
  std::error_code ec;
  // Resolves the part of the path that exists and appends the rest, so a database not created yet
  // still gets an absolute path. If that fails, the path is only made absolute and cleaned as
  // text, with links left in place.
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) resolved = fs::absolute(p, ec).lexically_normal();
  return resolved.string();
}

Db connect_db(const std::string& db_path) {
  settings::ensure_dirs();
  std::string path = resolve_db_path(db_path);
  fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);  // a failure shows up as the open error below

  sqlite3* handle = nullptr;
  std::string first_error;
  // Up to three tries, pausing 200 ms and then 400 ms, and only for the "unable to open" message.
  // Another error ends the loop at once.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr);
    if (rc == SQLITE_OK) break;
    std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    // SQLite usually hands back a connection even when opening fails, so it has to be closed
    // before the next try. The null handle afterwards is also what tells the code below that no
    // try succeeded.
    sqlite3_close_v2(handle);
    handle = nullptr;
    if (first_error.empty()) first_error = message;
    bool retry = core::contains(core::ascii_lower(message), "unable to open database file");
    if (!retry || attempt == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
  }
  if (!handle) {
    // Looked up only to make the error message more telling; neither value affects the outcome.
    bool parent_exists = fs::is_directory(parent, ec);
    bool parent_writable = parent_exists && core::can_write(parent);
    throw Error(ErrorKind::database, first_error + " (db: " + path +
                                         ", parent_exists: " + py_bool(parent_exists) +
                                         ", parent_writable: " + py_bool(parent_writable) + ")");
  }
  Db db(handle);
  db.set_path(path);
  // Set before the first statement, so that the switch to WAL and the schema can already wait for
  // another process's lock.
  sqlite3_busy_timeout(handle, 30000);
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("PRAGMA synchronous=NORMAL");
  // Belongs to the connection, not to the file. path_like_where relies on it to agree with the
  // case-sensitive path_is_under.
  db.exec("PRAGMA case_sensitive_like=ON");
  for (const char* sql : kSchema) db.exec(sql);
  db.commit();
  return db;
}

// ---- writes ----

std::string color_json_text(const std::vector<double>& color) {
  return core::json_compact(core::Json(color));
}

void upsert_image(Db& db, const std::string& path, const FileStat& stat,
                  const imaging::ImageFeatures& features) {
  db.ensure_write();
  // DO UPDATE keeps the row and its id. Replacing the row would give it a new id and cut off the
  // image_regions and image_crops rows that refer to the old one.
  auto& st = db.cached(
      "INSERT INTO images (path, name, file_size, mtime_ns, width, height, phash, dhash, "
      "color_json, indexed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(path) DO UPDATE SET name=excluded.name, file_size=excluded.file_size, "
      "mtime_ns=excluded.mtime_ns, width=excluded.width, height=excluded.height, "
      "phash=excluded.phash, dhash=excluded.dhash, color_json=excluded.color_json, "
      "indexed_at=excluded.indexed_at");
  st.bind(1, path)
      .bind(2, core::path_text(core::to_path(path).filename()))
      .bind(3, stat.size)
      .bind(4, stat.mtime_ns)
      .bind(5, features.width)
      .bind(6, features.height)
      .bind(7, features.phash)
      .bind(8, features.dhash)
      .bind(9, color_json_text(features.color))
      .bind(10, core::unix_now())
      .run();
}

// The images row must be written first, since the tiles carry its id.
int replace_image_regions(Db& db, const std::string& path,
                          const std::vector<imaging::RegionFeatures>& regions) {
  db.ensure_write();
  std::optional<std::int64_t> image_id;
  {
    auto& st = db.cached("SELECT id FROM images WHERE path = ?");
    st.bind(1, path);
    if (st.step()) image_id = st.int64(0);
    st.reset();
  }
  // Runs before the early return, so old tiles go even when the picture has no images row or no
  // new tiles. It must also come before the inserts, which would otherwise hit UNIQUE(path,
  // region_index).
  db.cached("DELETE FROM image_regions WHERE path = ?").bind(1, path).run();
  if (!image_id || regions.empty()) return 0;
  double now = core::unix_now();
  auto& ins = db.cached(
      "INSERT INTO image_regions (image_id, path, region_index, x, y, width, height, phash, "
      "dhash, color_json, indexed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& r : regions) {
    // A statement that has been stepped refuses new bindings until it is reset.
    ins.reset();
    ins.bind(1, *image_id)
        .bind(2, path)
        .bind(3, r.region_index)
        .bind(4, r.x)
        .bind(5, r.y)
        .bind(6, r.width)
        .bind(7, r.height)
        .bind(8, r.features.phash)
        .bind(9, r.features.dhash)
        .bind(10, color_json_text(r.features.color))
        .bind(11, now)
        .run();
  }
  return static_cast<int>(regions.size());
}

void mark_thumb_state(Db& db, const std::string& path, bool ok) {
  db.ensure_write();
  if (ok) {
    db.cached("DELETE FROM pending_thumbs WHERE path = ?").bind(1, path).run();
  } else {
    // Marking the same path twice leaves a single row, as path is the primary key.
    db.cached("INSERT OR IGNORE INTO pending_thumbs (path) VALUES (?)").bind(1, path).run();
  }
}

void delete_image_rows(Db& db, const std::string& path) {
  db.ensure_write();
  // Comes first because the crop row is found through the images row, which the last statement
  // deletes.
  delete_image_crop(db, path);
  db.cached("DELETE FROM image_regions WHERE path = ?").bind(1, path).run();
  db.cached("DELETE FROM images WHERE path = ?").bind(1, path).run();
}

std::optional<std::string> read_app_meta(Db& db, std::string_view key) {
  auto st = db.prepare("SELECT value FROM app_meta WHERE key = ?");
  st.bind(1, key);
  // nullopt means there is no such key; a key stored with NULL gives an empty string.
  if (!st.step()) return std::nullopt;
  return st.text(0);
}


// ---- root paths ----

std::vector<std::string> path_prefix_variants(std::string_view root) {
  std::string stripped = strip_trailing_separators(root);
  std::vector<std::string> prefixes;
  if (stripped.empty()) return prefixes;
  auto add = [&](std::string p) {
    for (const auto& q : prefixes)
      if (q == p) return;
    prefixes.push_back(std::move(p));
  };
  if (is_bare_drive(stripped)) add(stripped);
  for (const auto& form : root_forms(stripped)) {
    add(form + "/");
    add(form + "\\");
  }
  return prefixes;
}

bool path_is_under(std::string_view path, std::string_view root) {
  return relative_path_under(path, root).has_value();
}

std::optional<std::string> relative_path_under(std::string_view path, std::string_view root) {
  std::string stripped = strip_trailing_separators(root);
  if (stripped.empty()) return std::nullopt;
  // The root itself has no trailing separator and would fail the prefix test, so it is compared
  // whole first.
  for (const auto& form : root_forms(stripped))
    if (path == form) return std::string();
  // With root "/lib/", the path "/lib/a/b.jpg" starts with "/lib/" and gives "a/b.jpg".
  for (const auto& prefix : path_prefix_variants(root))
    if (starts_with(path, prefix)) return std::string(path.substr(prefix.size()));
  return std::nullopt;
}

// Unescaped, the "_" in "/my_pics/" would match any character and select "/my-pics/" too. Here it
// becomes "/my\_pics/".
std::string escape_sql_like(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> root_like_patterns(std::string_view root) {
  std::vector<std::string> patterns;
  // The "%" is added after escaping so that it stays a wildcard. A prefix ending in "\" has that
  // byte doubled, otherwise it would escape the "%".
  for (const auto& prefix : path_prefix_variants(root)) patterns.push_back(escape_sql_like(prefix) + "%");
  return patterns;
}

LikeWhere path_like_where(const std::vector<std::string>& roots) {
  LikeWhere where;
  std::string clauses;
  for (const auto& root : roots) {
    for (auto& pattern : root_like_patterns(root)) {
      if (!clauses.empty()) clauses += " OR ";
      // One placeholder and one parameter are added together, which keeps both in the same order
      // for bind_all.
      clauses += "path LIKE ? ESCAPE '\\'";
      where.params.push_back(std::move(pattern));
    }
  }
  where.sql = clauses.empty() ? "0" : "(" + clauses + ")";
  return where;
}

// The same rows as path_like_where, as ranges on the path index: with binary comparison, the
// texts that start with a prefix are exactly those from the prefix up to (not including) the
// prefix with its last byte raised by one. A LIKE cannot use the index and costs a full scan.
LikeWhere path_range_where(const std::vector<std::string>& roots) {
  LikeWhere where;
  std::string clauses;
  for (const auto& root : roots) {
    for (auto& prefix : path_prefix_variants(root)) {
      std::string upper = prefix;
      if (static_cast<unsigned char>(upper.back()) == 0xFF) continue;  // never: prefixes end in ":", "/" or "\"
      // "/" is 0x2F and the next byte is "0", so "/lib/" gives the range from "/lib/" up to
      // "/lib0". "/lib/a.jpg" lies inside; "/library" lies outside, because "r" sorts after "0".
      upper.back() = static_cast<char>(upper.back() + 1);
      if (!clauses.empty()) clauses += " OR ";
      clauses += "(path >= ? AND path < ?)";
      where.params.push_back(std::move(prefix));
      where.params.push_back(std::move(upper));
    }
  }
  where.sql = clauses.empty() ? "0" : "(" + clauses + ")";
  return where;
}

ExistingRecords existing_image_records_for_roots(Db& db, const std::vector<std::string>& roots) {
  ExistingRecords records;
  {
    // The id counter bounds the row count; growing a large map step by step costs more than
    // the query.
    auto seq = db.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'images'");
    // The images entry appears with the first insert into that table, so on a fresh database
    // nothing is reserved. The counter never falls when rows are deleted, hence the cap of
    // 4,000,000 on what it may reserve.
    if (seq.step()) records.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(seq.int64(0), 0, 4000000)));
  }
  LikeWhere where = path_range_where(roots);
  auto st = db.prepare("SELECT path, file_size, mtime_ns, width, height FROM images WHERE " +
                       where.sql);
  st.bind_all(where.params);
  while (st.step()) {
    // Only the columns read here are filled; seen, crop and id keep their defaults, so crop stays
    // at -1, "not known".
    records.emplace(st.text(0), ExistingRecord{st.int64(1), st.int64(2), st.int64(3), st.int64(4)});
  }
  return records;
}

// Paths without tiles are missing from the map rather than present with 0. Overlapping roots do
// not count a tile twice, as the ranges are joined by OR in one query.
RegionCounts existing_region_counts_for_roots(Db& db, const std::vector<std::string>& roots) {
  RegionCounts counts;
  LikeWhere where = path_range_where(roots);
  auto st = db.prepare("SELECT path, COUNT(*) FROM image_regions WHERE " + where.sql +
                       " GROUP BY path");
  st.bind_all(where.params);
  while (st.step()) counts[st.text(0)] = static_cast<int>(st.int64(1));
  return counts;
}

// ---- cache junk ----

bool is_indexed_cache_junk_path(std::string_view path) {
  // Windows paths are split at "\" too, so a cache folder on a mapped drive is recognised.
  std::string text = replace_all(std::string(path), '\\', '/');
  // Whole segments are compared, with case: "/a/thumbs/x.jpg" matches, "/a/mythumbs/x.jpg" and
  // "/a/Thumbs/x.jpg" do not. The two Chinese words must stand in the same segment, in either
  // order.
  for (const auto& segment : core::split(text, '/')) {
    if (segment == "previews" || segment == "thumbs") return true;
    if (core::contains(segment, "预览") && core::contains(segment, "缓存")) return true;
  }
  // Both parts are required, so other files in the Adobe support folder are left alone.
  return core::contains(text, "/Library/Application Support/Adobe/") &&
         core::contains(text, "/rendition/");
}

core::Json purge_indexed_cache_junk(const std::string& db_path,
                                    const std::vector<std::string>& enabled_root_paths) {
  std::int64_t removed = 0;
  try {
    {
      Db db = connect_db(db_path);
      // The marker lives in the database itself, so each database file is handled separately.
      if (read_app_meta(db, "cache_junk_purged_v1")) {
        return core::Json{{"ran", false}, {"already", true}};
      }
      std::vector<std::string> roots;
      for (const auto& r : enabled_root_paths) {
        std::string s = replace_all(r, '\\', '/');
        while (!s.empty() && s.back() == '/') s.pop_back();
        if (!s.empty()) roots.push_back(std::move(s));
      }
      std::vector<std::int64_t> junk;
      auto st = db.prepare("SELECT id, path FROM images");
      while (st.step()) {
        std::string path = st.text(1);
        if (!is_indexed_cache_junk_path(path)) continue;
        std::string cmp = replace_all(path, '\\', '/');
        bool under = false;
        for (const auto& root : roots) {
          // The added "/" keeps root "D:/pics" from covering "D:/pics2/thumbs/a.jpg". Junk-looking
          // paths under an enabled root are kept, since the user chose that folder.
          if (cmp == root || starts_with(cmp, root + "/")) {
            under = true;
            break;
          }
        }
        if (!under) junk.push_back(st.int64(0));
      }
      // Finalizes the SELECT before its table is changed. The ids were collected first so that no
      // row is deleted while the query is still reading.
      st = Statement();
      if (!junk.empty()) {
        // A temporary table is private to this connection. It lets the three deletes below work on
        // one id list of any length without a parameter for each id.
        db.exec("CREATE TEMP TABLE IF NOT EXISTS _cache_junk (id INTEGER PRIMARY KEY)");
        db.ensure_write();
        db.exec("DELETE FROM _cache_junk");
        auto ins = db.prepare("INSERT OR IGNORE INTO _cache_junk (id) VALUES (?)");
        for (auto id : junk) {
          ins.reset();
          ins.bind(1, id).run();
        }
        ins = Statement();
        // The regions are matched by path, and the paths are looked up in images, so the images
        // rows must be deleted last.
        db.exec(
            "DELETE FROM image_regions WHERE path IN "
            "(SELECT path FROM images WHERE id IN (SELECT id FROM _cache_junk))");
        db.exec("DELETE FROM image_crops WHERE image_id IN (SELECT id FROM _cache_junk)");
        db.exec("DELETE FROM images WHERE id IN (SELECT id FROM _cache_junk)");
        // Read directly after the images delete, so it counts pictures and not tiles or crop rows.
        removed = db.changes();
        db.exec("DROP TABLE IF EXISTS _cache_junk");
        db.commit();
      }
      // The marker is set even when nothing was junk, so later calls stop at the check above. It
      // is written after the deletions are committed: if the process ends in between, the next
      // call simply scans again.
      db.ensure_write();
      settings::write_app_meta(db.handle(), "cache_junk_purged_v1", std::to_string(removed));
      db.commit();
      settings::write_runtime_log("info", "cache_junk_purged",
                                  "一次性清理误索引的缓存图记录:删除 " + std::to_string(removed) + " 条",
                                  core::Json{{"removed", removed}});
    }
    // The block above has closed its connection by now. VACUUM rewrites the file to give back the
    // freed space and cannot run inside a transaction. If it fails, that is only logged; the rows
    // are already gone and the result still reports them.
    if (removed > 0) {
      try {
        Db db = connect_db(db_path);
        db.commit();
        db.exec("VACUUM");
        db.commit();
      } catch (const std::exception& e) {
        settings::write_exception_log("cache_junk_vacuum_failed", e);
      }
    }
    return core::Json{{"ran", true}, {"removed", removed}};
  } catch (const std::exception& e) {
    // A failure while logging must not replace the error that is about to be returned.
    try {
      settings::write_exception_log("cache_junk_purge_failed", e);
    } catch (...) {
    }
    return core::Json{{"ran", false}, {"error", e.what()}};
  }
}

}  // namespace zuno::index
