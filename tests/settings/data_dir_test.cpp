/*
 * Checks where the data folder lies on each system and how it is prepared at start. The folder
 * rules are tried on made-up facts, so one machine covers the rules of the others. The copying of
 * older files runs on real folders below the temporary root, with the candidate folders given in
 * order of precedence. Preparation runs once for a data folder, so a test must put its files in
 * place before the first call.
 */
#include "settings/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "core/fs.hpp"
#include "settings/app_paths.hpp"
#include "settings/client_prefs.hpp"
#include "settings/env.hpp"
#include "settings/temp_data_dir.hpp"

namespace zuno::settings {
namespace fs = std::filesystem;
namespace {

// Leaves the override, appdata and xdg_data_home at their defaults, which the cases below use as
// "not set".
DataDirFacts facts(OsFamily os, bool frozen) {
  DataDirFacts f;
  f.os = os;
  f.frozen = frozen;
  f.home = "/home/ann";
  f.app_dir = "/opt/zuno";
  return f;
}

struct DirCase {
  const char* name;
  DataDirFacts facts;
  fs::path data_dir;
  fs::path legacy_dir;
};

TEST(DataDirRules, EachSystemAndOverride) {
  // Takes the facts by value and returns the changed copy, so that a case can set one field within
  // the table.
  auto with = [](DataDirFacts f, auto change) {
    change(f);
    return f;
  };
  // Runs that are not frozen use the folder beside the program for both results. The override is
  // trimmed and its tilde expanded, "  ~/zd  " giving /home/ann/zd, but it moves only the data
  // folder and not the legacy one. An empty appdata or xdg_data_home counts as not set.
  const DirCase cases[] = {
      {"development", facts(OsFamily::other, false), "/opt/zuno/data", "/opt/zuno/data"},
      {"override with blanks and tilde",
       with(facts(OsFamily::windows, true), [](DataDirFacts& f) { f.zuno_data_dir = "  ~/zd  "; }),
       "/home/ann/zd", "/home/ann/AppData/Roaming/Zuno-2.0"},
      {"blank override ignored",
       with(facts(OsFamily::other, false), [](DataDirFacts& f) { f.zuno_data_dir = "   "; }),
       "/opt/zuno/data", "/opt/zuno/data"},
      {"macos", facts(OsFamily::macos, true), "/home/ann/Library/Application Support/Zuno",
       "/home/ann/Library/Application Support/Zuno-2.0"},
      {"windows appdata",
       with(facts(OsFamily::windows, true), [](DataDirFacts& f) { f.appdata = "/roam"; }),
       "/roam/Zuno", "/roam/Zuno-2.0"},
      {"windows appdata unset", facts(OsFamily::windows, true), "/home/ann/AppData/Roaming/Zuno",
       "/home/ann/AppData/Roaming/Zuno-2.0"},
      {"windows appdata empty",
       with(facts(OsFamily::windows, true), [](DataDirFacts& f) { f.appdata = ""; }),
       "/home/ann/AppData/Roaming/Zuno", "/home/ann/AppData/Roaming/Zuno-2.0"},
      {"other xdg with tilde",
       with(facts(OsFamily::other, true), [](DataDirFacts& f) { f.xdg_data_home = "~/xdg"; }),
       "/home/ann/xdg/Zuno", "/home/ann/xdg/Zuno-2.0"},
      {"other xdg empty",
       with(facts(OsFamily::other, true), [](DataDirFacts& f) { f.xdg_data_home = ""; }),
       "/home/ann/.local/share/Zuno", "/home/ann/.local/share/Zuno-2.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_data_dir(c.facts), c.data_dir) << c.name;
    EXPECT_EQ(legacy_app_data_dir(c.facts), c.legacy_dir) << c.name;
  }
}

TEST(DataDirRules, ProcessFactsGiveDevelopmentFolder) {
  // Test builds are development runs.
  if (!env().zuno_data_dir.empty()) GTEST_SKIP() << "ZUNO_DATA_DIR is set";
  // The forms without arguments take the facts from the running process; an override in the
  // environment would change the first result, hence the skip above.
  EXPECT_EQ(default_data_dir(), app_dir() / "data");
  EXPECT_EQ(legacy_app_data_dir(), app_dir() / "data");
}

class LegacyCopy : public test_support::TempDataDirTest {
 protected:
  fs::path make_dir(const char* name) {
    fs::path p = root_ / name;
    fs::create_directories(p);
    return p;
  }
  static void put(const fs::path& p, const std::string& text) { core::write_file(p, text); }
  // A file that should have been copied but was not shows as "<missing>" in the failure.
  static std::string get(const fs::path& p) { return core::read_file(p).value_or("<missing>"); }
};

// For each file the first candidate that has it wins: users.json comes from bundle although legacy
// has one too. A file already in the data folder wins over both, and names outside the known list,
// such as notes.txt, stay behind.
TEST_F(LegacyCopy, PrecedenceNeverOverwriteAndKeptAttributes) {
  fs::path bundle = make_dir("bundle");
  fs::path legacy = make_dir("legacy");
  fs::create_directories(data_);
  put(bundle / "users.json", "bundle-users");
  put(legacy / "users.json", "legacy-users");
  put(legacy / "sessions.json", "legacy-sessions");
  put(legacy / "config.json", "legacy-config");
  put(legacy / "notes.txt", "not migrated");
  put(data_ / "config.json", "mine");
  fs::create_directories(legacy / "feedback.json");  // not a regular file, and not listed
  ::chmod((legacy / "sessions.json").c_str(), 0600);
  // Two days back, so that a copy which took the current time instead of the source's would be
  // noticed.
  auto old_time = fs::last_write_time(legacy / "sessions.json") - std::chrono::hours(48);
  fs::last_write_time(legacy / "sessions.json", old_time);

  // The list names legacy twice and ends with the target itself; neither may change the result.
  copy_legacy_files(data_, {bundle, legacy, legacy, data_});

  EXPECT_EQ(get(data_ / "users.json"), "bundle-users");
  EXPECT_EQ(get(data_ / "sessions.json"), "legacy-sessions");
  EXPECT_EQ(get(data_ / "config.json"), "mine");
  EXPECT_FALSE(fs::exists(data_ / "notes.txt"));
  EXPECT_FALSE(fs::exists(data_ / "feedback.json"));
  EXPECT_EQ(fs::last_write_time(data_ / "sessions.json"), old_time);
  EXPECT_EQ(fs::status(data_ / "sessions.json").permissions(), fs::perms(0600));
  EXPECT_EQ(get(legacy / "users.json"), "legacy-users");  // copied, not moved
  // A finished copy must leave no temporary file next to the real one.
  for (const auto& entry : fs::directory_iterator(data_))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(LegacyCopy, CandidateThatIsTheDataDirectoryIsSkipped) {
  fs::create_directories(data_);
  put(data_ / "users.json", "x");
  // "data/." is the same folder under another spelling, so comparing the path texts would not find
  // it out. The second candidate does not exist and must be passed over without an error.
  copy_legacy_files(data_, {data_ / ".", root_ / "missing"});
  EXPECT_EQ(get(data_ / "users.json"), "x");
}

TEST_F(LegacyCopy, FailedCopyIsReportedAndTheNextFileStillCopied) {
  fs::path legacy = make_dir("legacy");
  fs::create_directories(data_);
  put(legacy / "config.json", "c");
  put(legacy / "users.json", "u");
  // A folder in the way of the temporary copy makes exactly this one file fail.
  fs::create_directories(data_ / "config.json.migrating.tmp" / "blocker");
  // Captures only the output of this one call, since the report of the failed copy goes to stderr.
  testing::internal::CaptureStderr();
  copy_legacy_files(data_, {legacy});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Traceback (most recent call last):"), std::string::npos) << err;
  EXPECT_NE(err.find("config.json"), std::string::npos);
  EXPECT_FALSE(fs::exists(data_ / "config.json"));
  EXPECT_EQ(get(data_ / "users.json"), "u");
}

TEST_F(LegacyCopy, PreparationCreatesTheFolderOnceAndStripsPasswords) {
  fs::create_directories(data_);
  put(data_ / "client_prefs.json", R"({"zuno:adminAccount": "{\"phone\":\"1\",\"pw\":\"s\"}"})");
  prepare_data_dir_once();
  // The space after the colon shows that the value was parsed and written again without its "pw".
  EXPECT_EQ(read_client_prefs()["zuno:adminAccount"], R"({"phone": "1"})");
  // The mark stands: a second call does nothing, even after the file changes again.
  put(data_ / "client_prefs.json", R"({"zuno:adminAccount": "{\"pw\":\"s\"}"})");
  // Preparation through either function sets the same mark, so this call must leave the new "pw"
  // where it is.
  ensure_dirs();
  EXPECT_EQ(read_client_prefs()["zuno:adminAccount"], R"({"pw":"s"})");
}

TEST_F(LegacyCopy, PreparationCreatesMissingParents) {
  // Two levels are missing below data_, so creating just the last folder would fail. The database
  // path must follow the new folder as well.
  set_data_dir_for_tests(data_ / "a" / "b");
  ensure_dirs();
  EXPECT_TRUE(fs::is_directory(data_ / "a" / "b"));
  EXPECT_EQ(default_db_path(), data_ / "a" / "b" / "image_index.sqlite3");
}

}  // namespace
}  // namespace zuno::settings
