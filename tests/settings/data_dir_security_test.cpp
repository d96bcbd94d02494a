// The data folder at start: owner-only modes for the folder and everything in it (the index
// and its -wal/-shm, the runtime log and its rotation included), and the temporary files of
// writes that never finished are removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/fs.hpp"
#include "index/database.hpp"
#include "settings/client_prefs.hpp"
#include "settings/config.hpp"
#include "settings/data_dir.hpp"
#include "settings/runtime_log.hpp"
#include "settings/temp_data_dir.hpp"

namespace zuno::settings {
namespace {
namespace fs = std::filesystem;
using test_support::TempDataDirTest;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class DataDirSecurity : public TempDataDirTest {};

TEST_F(DataDirSecurity, FolderAndEveryFileAreOwnerOnly) {
  // An older installation left everything readable by all.
  fs::create_directories(data_ / "preview-cache" / "thumbs");
  ::chmod(data_.c_str(), 0755);
  for (const char* name : {"users.json", "image_index.sqlite3", "zuno-runtime.log.jsonl"}) {
    core::write_file(data_ / name, name == std::string("image_index.sqlite3") ? "" : "{}");
    ::chmod((data_ / name).c_str(), 0644);
  }
  core::write_file(data_ / "preview-cache" / "thumbs" / "a.jpg", "jpeg");
  ::chmod((data_ / "preview-cache" / "thumbs" / "a.jpg").c_str(), 0644);

  ensure_dirs();
  EXPECT_EQ(mode_of(data_), 0700u);
  EXPECT_EQ(mode_of(data_ / "users.json"), 0600u);
  // The cache keeps its own modes (on a share it may be shared on purpose).
  EXPECT_EQ(mode_of(data_ / "preview-cache" / "thumbs" / "a.jpg"), 0644u);

  // Files made afterwards are owner-only too, whatever the umask.
  const mode_t old_mask = ::umask(022);
  write_config(core::Json{{"auto_index_enabled", true}});
  update_client_pref("zuno:theme", "dark");
  write_runtime_log("info", "check", "检查");
  {
    auto db = index::connect_db((data_ / "image_index.sqlite3").string());
    db.exec("CREATE TABLE IF NOT EXISTS t (x INTEGER)");
    db.exec("INSERT INTO t VALUES (1)");
    for (const char* name :
         {"image_index.sqlite3", "image_index.sqlite3-wal", "image_index.sqlite3-shm",
          "config.json", "client_prefs.json", "zuno-runtime.log.jsonl"}) {
      ASSERT_TRUE(fs::exists(data_ / name)) << name;
      EXPECT_EQ(mode_of(data_ / name), 0600u) << name;
    }
  }
  // A rotated log keeps the mode.
  core::write_file(runtime_log_path(), std::string(RUNTIME_LOG_MAX_BYTES + 10, 'x'));
  ::chmod(runtime_log_path().c_str(), 0600);
  write_runtime_log("info", "check", "检查");
  EXPECT_EQ(mode_of(runtime_log_path().string() + ".1"), 0600u);
  EXPECT_EQ(mode_of(runtime_log_path()), 0600u);
  ::umask(old_mask);
}

TEST_F(DataDirSecurity, FreshFolderGetsAnOwnerOnlyIndexFile) {
  ensure_dirs();
  EXPECT_EQ(mode_of(data_), 0700u);
  ASSERT_TRUE(fs::exists(default_db_path()));
  EXPECT_EQ(mode_of(default_db_path()), 0600u);
  // An empty file is an empty database.
  auto db = index::connect_db("");
  db.exec("CREATE TABLE t (x INTEGER)");
  EXPECT_EQ(mode_of(default_db_path().string() + "-wal"), 0600u);
}

TEST_F(DataDirSecurity, TemporaryFilesOfUnfinishedWritesAreRemovedAtStart) {
  fs::create_directories(data_);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  auto make = [&](const std::string& name, bool is_old = false) {
    core::write_file(data_ / name, "{\"password_hash\": \"sha256$...\"}");
    if (is_old) fs::last_write_time(data_ / name, old);
  };
  const std::string own = std::to_string(::getpid());
  make("users.json.tmp-999999999-140123");  // a process that is gone
  make("feedback.json.tmp-" + own + "-1");  // this id: a dead namesake's
  make("sessions.json.tmp");                // an older version's name
  make("config.json.migrating.tmp");
  make("tutorial.json.tmp-1-77", true);  // a running id, but hours old
  make("login_activity.json.tmp-1-78");  // a running process, written just now
  make("notes.tmp-abc");                 // not a name of ours
  make("users.json");
  ensure_dirs();
  for (const char* gone : {"users.json.tmp-999999999-140123", "sessions.json.tmp",
                           "config.json.migrating.tmp", "tutorial.json.tmp-1-77"})
    EXPECT_FALSE(fs::exists(data_ / gone)) << gone;
  EXPECT_FALSE(fs::exists(data_ / ("feedback.json.tmp-" + own + "-1")));
  for (const char* kept : {"login_activity.json.tmp-1-78", "notes.tmp-abc", "users.json"})
    EXPECT_TRUE(fs::exists(data_ / kept)) << kept;
}

}  // namespace
}  // namespace zuno::settings
