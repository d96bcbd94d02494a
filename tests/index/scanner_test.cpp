// Library scan: the directory filter, the parallel walk, unreliable roots, stop and stall.
#include "index/scanner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "core/fs.hpp"
#include "index/index_test_support.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::index {
namespace {

using testing::IndexTempDir;
namespace fs = std::filesystem;

// A listing that fails for some folders and blocks in others until released.
class FakeLister : public DirLister {
 public:
  // Both sets are read without the lock, so fill them before the scan starts. Names must match the
  // scanned path exactly.
  std::set<std::string> fail, hang;
  std::optional<DirListing> list(const std::string& dir) override {
    if (fail.count(dir)) return std::nullopt;
    if (hang.count(dir)) {
      std::unique_lock lock(mutex_);
      // Once released, later calls pass straight through; a blocked folder is then reported as
      // unreadable.
      cv_.wait(lock, [&] { return released_; });
      return std::nullopt;
    }
    return native_dir_lister()->list(dir);
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

class ScannerTest : public IndexTempDir {
 protected:
  void SetUp() override {
    IndexTempDir::SetUp();
    reset_cache_skip_roots();
    lib_ = (dir_ / "lib").string();
  }
  void TearDown() override {
    // Frees a listing that a stopped or stalled scan left blocked, before the folders are deleted.
    if (lister_) lister_->release();
    reset_cache_skip_roots();
    IndexTempDir::TearDown();
  }
  // Made on first use, so a test that never asks for it has nothing to release.
  std::shared_ptr<FakeLister> lister() {
    if (!lister_) lister_ = std::make_shared<FakeLister>();
    return lister_;
  }
  // Cuts lib_ and the slash after it; each path must lie under lib_.
  std::vector<std::string> relative(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.substr(lib_.size() + 1));
    return out;
  }
  std::string lib_;
  std::shared_ptr<FakeLister> lister_;
};

TEST_F(ScannerTest, DirectoryFilterRules) {
  // The cache root and what lies under it are dropped. The match ends at a path separator, so
  // "preview-cache2" is kept although it begins with the same text.
  std::string cache_root = (dir_ / "data" / "preview-cache").string();
  // "thumbs" and "previews" are dropped only when both stand side by side, in any letter case.
  // With one alone, or with no sibling list given, the folder is kept.
  std::vector<std::string> both = {"Thumbs", "previews", "other"};
  std::vector<std::string> only = {"thumbs", "other"};
  struct Case {
    std::string parent, name;
    const std::vector<std::string>* siblings;
    bool keep;
  };
  std::vector<Case> cases = {
      {"/lib", "photos", nullptr, true},
      {"/lib", ".git", nullptr, false},
      {"/lib", "共享盘找图预览图缓存-勿删！！", nullptr, false},
      {"/lib", "$RECYCLE.BIN", nullptr, false},
      {"/lib", "System Volume Information", nullptr, false},
      {"/lib", "Zuno系统-本地缓存预览", nullptr, false},
      {"/lib", "Thumbs", &both, false},
      {"/lib", "previews", &both, false},
      {"/lib", "thumbs", &only, true},
      {"/lib", "thumbs", nullptr, true},
      {(dir_ / "data").string(), "preview-cache", nullptr, false},
      {cache_root + "/thumbs", "x", nullptr, false},
      {(dir_ / "data").string(), "preview-cache2", nullptr, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_scan_dir(c.parent, c.name, c.siblings), c.keep) << c.parent << " " << c.name;
  }
}

// Of the 15 files 6 remain. Endings match in any letter case and only the last one counts, so
// archive.jpg.zip is no picture.
TEST_F(ScannerTest, WalkFindsImagesAndSkipsCacheFolders) {
  for (std::string f : {"photo.JPG", "design.PSB", "notes.txt", "archive.jpg.zip", ".hidden.png",
                        ".git/a.png", "共享盘找图预览图缓存-勿删！！/a.png", "old 预览缓存/b.png",
                        "cache/thumbs/c.jpg", "cache/previews/d.png", "cache/e.png",
                        "onlythumbs/thumbs/f.jpg", "Sub/b.png", "sub/a.png", "$Recycle.Bin/g.png"}) {
    write(fs::path(lib_) / f);
  }
  std::vector<core::Json> payloads;
  std::mutex m;
  auto result = scan_image_paths_and_dirs_for_roots(
      {lib_}, [&](const core::Json& p) {
        std::lock_guard lock(m);
        payloads.push_back(p);
      });
  // The order ignores letter case: "sub/a.png" comes before "Sub/b.png" because a sorts before b.
  // Two separate folders need a file system that tells case apart.
  std::vector<std::string> want = {"cache/e.png", "design.PSB", "onlythumbs/thumbs/f.jpg",
                                   "photo.JPG", "sub/a.png", "Sub/b.png"};
  EXPECT_EQ(relative(result.image_paths), want);
  EXPECT_EQ(result.per_root_found.at(lib_), 6);
  EXPECT_TRUE(result.unreliable_roots.empty());
  // lib, cache, onlythumbs, onlythumbs/thumbs, Sub, sub
  EXPECT_EQ(result.dir_records.size(), 6u);
  ASSERT_FALSE(payloads.empty());
  const auto& first = payloads.front();
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // Fixes the order of the keys in a progress report, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"dirs_scanned", "images_found", "current_path",
                                            "root_index", "root_total", "root_path",
                                            "per_root_found"}));
  EXPECT_EQ(first["root_total"], 1);
  EXPECT_EQ(first["per_root_found"][0]["path"], lib_);
}

