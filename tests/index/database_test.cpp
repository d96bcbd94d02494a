// Index database: opening, fingerprint writes, root path tests and the cache-junk clean-up.
#include "index/database.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/error.hpp"
#include "index/index_test_support.hpp"

namespace zuno::index {
namespace {

using testing::IndexTempDir;

// Checks the index functions against a real SQLite file in a temporary folder. The fixture tests
// open a connection, write through the index functions, commit, and read the rows back with plain
// SQL or the lookup functions. The path and junk rules need no database, so they run as plain
// tests on strings. Purging takes no open connection, so its tests share state with it only
// through the file: rows must be committed before the purge and are counted on a new connection
// afterwards.
class DatabaseTest : public IndexTempDir {};

// Only size and phash vary between calls. The color vector holds 64 bins with weight in the first
// and last, so a shortened or shifted vector shows up in the stored JSON.
imaging::ImageFeatures features(int w, int h, const std::string& ph) {
  imaging::ImageFeatures f;
  f.width = w;
  f.height = h;
  f.phash = ph;
  f.dhash = "00000000000000ff";
  f.color.assign(64, 0.0);
  f.color[0] = 0.5;
  f.color[63] = 0.5;
  return f;
}

// The result of step() is not checked, so the query must yield a row. COUNT(*) does so even on an
// empty table; a plain SELECT needs a matching row.
std::int64_t count(Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  st.step();
  return st.int64(0);
}

TEST_F(DatabaseTest, ConnectCreatesFolderFileAndSchema) {
  auto path = dir_ / "nested" / "deeper" / "idx.sqlite3";
  Db db = connect_db(path.string());
  EXPECT_TRUE(std::filesystem::exists(path));
  // Ordering by rowid lists the entries in creation order, so the expected lists below depend on
  // the order of the schema statements. SQLite adds sqlite_sequence itself when the first
  // AUTOINCREMENT table is created, which is why it follows images.
  auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = ? ORDER BY rowid");
  std::vector<std::string> tables, indexes;
  st.bind(1, "table");
  while (st.step()) tables.push_back(st.text("name"));
  // SQLite refuses new bindings on a statement that has been stepped and not reset.
  st.reset();
  st.bind(1, "index");
  while (st.step()) {
    auto name = st.text(0);
    // Keeps named indexes only; SQLite's automatic ones for unique keys start with
    // sqlite_autoindex_.
    if (name.rfind("idx_", 0) == 0) indexes.push_back(name);
  }
  std::vector<std::string> want_tables = {"images", "sqlite_sequence", "image_regions",
                                          "index_dirs", "app_meta", "pending_thumbs",
                                          "image_crops"};
  EXPECT_EQ(tables, want_tables);
  std::vector<std::string> want_indexes = {
      "idx_images_path",           "idx_images_mtime",         "idx_image_regions_path",
      "idx_image_regions_image_id", "idx_image_regions_indexed_at", "idx_index_dirs_mtime",
      "idx_image_crops_indexed_at"};
  EXPECT_EQ(indexes, want_indexes);
  auto jm = db.prepare("PRAGMA journal_mode");
  jm.step();
  EXPECT_EQ(jm.text(0), "wal");
}

TEST_F(DatabaseTest, RelativePathLiesUnderDataDir) {
  Db db = connect_db("sub/rel.sqlite3");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "sub" / "rel.sqlite3"));
  // The temporary folder may lie behind a symbolic link, so the expected path is resolved before
  // it is compared with the stored one.
  EXPECT_EQ(db.path(), std::filesystem::weakly_canonical(dir_ / "data/sub/rel.sqlite3").string());
}

TEST_F(DatabaseTest, OpenFailureCarriesPathAndParentFacts) {
  // A directory where the database file should be cannot be opened.
  std::filesystem::create_directories(dir_ / "blocked.sqlite3");
  try {
    connect_db((dir_ / "blocked.sqlite3").string());
    FAIL() << "expected a database error";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.kind(), core::ErrorKind::database);
    // The parent here is dir_, which exists and is writable, so both facts read True. The whole
    // text is compared, including the capital T.
    std::string want = "unable to open database file (db: " +
                       std::filesystem::weakly_canonical(dir_ / "blocked.sqlite3").string() +
                       ", parent_exists: True, parent_writable: True)";
    EXPECT_EQ(std::string(e.what()), want);
  }
}

