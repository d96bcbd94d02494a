// Index runs: results, pruning only on reliable scans, stop, new-only fast skip, cache counts.
#include "index/index_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "imaging/encode.hpp"
#include "index/index_test_support.hpp"
#include "library/cache_locations.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::index {
namespace {

using testing::IndexTempDir;
namespace fs = std::filesystem;

// A folder in `fail` comes back unreadable at once, one in `hang` blocks until release(), and the
// rest go to the native lister. Folders are matched as exact strings, so a test has to spell them
// as the scan does: lib_ followed by "/name".
class FailingLister : public DirLister {
 public:
  // Read without the lock while the scan calls list(), so both sets must be filled before a run
  // starts.
  std::set<std::string> fail, hang;
  std::optional<DirListing> list(const std::string& dir) override {
    if (fail.count(dir)) return std::nullopt;
    if (hang.count(dir)) {
      std::unique_lock lock(m_);
      // The predicate makes release() permanent: a call that arrives after it does not wait. A
      // blocked call still ends as unreadable, never with a listing.
      cv_.wait(lock, [&] { return released_; });
      return std::nullopt;
    }
    return native_dir_lister()->list(dir);
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Fixture for whole runs over a library in lib_. A test that leaves lister_ empty scans with the
// default lister.
class IndexRunTest : public IndexTempDir {
 protected:
  void SetUp() override {
    IndexTempDir::SetUp();
    lib_ = (dir_ / "lib").string();
    reset_cache_skip_roots();
  }
  void TearDown() override {
    // A stalled run returns while a listing is still blocked in `hang`. It has to be let go before
    // the base class deletes the tree, or it would wait forever.
    if (lister_) lister_->release();
    IndexTempDir::TearDown();
  }
  // Byte i of the pixels is i * seed modulo 256, so different small seeds give different pictures
  // and the same seed gives the same one. With seed 2, byte 200 is 400 - 256 = 144.
  void png(const std::string& rel, int seed = 1) {
    auto img = imaging::make_image(16, 12, imaging::PixelMode::RGB);
    for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<std::uint8_t>(i * seed);
    write(fs::path(lib_) / rel, imaging::encode_png(img));
  }
  // Opens its own connection for each call, so it sees what a run has committed. The table name
  // goes into the SQL as it stands; pass literals only.
  std::int64_t rows(const std::string& table = "images") {
    Db db = connect_db();
    auto st = db.prepare("SELECT COUNT(*) FROM " + table);
    st.step();
    return st.int64(0);
  }
  // A log that cannot be read counts as empty, so a search in it simply finds nothing.
  std::string log_text() { return core::read_file(settings::runtime_log_path()).value_or(""); }
  IndexRunOptions opts() {
    IndexRunOptions o;
    o.workers = 4;
    o.scan.max_workers = 4;
    o.scan.worker_grace_sec = 0.1;
    // lister_ is looked at when opts() is called, so a test must set it first; options built
    // earlier keep the default lister.
    if (lister_) o.scan.lister = lister_;
    return o;
  }
  // Cuts the message at the elapsed time, which differs from run to run. Text after the time is
  // lost too, such as the closing hint of a stopped run. Without the marker, find() gives npos and
  // the whole message is returned.
  static std::string without_time(const core::Json& result) {
    std::string m = result["message"];
    return m.substr(0, m.find("，用时 "));
  }
  std::string lib_;
  std::shared_ptr<FailingLister> lister_;
};

// Each bad root must throw an error with the exact message and kind. An unticked root counts the
// same as no root at all.
TEST_F(IndexRunTest, BadRootsRaiseBeforeAnyWork) {
  write(dir_ / "file.txt");
  struct Case {
    IndexRootsInput roots;
    std::string message;
    core::ErrorKind kind;
  };
  std::string missing = (dir_ / "missing").string();
  std::string file = (dir_ / "file.txt").string();
  std::vector<Case> cases = {
      {std::string(""), "没有已勾选的素材库", core::ErrorKind::not_found},
      {std::vector<library::LibraryRoot>{{lib_, false}}, "没有已勾选的素材库", core::ErrorKind::not_found},
      {missing, "素材库不存在：" + missing, core::ErrorKind::not_found},
      {file, "素材库路径不是文件夹：" + file, core::ErrorKind::not_a_directory},
  };
  for (const auto& c : cases) {
    try {
      index_library(c.roots);
      // FAIL() returns from the test body, so the first root that is wrongly accepted ends the
      // loop.
      FAIL() << c.message;
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.kind(), c.kind);
    }
  }
  // The roots are checked before the database is opened, so a refused run leaves no database file
  // behind.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "image_index.sqlite3"));
}

// Three runs over six files: the first stores what it can, the second finds nothing changed, the
// third prunes one deleted file.
TEST_F(IndexRunTest, FullRunsIndexSkipPruneAndLogErrors) {
  png("a.png", 1);
  png("sub/b.png", 2);
  png("sub/c.png", 3);
  write(fs::path(lib_) / "garbage.png", "not an image at all");
  write(fs::path(lib_) / "empty.psd", "");
  // A valid picture, so its failure comes from the prepare hook below and not from its content.
  png("broken.png", 4);
  std::vector<core::Json> payloads;
  std::mutex m;
  auto cb = [&](const core::Json& p) {
    std::lock_guard lock(m);
    payloads.push_back(p);
  };
  // A real failure (unlike a vanished or non-image file) is counted and logged.
  auto o = opts();
  o.prepare = [](const IndexItem& item, const SharedRecordMaps& maps) {
    // Only broken.png gets the made-up error; the other files go through the real preparation.
    if (core::path_basename(item.path) != "broken.png") return prepare_index_item(item, maps);
    PreparedItem out;
    out.path = item.path;
    out.queue_label = item.queue_label;
    out.error = ItemError::from(core::Error(core::ErrorKind::io, "read failed"));
    return out;
  };
  auto first = index_library(lib_, "", cb, {}, o);
  EXPECT_EQ(first["indexed"], 3);
  EXPECT_EQ(first["skipped"], 2);  // the non-image and the empty PSD
  EXPECT_EQ(first["errors"], 1);
  EXPECT_EQ(first["thumbnailed"], 3);
  // Each file lands in exactly one count: 3 indexed + 2 skipped + 1 error = 6.
  EXPECT_EQ(first["total"], 6);
  EXPECT_FALSE(first.contains("mode"));
  // The last progress report is the result itself, so a listener needs no separate end signal.
  EXPECT_EQ(payloads.back(), first);
  auto page = read_index_errors();
  ASSERT_EQ(page["count"], 1);
  EXPECT_EQ(page["entries"][0]["path"], lib_ + "/broken.png");
  {
    // The inner block closes this connection before the second run starts.
    Db db = connect_db();
    EXPECT_EQ(read_app_meta(db, "cache_thumbs"), std::string("3"));
    EXPECT_EQ(read_app_meta(db, "cache_previews"), std::string("0"));
  }

  auto second = index_library(lib_, "", {}, {}, o);
  // The 5 skipped are the 3 stored pictures and the 2 files that are no pictures. broken.png was
  // never stored, so it is tried again and fails again.
  EXPECT_EQ(without_time(second),
            "更新索引完成：新增/修改 0，补局部索引 0 张/0 段，跳过未变化 5，生成缩略图 0，删除 0，清理旧预览 0，错误 1");
  EXPECT_EQ(second["deleted"], 0);

  fs::remove(fs::path(lib_) / "sub" / "c.png");
  auto third = index_library(lib_, "", {}, {}, o);
  EXPECT_EQ(third["deleted"], 1);
  // Three rows less the pruned c.png; the failed file never had a row.
  EXPECT_EQ(rows(), 2);
}

TEST_F(IndexRunTest, CacheCleanUpKeepsFilesWithoutCacheNames) {
  png("a.png", 1);
  const fs::path thumbs = library::active_cache_root() / "thumbs";
  // Forty letters and ".jpg" pass for a cache name. holiday.jpg has the same ending and folder but
  // survives, so the stem decides.
  const fs::path stale = thumbs / (std::string(40, 'b') + ".jpg");
  write(thumbs / "important.docx", "plan");
  write(thumbs / "holiday.jpg", "mine");
  write(stale, "old");
  index_library(lib_, "", {}, {}, opts());
  // The clean-up runs beside the run; its end is logged.
  for (int i = 0; i < 3000 && log_text().find("cache_clean_done") == std::string::npos; ++i) {
    // At most 3000 waits of 10 ms, about 30 seconds. The assertion after the loop tells a finished
    // clean-up from a timeout; looking at the files earlier would race with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(log_text().find("cache_clean_done"), std::string::npos);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(core::read_file(thumbs / "important.docx").value_or(""), "plan");
  EXPECT_TRUE(fs::exists(thumbs / "holiday.jpg"));
}

// One unreadable folder makes its whole root unreliable: the row of a.png stays although a.png is
// gone and its own folder was listed without trouble.
TEST_F(IndexRunTest, UnlistableFolderKeepsRowsAndWarns) {
  png("a.png");
  png("c.png");
  png("locked/b.png");
  index_library(lib_, "", {}, {}, opts());
  ASSERT_EQ(rows(), 3);
  lister_ = std::make_shared<FailingLister>();
  lister_->fail = {lib_ + "/locked"};
  fs::remove(fs::path(lib_) / "a.png");  // would be pruned by a reliable scan
  auto result = index_library(lib_, "", {}, {}, opts());
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(result["deleted"], 0);
  EXPECT_EQ(result["unreadable_roots"], core::Json::array({lib_}));
  // rfind() with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(result["message"]).rfind("⚠️ 有素材库盘这次没读到", 0), 0u);
  EXPECT_NE(log_text().find("index_skip_prune_partial"), std::string::npos);
  EXPECT_NE(log_text().find("index_skip_cache_clean"), std::string::npos);
}

// Here every listing succeeds but the library turns up empty. That is treated like a drive that
// was not read: both rows stay and the user is warned.
TEST_F(IndexRunTest, EmptiedLibraryDeletesNothing) {
  png("a.png");
  png("b.png");
  index_library(lib_, "", {}, {}, opts());
  fs::remove(fs::path(lib_) / "a.png");
  fs::remove(fs::path(lib_) / "b.png");
  auto result = index_library(lib_, "", {}, {}, opts());
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(result["deleted"], 0);
  // The closing quote matters: without it the text would also match the event
  // index_skip_prune_partial.
  EXPECT_NE(log_text().find("\"event\":\"index_skip_prune\""), std::string::npos);
  EXPECT_EQ(std::string(result["message"]).rfind("⚠️ 有素材库盘这次没读到", 0), 0u);
}

// The blocked folder is released only in TearDown, so index_library() returning at all shows that
// it does not wait for the stuck listing.
TEST_F(IndexRunTest, StalledScanReturnsAndKeepsEverything) {
  png("a.png");
  png("deep/b.png");
  index_library(lib_, "", {}, {}, opts());
  lister_ = std::make_shared<FailingLister>();
  lister_->hang = {lib_ + "/deep"};
  auto o = opts();
  o.scan.stall_sec = 0.2;
  auto result = index_library(lib_, "", {}, {}, o);
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(result["unreadable_roots"], core::Json::array({lib_}));
  EXPECT_NE(log_text().find("scan_stall_watchdog"), std::string::npos);
}

TEST_F(IndexRunTest, StopKeepsCommittedWorkAndDeletesNothing) {
  // Numbering from 100 gives every name three digits, so name order equals number order.
  for (int i = 0; i < 50; ++i) png("f" + std::to_string(100 + i) + ".png", i + 1);
  std::atomic<bool> stop{false};
  std::atomic<int> prepared{0};
  auto o = opts();
  // One worker makes the counts exact. The 45th file sets the stop and is still stored, and no
  // 46th is begun; more workers could have others in hand at that moment.
  o.workers = 1;
  o.prepare = [&](const IndexItem& item, const SharedRecordMaps& maps) {
    auto out = prepare_index_item(item, maps);
    if (++prepared == 45) stop = true;
    return out;
  };
  auto result = index_library(lib_, "", {}, [&] { return stop.load(); }, o);
  EXPECT_EQ(result["stopped"], true);
  EXPECT_EQ(result["mode"], "full");
  EXPECT_EQ(result["processed"], 45);
  EXPECT_EQ(result["indexed"], 45);
  EXPECT_EQ(result["deleted"], 0);
  EXPECT_EQ(without_time(result), "已停止索引：已完成并保存 45 张，跳过 0，错误 0");
  EXPECT_EQ(rows(), 45);
  EXPECT_EQ(rows("index_dirs"), 0);  // an incomplete scan is never remembered

  // The next run continues: only the 5 left are fingerprinted.
  auto next = index_library(lib_, "", {}, {}, opts());
  EXPECT_EQ(next["indexed"], 5);
  EXPECT_EQ(next["skipped"], 45);
}

TEST_F(IndexRunTest, NewOnlyRunSkipsUnchangedFolders) {
  png("old/a.png", 1);
  png("old/b.png", 2);
  png("other/c.png", 3);
  index_library(lib_, "", {}, {}, opts());
  {
    Db db = connect_db();
    // A planted value: the true count is 3, so finding 7 later proves that new-only runs leave the
    // cache counts alone.
    db.exec("UPDATE app_meta SET value = '7' WHERE key = 'cache_thumbs'");
  }
  auto quiet = index_new_images(lib_, "", {}, {}, false, opts());
  EXPECT_EQ(quiet["mode"], "new");
  // Files in unchanged folders are not even queued: they add 3 to the skipped count and nothing to
  // the total.
  EXPECT_EQ(quiet["total"], 0);
  EXPECT_EQ(quiet["skipped"], 3);
  EXPECT_EQ(std::string(quiet["message"]).rfind("索引检查完成：新增/修改 0", 0), 0u);
  EXPECT_NE(log_text().find("增量:3 张所在目录未变化且已在库,已快速跳过"), std::string::npos);

  png("old/new.png", 4);    // the folder's time changes
  png("other/c.png", 9);    // overwritten in place: the folder's time does not
  auto found = index_new_images(lib_, "", {}, {}, false, opts());
  // Only old/new.png is found. The new content of other/c.png goes unnoticed because its folder
  // still looks unchanged.
  EXPECT_EQ(found["indexed"], 1);
  EXPECT_EQ(rows(), 4);
  Db db = connect_db();
  EXPECT_EQ(read_app_meta(db, "cache_thumbs"), std::string("7"));
}

// Holds the listing of one folder until enough files were prepared (so the walk is still going
// while they are), then lists it or, with `fail`, reports it unreadable.
class GatedLister : public DirLister {
 public:
  // `gated` is the folder to hold back, `after` the number of finished preparations that opens it.
  GatedLister(std::string gated, int after, bool fail) : gated_(std::move(gated)), after_(after), fail_(fail) {}
  std::optional<DirListing> list(const std::string& dir) override {
    if (dir == gated_) {
      // The wait gives up the lock, so prepared_one() can go on counting. The stored value is the
      // predicate's final answer: true when enough files were prepared, false after the timeout.
      std::unique_lock lock(m_);
      // The bound only keeps a broken build from hanging the suite; the test checks which
      // way the wait ended.
      opened_by_work_ = cv_.wait_for(lock, std::chrono::seconds(60), [&] { return prepared_ >= after_; });
      // Reported only after the wait, so the failure comes when pictures have already been
      // prepared.
      if (fail_) return std::nullopt;
    }
    return native_dir_lister()->list(dir);
  }
  void prepared_one() {
    std::lock_guard lock(m_);
    ++prepared_;
    cv_.notify_all();
  }
  // Also false if the gated folder was never listed.
  bool opened_by_work() {
    std::lock_guard lock(m_);
    return opened_by_work_;
  }

 private:
  std::string gated_;
  int after_;
  bool fail_;
  std::mutex m_;
  std::condition_variable cv_;
  int prepared_ = 0;
  bool opened_by_work_ = false;
};

// Fixture for runs in which listing and preparing overlap. It holds 35 pictures and one empty
// design file; the 30 pictures in "early" are enough to open a gate of 10 while "late" is held
// back.
class IndexOverlapTest : public IndexRunTest {
 protected:
  void SetUp() override {
    IndexRunTest::SetUp();
    for (int i = 0; i < 30; ++i) png("early/f" + std::to_string(100 + i) + ".png", i + 1);
    for (int i = 0; i < 5; ++i) png("late/g" + std::to_string(i) + ".png", 50 + i);
    write(fs::path(lib_) / "late" / "d.psd", "");  // design files still come after the pictures
  }
  IndexRunOptions gated(const std::shared_ptr<GatedLister>& lister, int workers = 4) {
    IndexRunOptions o = opts();
    o.workers = workers;
    o.scan.lister = lister;
    // Counts a file after its preparation has ended. The hook holds its own shared pointer, so the
    // lister lives as long as the hook does.
    o.prepare = [lister](const IndexItem& item, const SharedRecordMaps& maps) {
      auto out = prepare_index_item(item, maps);
      lister->prepared_one();
      return out;
    };
    return o;
  }
  // Returns each row as text with "|" after every column, so a lone count of 1 reads "1|".
  std::vector<std::string> table(const std::string& sql, const std::string& db_path = "") {
    Db db = connect_db(db_path);
    auto st = db.prepare(sql);
    std::vector<std::string> out;
    const int cols = sqlite3_column_count(st.handle());
    while (st.step()) {
      std::string row;
      for (int c = 0; c < cols; ++c) row += st.text(c) + "|";
      out.push_back(row);
    }
    return out;
  }
  // Sorted by path so that two databases compare row by row, whatever order the workers stored
  // them in.
  static constexpr const char* kFingerprints =
      "SELECT path, file_size, mtime_ns, width, height, phash, dhash, color_json FROM images ORDER BY path";
};

TEST_F(IndexOverlapTest, PicturesArePreparedWhileTheWalkGoesOn) {
  auto lister = std::make_shared<GatedLister>(lib_ + "/late", 10, false);
  std::vector<std::string> labels;
  std::mutex m;
  auto o = gated(lister);
  // The copy keeps the counting hook, which opens the gate, reachable once o.prepare is replaced.
  auto inner = o.prepare;
  o.prepare = [&, inner](const IndexItem& item, const SharedRecordMaps& maps) {
    {
      std::lock_guard lock(m);
      labels.emplace_back(item.queue_label);
    }
    return inner(item, maps);
  };
  auto result = index_library(lib_, "", {}, {}, o);
  EXPECT_TRUE(lister->opened_by_work());
  EXPECT_EQ(result["indexed"], 35);
  EXPECT_EQ(result["skipped"], 1);  // the empty design file
  EXPECT_EQ(result["total"], 36);
  EXPECT_EQ(result["processed"], 36);
  EXPECT_EQ(rows(), 35);
  // The library folder itself, "early" and "late".
  EXPECT_EQ(rows("index_dirs"), 3);
  ASSERT_EQ(labels.size(), 36u);
  // The design file is handed out after every picture. Labels are noted as the workers start, so
  // up to three pictures handed out just before it (one per other worker) may be noted after it.
  const auto design = std::find(labels.begin(), labels.end(), std::string(PSD_QUEUE_LABEL));
  ASSERT_NE(design, labels.end());
  // With 4 workers this is 35 - 3 = 32, the lowest position the design file may take.
  EXPECT_GE(design - labels.begin(), 35 - (o.workers - 1));

  // The new-only run decides while walking too: nothing changed, nothing prepared.
  auto quiet_lister = std::make_shared<GatedLister>("", 0, false);
  auto again = index_new_images(lib_, "", {}, {}, false, gated(quiet_lister));
  EXPECT_EQ(again["indexed"], 0);
  EXPECT_EQ(again["total"], 1);  // the empty design file is not stored, so it is looked at
  // The 35 stored pictures and the empty design file.
  EXPECT_EQ(again["skipped"], 36);
}

// "late" becomes unreadable after 10 preparations, so the run has begun storing work before it
// learns that the root is unreliable. New pictures must be kept and no row lost, in full and
// new-only runs alike.
TEST_F(IndexOverlapTest, AWalkThatFailsWhilePicturesArePreparedDeletesNothing) {
  index_library(lib_, "", {}, {}, opts());
  ASSERT_EQ(rows(), 35);
  fs::remove(fs::path(lib_) / "early" / "f100.png");  // a reliable walk would prune it
  int added = 0;
  for (bool new_only : {false, true}) {
    ++added;
    // For the new-only run the changed time is what sends the files of "early" to the prepare
    // hook; without them the gate would not open by work.
    png("early/n" + std::to_string(added) + ".png", 80 + added);  // the folder's time changes
    auto lister = std::make_shared<GatedLister>(lib_ + "/late", 10, true);
    auto result = new_only ? index_new_images(lib_, "", {}, {}, false, gated(lister))
                           : index_library(lib_, "", {}, {}, gated(lister));
    EXPECT_TRUE(lister->opened_by_work());
    EXPECT_EQ(result["indexed"], 1);
    EXPECT_EQ(result["deleted"], 0);
    EXPECT_EQ(result["unreadable_roots"], core::Json::array({lib_}));
    // The deleted f100.png still has its row, so the count only grows: 36, then 37.
    EXPECT_EQ(rows(), 35 + added);
    EXPECT_EQ(table("SELECT COUNT(*) FROM images WHERE path LIKE '%/f100.png'"), std::vector<std::string>{"1|"});
    EXPECT_EQ(table("SELECT COUNT(*) FROM images WHERE path LIKE '%/late/%'"), std::vector<std::string>{"5|"});
  }
  EXPECT_NE(log_text().find("index_skip_prune_partial"), std::string::npos);
}

TEST_F(IndexOverlapTest, AStopDuringTheWalkKeepsTheWorkAndTheNextRunContinues) {
  // One worker: the 10th file is prepared and stored before the stop is seen, the 11th never.
  auto lister = std::make_shared<GatedLister>(lib_ + "/late", 10, false);
  std::atomic<bool> stop{false};
  std::atomic<int> prepared{0};
  auto o = gated(lister, 1);
  auto inner = o.prepare;
  o.prepare = [&, inner](const IndexItem& item, const SharedRecordMaps& maps) {
    // The 10th call sees 9 and asks for the stop before its own preparation ends. Only after that
    // does the count reach 10 and open "late", so the walk is always stopped before it is
    // complete.
    if (prepared.load() == 9) stop = true;
    ++prepared;
    return inner(item, maps);
  };
  auto result = index_library(lib_, "", {}, [&] { return stop.load(); }, o);
  EXPECT_EQ(result["stopped"], true);
  EXPECT_EQ(result["indexed"], 10);
  EXPECT_EQ(result["deleted"], 0);
  EXPECT_EQ(rows(), 10);
  EXPECT_EQ(rows("index_dirs"), 0);  // an incomplete walk is never remembered

  auto next = index_new_images(lib_, "", {}, {}, false, opts());
  EXPECT_EQ(next["indexed"], 25);
  // The 10 pictures stored before the stop and the empty design file.
  EXPECT_EQ(next["skipped"], 11);
  EXPECT_EQ(rows(), 35);
  // The same fingerprints as one uninterrupted run with one worker listing and one preparing.
  const std::string ref = (dir_ / "ref.sqlite3").string();
  // The reference run goes into its own database over the same files. Equal tables show that
  // neither the stop nor the number of workers alters what is stored.
  auto plain = opts();
  plain.scan.max_workers = 1;
  plain.workers = 1;
  index_library(lib_, ref, {}, {}, plain);
  EXPECT_EQ(table(kFingerprints), table(kFingerprints, ref));
  EXPECT_EQ(table("SELECT path, region_index, x, y, width, height, phash, dhash, color_json FROM image_regions ORDER BY path, region_index"),
            table("SELECT path, region_index, x, y, width, height, phash, dhash, color_json FROM image_regions ORDER BY path, region_index", ref));
}

TEST(IndexRunText, ElapsedAndStoppedResult) {
  EXPECT_EQ(format_elapsed(3.0), "3.0");
  // Longer times are rounded to one decimal, while a short one such as 0.071 keeps two.
  EXPECT_EQ(format_elapsed(12.499), "12.5");
  EXPECT_EQ(format_elapsed(0.071), "0.07");
  IndexCounters c;
  c.indexed = 2;
  c.skipped = 3;
  c.errors = 1;
  // processed is the sum 2 + 3 + 1 = 6; the total of 10 is passed through as given.
  auto r = index_stopped_result("new", c, 10, 1.5, {"/lib"});
  // Compared as text, so the order of the keys is fixed as well as their values.
  EXPECT_EQ(core::json_compact(r),
            R"({"running":false,"mode":"new","stopped":true,"processed":6,"total":10,"indexed":2,)"
            R"("skipped":3,"thumbnailed":0,"region_images":0,"region_tiles":0,"cache_removed":0,)"
            R"("preview_cache_mode":"bulk","deleted":0,"errors":1,"elapsed_sec":1.5,"roots":["/lib"],)"
            R"("message":"已停止索引：已完成并保存 2 张，跳过 3，错误 1，用时 1.5s；未处理的图下次点“更新索引”会接着来。"})");
}

}  // namespace
}  // namespace zuno::index