TEST_F(ScannerTest, NestedRootsReturnEachFileOnce) {
  write(fs::path(lib_) / "a.png");
  write(fs::path(lib_) / "inner" / "b.png");
  write(fs::path(lib_) / "inner" / "c.png");
  std::string inner = lib_ + "/inner";
  auto result = scan_image_paths_and_dirs_for_roots({lib_, inner});
  EXPECT_EQ(result.image_paths.size(), 3u);
  // Only the sum is checked, since either root may be credited with the files in "inner". a.png
  // lies under lib_ alone, hence the minimum of 1 below.
  EXPECT_EQ(result.per_root_found.at(lib_) + result.per_root_found.at(inner), 3);
  EXPECT_GE(result.per_root_found.at(lib_), 1);
}

TEST_F(ScannerTest, UnlistableFoldersMarkTheirRootUnreliable) {
  std::string other = (dir_ / "other").string();
  write(fs::path(lib_) / "good" / "a.png");
  write(fs::path(lib_) / "locked" / "b.png");
  write(fs::path(other) / "c.png");
  std::string dead = (dir_ / "dead").string();
  fs::create_directories(dead);
  auto l = lister();
  l->fail = {lib_ + "/locked", dead};
  // The options are filled by position, so this line and the similar ones below depend on the
  // order of the fields.
  auto result = scan_image_paths_and_dirs_for_roots({lib_, other, dead}, {}, {}, {4, 0, l, 1.0, {}});
  EXPECT_EQ(result.image_paths, (std::vector<std::string>{lib_ + "/good/a.png", other + "/c.png"}));
  // The trouble stays with its own root: "other" remains reliable, and lib_ still returns the
  // picture from its readable folder.
  EXPECT_EQ(result.unreliable_roots, (std::set<std::string>{lib_, dead}));
  // A root that cannot be listed still has an entry, with 0; at() would throw if it were absent.
  EXPECT_EQ(result.per_root_found.at(dead), 0);
  EXPECT_FALSE(result.stalled);
}

TEST_F(ScannerTest, StopRequestEndsAHangingWalk) {
  write(fs::path(lib_) / "a.png");
  write(fs::path(lib_) / "stuck" / "b.png");
  auto l = lister();
  l->hang = {lib_ + "/stuck"};
  std::atomic<int> polls{0};
  auto result = scan_image_paths_and_dirs_for_roots(
      {lib_}, {}, [&] { return ++polls > 1; }, {2, 3600, l, 0.1, {}});
  EXPECT_FALSE(result.stalled);
  EXPECT_EQ(result.image_paths, std::vector<std::string>{lib_ + "/a.png"});
  // A stop is not a fault of the drive, so no root is marked although "stuck" was never read.
  EXPECT_TRUE(result.unreliable_roots.empty());
}

TEST_F(ScannerTest, StalledWalkReturnsWithEveryRootUnreliable) {
  std::string other = (dir_ / "other").string();
  write(fs::path(lib_) / "a.png");
  write(fs::path(lib_) / "stuck" / "b.png");
  write(fs::path(other) / "c.png");
  auto l = lister();
  l->hang = {lib_ + "/stuck"};
  auto result = scan_image_paths_and_dirs_for_roots({lib_, other}, {}, {}, {2, 0.2, l, 0.1, {}});
  EXPECT_TRUE(result.stalled);
  // Unlike a single failed folder, a stall condemns every root, even "other", whose only folder
  // was read in full. The pictures found so far are still returned.
  EXPECT_EQ(result.unreliable_roots, (std::set<std::string>{lib_, other}));
  EXPECT_EQ(result.image_paths.size(), 2u);
  auto log = core::read_file(settings::runtime_log_path());
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("\"event\":\"scan_stall_watchdog\""), std::string::npos);
  // The two folders are lib_ and "other"; the blocked one never finished and is not counted.
  EXPECT_NE(log->find("无进展(已扫 2 个目录),判定共享盘无响应"), std::string::npos);
}

// Each write replaces the whole table: "/lib/a" vanishes with the second write, "/lib" takes the
// new time 3, and an empty list clears everything.
TEST_F(ScannerTest, DirCacheHoldsExactlyTheLastScan) {
  Db db = connect_db();
  write_dir_cache(db, {{"/lib", 1}, {"/lib/a", 2}});
  write_dir_cache(db, {{"/lib", 3}});
  db.commit();
  auto st = db.prepare("SELECT path, mtime_ns FROM index_dirs");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "/lib");
  EXPECT_EQ(st.int64(1), 3);
  EXPECT_FALSE(st.step());
  write_dir_cache(db, {});
  db.commit();
  auto n = db.prepare("SELECT COUNT(*) FROM index_dirs");
  n.step();
  EXPECT_EQ(n.int64(0), 0);
}

TEST(ScannerText, SortKeyLowersEveryLetter) {
  // Letters beyond ASCII are lowered too, as Ä shows.
  EXPECT_EQ(path_sort_key("/A/Ä.PNG"), "/a/ä.png");
  // Double slashes, "." and the last slash disappear, and "c/.." cancels out.
  EXPECT_EQ(norm_scan_path("/a//b/./c/../d/"), "/a/b/d");
  // Large lists are sorted in merged chunks; the order is the same.
  std::vector<std::string> paths;
  // 7919 and 30011 share no factor, so i * 7919 % 30011 yields each number below 30011 once, in
  // mixed order. All keys differ, so there is only one correct order and an unstable sort can
  // serve as the reference.
  for (int i = 0; i < 30011; ++i) paths.push_back("/L/" + std::to_string((i * 7919) % 30011) + (i % 2 ? "A" : "b"));
  auto want = paths;
  std::sort(want.begin(), want.end(),
            [](const std::string& a, const std::string& b) { return path_sort_key(a) < path_sort_key(b); });
  sort_scan_paths(paths);
  EXPECT_EQ(paths, want);
}

}  // namespace
}  // namespace zuno::index