TEST_F(DatabaseTest, UpsertKeepsRowIdAndTakesNewValues) {
  Db db = connect_db();
  upsert_image(db, "/lib/a.png", {10, 100}, features(10, 20, "aaaaaaaaaaaaaaaa"));
  db.commit();
  // The id is taken before the second write. Deleting and inserting again would give the row a new
  // id and cut off rows that refer to it by image_id.
  auto id1 = count(db, "SELECT id FROM images WHERE path = '/lib/a.png'");
  upsert_image(db, "/lib/a.png", {11, 200}, features(30, 40, "bbbbbbbbbbbbbbbb"));
  db.commit();
  auto st = db.prepare("SELECT id, name, file_size, mtime_ns, width, phash, color_json FROM images");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64("id"), id1);
  EXPECT_EQ(st.text("name"), "a.png");
  EXPECT_EQ(st.int64("file_size"), 11);
  EXPECT_EQ(st.int64("mtime_ns"), 200);
  EXPECT_EQ(st.int64("width"), 30);
  EXPECT_EQ(st.text("phash"), "bbbbbbbbbbbbbbbb");
  // Builds 1 + 62 + 1 = 64 values. The text is compared exactly: no spaces, and zeros written as
  // 0.0.
  std::string color = "[0.5";
  for (int i = 0; i < 62; ++i) color += ",0.0";
  color += ",0.5]";
  EXPECT_EQ(st.text("color_json"), color);
  EXPECT_FALSE(st.step());
}

TEST_F(DatabaseTest, ReplaceRegionsCounts) {
  Db db = connect_db();
  std::vector<imaging::RegionFeatures> tiles(3);
  for (int i = 0; i < 3; ++i) {
    tiles[i].region_index = i;
    tiles[i].features = features(100, 150, "cccccccccccccccc");
  }
  // No image row: nothing stored.
  EXPECT_EQ(replace_image_regions(db, "/lib/tall.png", tiles), 0);
  upsert_image(db, "/lib/tall.png", {1, 1}, features(100, 5000, "aaaaaaaaaaaaaaaa"));
  EXPECT_EQ(replace_image_regions(db, "/lib/tall.png", tiles), 3);
  db.commit();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM image_regions"), 3);
  // The lookup is keyed by the path as stored; at() throws if the picture has no entry.
  EXPECT_EQ(existing_region_counts_for_roots(db, {"/lib"}).at("/lib/tall.png"), 3);
  // Each call replaces the whole set: one tile after three returns 1, not 4, and an empty list
  // clears the rows.
  EXPECT_EQ(replace_image_regions(db, "/lib/tall.png", {tiles[0]}), 1);
  EXPECT_EQ(replace_image_regions(db, "/lib/tall.png", {}), 0);
  db.commit();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM image_regions"), 0);
}

TEST_F(DatabaseTest, ThumbLedger) {
  Db db = connect_db();
  // Marking the same path twice must leave one row, and marking with true takes the path off the
  // ledger. So a.png stays once, b.png goes in and out again, and the total is 1.
  mark_thumb_state(db, "/lib/a.png", false);
  mark_thumb_state(db, "/lib/a.png", false);
  mark_thumb_state(db, "/lib/b.png", false);
  mark_thumb_state(db, "/lib/b.png", true);
  db.commit();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pending_thumbs WHERE path = '/lib/a.png'"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pending_thumbs"), 1);
}

