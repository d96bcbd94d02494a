/*
 * Checks reading and writing of the key and value rows that an index database keeps about itself.
 * Each test makes its own SQLite file below the temporary root; values are written through an open
 * connection or, for the progress mark, by path, and read back by path.
 */
#include "settings/app_meta.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "settings/temp_data_dir.hpp"

namespace zuno::settings {
namespace {

class AppMeta : public test_support::TempDataDirTest {
 protected:
  // The variant without app_meta still creates some table, because SQLite writes nothing into a
  // new database file until something is stored in it.
  std::string make_db(bool with_table) {
    std::string path = (root_ / "index.sqlite3").string();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    if (with_table)
      sqlite3_exec(db, "CREATE TABLE app_meta(key TEXT PRIMARY KEY, value TEXT)", nullptr, nullptr,
                   nullptr);
    else
      sqlite3_exec(db, "CREATE TABLE other(x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return path;
  }
};

TEST_F(AppMeta, MissingFileOrTableIsNullAndNothingIsCreated) {
  std::string missing = (root_ / "none.sqlite3").string();
  EXPECT_EQ(read_app_meta(missing, "cache_thumbs"), std::nullopt);
  // Opening with SQLite's default flags would create the file, so the mark must be set without
  // them.
  set_index_progress_flag(missing, "full");
  EXPECT_FALSE(std::filesystem::exists(missing));

  std::string no_table = make_db(false);
  EXPECT_EQ(read_app_meta(no_table, "cache_thumbs"), std::nullopt);
  set_index_progress_flag(no_table, "full");  // ignored
  EXPECT_EQ(read_app_meta(no_table, "index_in_progress"), std::nullopt);
}

TEST_F(AppMeta, WriteReadAndProgressMark) {
  std::string path = make_db(true);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The second write to the same key must replace the first in spite of the primary key. The
  // number comes back as text, "13".
  write_app_meta(db, "cache_thumbs", 12);
  write_app_meta(db, "cache_thumbs", 13);
  write_app_meta(db, "label", "预览");
  sqlite3_close(db);
  EXPECT_EQ(read_app_meta(path, "cache_thumbs"), "13");
  EXPECT_EQ(read_app_meta(path, "label"), "预览");
  EXPECT_EQ(read_app_meta(path, "absent"), std::nullopt);

  set_index_progress_flag(path, "new");
  EXPECT_EQ(read_app_meta(path, "index_in_progress"), "new");
  // An empty mark is stored, not deleted: it reads as "", while a key that was never written reads
  // as nullopt.
  set_index_progress_flag(path, "");
  EXPECT_EQ(read_app_meta(path, "index_in_progress"), "");
}

}  // namespace
}  // namespace zuno::settings