TEST(DatabasePaths, PrefixVariants) {
  struct Case {
    std::string root;
    std::vector<std::string> want;
  };
  // The second root has separators inside and at its end, each in two styles, giving 2 x 2 = 4
  // variants. D: has none inside, so it yields its bare form plus one variant per separator. A
  // lone slash yields nothing, so it cannot select the whole disk. The order of variants counts
  // too.
  std::vector<Case> cases = {
      {"D:", {"D:", "D:/", "D:\\"}},
      {"/Volumes/lib/", {"/Volumes/lib/", "/Volumes/lib\\", "\\Volumes\\lib/", "\\Volumes\\lib\\"}},
      {"", {}},
      {"/", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_prefix_variants(c.root), c.want) << c.root;
}

TEST(DatabasePaths, UnderAndRelative) {
  // Sharing leading characters is not enough: lib2 starts with lib but is a different folder.
  // Separator style and a trailing slash make no difference, while letter case does.
  EXPECT_FALSE(path_is_under("/Volumes/lib2/a.png", "/Volumes/lib"));
  EXPECT_TRUE(path_is_under("/Volumes/lib", "/Volumes/lib"));
  EXPECT_TRUE(path_is_under("\\Volumes\\lib\\a.png", "/Volumes/lib/"));
  EXPECT_FALSE(path_is_under("d:\\lib\\a.png", "D:\\lib"));
  // The root itself gives an empty string, which callers must keep apart from nullopt, the answer
  // for a path outside.
  EXPECT_EQ(relative_path_under("/Volumes/lib", "/Volumes/lib/"), std::string());
  EXPECT_EQ(relative_path_under("/Volumes/lib/x/y.png", "/Volumes/lib"), std::string("x/y.png"));
  EXPECT_EQ(relative_path_under("/Volumes/other", "/Volumes/lib"), std::nullopt);
  EXPECT_EQ(escape_sql_like("a_b%c\\d"), "a\\_b\\%c\\\\d");
}

TEST_F(DatabaseTest, LikeClausesEscapeAndStayCaseSensitive) {
  Db db = connect_db();
  // The paths come in pairs that a careless pattern would mix up. An unescaped _ in /lib_1 would
  // also match /libX1, an unescaped % in /lib% would also match /libZZ, and SQLite's LIKE ignores
  // ASCII case by default, which would join D:\Lib and d:\lib.
  for (std::string p : {"/lib_1/a.png", "/libX1/b.png", "/lib%/c.png", "/libZZ/d.png",
                        "D:\\Lib\\e.png", "d:\\lib\\f.png"}) {
    upsert_image(db, p, {1, 1}, features(1, 1, "0000000000000000"));
  }
  db.commit();
  auto keys = [&](const std::vector<std::string>& roots) {
    std::vector<std::string> out;
    for (auto& [k, v] : existing_image_records_for_roots(db, roots)) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(keys({"/lib_1"}), std::vector<std::string>{"/lib_1/a.png"});
  EXPECT_EQ(keys({"/lib%"}), std::vector<std::string>{"/lib%/c.png"});
  EXPECT_EQ(keys({"D:\\Lib"}), std::vector<std::string>{"D:\\Lib\\e.png"});
  EXPECT_TRUE(keys({}).empty());
  // Without roots the clause is the constant 0, which is false in SQL, so no row matches.
  EXPECT_EQ(path_like_where({}).sql, "0");
  auto w = path_like_where({"/a"});
  // One condition per prefix variant, each with its own parameter. SQLite's LIKE has no escape
  // character unless ESCAPE names one.
  EXPECT_EQ(w.sql, "(path LIKE ? ESCAPE '\\' OR path LIKE ? ESCAPE '\\' OR path LIKE ? ESCAPE "
                   "'\\' OR path LIKE ? ESCAPE '\\')");
  EXPECT_EQ(w.params.front(), "/a/%");
}

TEST(DatabasePaths, CacheJunkPaths) {
  EXPECT_TRUE(is_indexed_cache_junk_path("/x/Zuno系统-本地预览缓存/thumbs/ab.jpg"));
  EXPECT_TRUE(is_indexed_cache_junk_path("/x/previews/a.png"));
  EXPECT_TRUE(is_indexed_cache_junk_path("/u/Library/Application Support/Adobe/x/rendition/a.png"));
  // Case counts here: a folder named Thumbs is not junk, so pictures in it stay indexed.
  EXPECT_FALSE(is_indexed_cache_junk_path("/x/Thumbs/a.png"));
  EXPECT_FALSE(is_indexed_cache_junk_path("/x/预览/a.png"));
}

TEST_F(DatabaseTest, PurgeRunsOnceAndSparesRowsUnderRoots) {
  auto junk_outside = "/cache/Zuno系统-本地预览缓存/thumbs/ab.jpg";
  // Has the same cache folder name as the outside path, so only the root /lib can spare it.
  auto junk_inside = "/lib/Zuno系统-本地预览缓存/thumbs/cd.jpg";
  {
    Db db = connect_db();
    for (auto p : {junk_outside, junk_inside, "/lib/ok.png"})
      upsert_image(db, p, {1, 1}, features(10, 10, "0000000000000000"));
    imaging::RegionFeatures tile;
    tile.features = features(10, 10, "0000000000000000");
    // Gives the outside row a tile, to show that the purge takes region rows along with their
    // picture.
    replace_image_regions(db, junk_outside, {tile});
    db.commit();
  }
  auto result = purge_indexed_cache_junk("", {"/lib/", ""});
  EXPECT_EQ(core::json_compact(result), R"({"ran":true,"removed":1})");
  {
    Db db = connect_db();
    // Three pictures less the one outside the roots. The deleted tile is not part of the removed
    // number.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM images"), 2);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM image_regions"), 0);
    // The mark that stops later runs holds the number of removed pictures as text.
    EXPECT_EQ(read_app_meta(db, "cache_junk_purged_v1"), std::string("1"));
    upsert_image(db, junk_outside, {1, 1}, features(10, 10, "0000000000000000"));
    db.commit();
  }
  // Already ran on this file: the new junk row stays.
  EXPECT_EQ(core::json_compact(purge_indexed_cache_junk("", {})), R"({"ran":false,"already":true})");
  Db db = connect_db();
  // The two spared rows plus the junk row added after the first purge.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM images"), 3);
}

TEST_F(DatabaseTest, PurgeOnCleanDatabaseWritesZero) {
  EXPECT_EQ(core::json_compact(purge_indexed_cache_junk("", {})), R"({"ran":true,"removed":0})");
  Db db = connect_db();
  // A run that finds nothing still leaves its mark, with 0 as the value.
  EXPECT_EQ(read_app_meta(db, "cache_junk_purged_v1"), std::string("0"));
}

}  // namespace
}  // namespace zuno::index
