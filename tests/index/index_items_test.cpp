// Index item preparation: roots, queue order, per-file actions, the ordered pool, stages,
// reliability rules and the pending-thumbnail catch-up.
#include "index/index_items.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/fs.hpp"
#include "core/spare_hands.hpp"
#include "imaging/encode.hpp"
#include "imaging/regions.hpp"
#include "index/index_test_support.hpp"

namespace zuno::index {
namespace {

using testing::IndexTempDir;
namespace fs = std::filesystem;

class IndexItemsTest : public IndexTempDir {
 protected:
  std::string png(const std::string& name, int w, int h) {
    auto img = imaging::make_image(w, h, imaging::PixelMode::RGB);
    for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<std::uint8_t>(i * 7);
    auto path = dir_ / "lib" / name;
    write(path, imaging::encode_png(img));
    return path.string();
  }
};

TEST(IndexRoots, Normalize) {
  EXPECT_TRUE(normalize_index_roots(std::string("  ")).empty());
  EXPECT_EQ(normalize_index_roots(std::vector<std::string>{" /lib/ ", "/lib", "", "/other"}),
            (std::vector<std::string>{"/lib", "/other"}));
  EXPECT_EQ(normalize_index_roots(std::vector<library::LibraryRoot>{{"/a", false}, {"/b", true}}),
            std::vector<std::string>{"/b"});
}

TEST(IndexQueue, RasterFirstThenPhotoshopThenIllustrator) {
  auto q = prioritized_index_items({"a.png", "b.psd", "c.ai", "d.jpg", "e.PSB"});
  std::vector<std::string> order;
  for (const auto& i : q.items) order.push_back(i.path + "|" + std::string(i.queue_label));
  EXPECT_EQ(order, (std::vector<std::string>{"a.png|JPG/PNG 普通图片", "d.jpg|JPG/PNG 普通图片",
                                             "b.psd|PSD/PSB 内嵌缩略图", "e.PSB|PSD/PSB 内嵌缩略图",
                                             "c.ai|AI 渲染"}));
  EXPECT_EQ(q.stats.raster, 5);
  EXPECT_EQ(q.stats.design_ready + q.stats.design_deferred, 0);
  EXPECT_EQ(priority_index_start_message("正在更新索引", q.stats),
            "正在更新索引：优先处理 JPG/PNG 等普通图片 5 张，已有 PSD/PSB/AI 预览 0 个，待慢慢生成预览 0 个");
}

TEST_F(IndexItemsTest, PerFileActions) {
  std::string same = png("same.png", 40, 30);
  std::string changed = png("changed.png", 40, 30);
  std::string tall = png("tall.png", 100, 3000);
  std::string empty_psb = (dir_ / "lib" / "empty.psb").string();
  std::string empty_jpg = (dir_ / "lib" / "empty.jpg").string();
  write(empty_psb, "");
  write(empty_jpg, "");
  FileStat s1 = stat_file(same), s2 = stat_file(changed), s3 = stat_file(tall);
  ASSERT_GT(imaging::expected_region_tile_count(100, 3000), 0);
  ExistingRecords recs = {{same, {s1.size, s1.mtime_ns, 40, 30}},
                          {changed, {s2.size, s2.mtime_ns - 1, 40, 30}},
                          {tall, {s3.size, s3.mtime_ns, 100, 3000}}};
  SharedRecordMaps maps(recs, {{tall, 1}});

  auto skip = prepare_index_item({same}, maps);
  EXPECT_EQ(skip.action, ItemAction::skip);
  EXPECT_FALSE(skip.error);
  EXPECT_TRUE(skip.thumb_ok);
  EXPECT_TRUE(skip.thumb);  // the lost thumbnail is made again
  EXPECT_FALSE(prepare_index_item({same}, maps).thumb);

  auto idx = prepare_index_item({changed}, maps);
  EXPECT_EQ(idx.action, ItemAction::index);
  EXPECT_EQ(idx.features.width, 40);
  EXPECT_EQ(idx.features.phash.size(), 16u);
  EXPECT_TRUE(idx.regions.empty());

  // A new tall file gets its fingerprint and its tiles from one decode; they match the tiles
  // cut on their own.
  SharedRecordMaps none;
  auto fresh = prepare_index_item({tall}, none);
  EXPECT_EQ(fresh.action, ItemAction::index);
  auto alone = imaging::extract_region_features_from_path(tall);
  ASSERT_EQ(fresh.regions.size(), alone.size());
  EXPECT_EQ(fresh.regions.back().features.phash, alone.back().features.phash);
  EXPECT_EQ(fresh.features.phash, imaging::extract_features_from_path(tall).phash);

  auto reg = prepare_index_item({tall}, maps);
  EXPECT_EQ(reg.action, ItemAction::regions);
  EXPECT_EQ(static_cast<int>(reg.regions.size()), imaging::expected_region_tile_count(100, 3000));
  EXPECT_TRUE(reg.features.phash.empty());

  auto del = prepare_index_item({empty_psb, true, PSD_QUEUE_LABEL}, maps);
  EXPECT_EQ(del.action, ItemAction::remove);
  EXPECT_FALSE(del.thumb_ok);
  EXPECT_FALSE(del.error);

  auto zero_jpg = prepare_index_item({empty_jpg}, maps);
  ASSERT_TRUE(zero_jpg.error);
  EXPECT_TRUE(is_skippable_missing_file(empty_jpg, *zero_jpg.error));

  auto gone = prepare_index_item({(dir_ / "lib" / "gone.png").string()}, maps);
  ASSERT_TRUE(gone.error);
  EXPECT_EQ(gone.error->kind, core::ErrorKind::not_found);
  EXPECT_FALSE(gone.stat);
}

TEST(IndexPool, ResultsInOrderWithBoundedWindowAndCancel) {
  constexpr int kWorkers = 3;
  std::vector<IndexItem> items;
  for (int i = 0; i < 100; ++i) items.push_back(IndexItem{std::to_string(i)});
  std::atomic<int> running{0}, max_running{0}, consumed{0}, max_ahead{0}, started{0};
  auto prepare = [&](const IndexItem& item, const SharedRecordMaps&) {
    int now = ++running;
    int prev = max_running.load();
    while (now > prev && !max_running.compare_exchange_weak(prev, now)) {
    }
    int ahead = std::stoi(item.path) - consumed.load();
    prev = max_ahead.load();
    while (ahead > prev && !max_ahead.compare_exchange_weak(prev, ahead)) {
    }
    ++started;
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (std::stoi(item.path) % 3)));
    --running;
    PreparedItem out;
    out.path = item.path;
    return out;
  };
  auto maps = std::make_shared<SharedRecordMaps>();
  {
    PreparedItemStream stream(items, maps, kWorkers, prepare, 2 * kWorkers);
    for (int i = 0; i < 100; ++i) {
      auto item = stream.next();
      ASSERT_TRUE(item);
      EXPECT_EQ(item->path, std::to_string(i));
      ++consumed;
    }
    EXPECT_FALSE(stream.next());
  }
  EXPECT_LE(max_running.load(), kWorkers);
  EXPECT_LE(max_ahead.load(), 2 * kWorkers);

  started = 0;
  consumed = 0;
  PreparedItemStream stream(items, maps, kWorkers, prepare, 2 * kWorkers);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(stream.next());
    ++consumed;
  }
  stream.abandon();
  EXPECT_FALSE(stream.next());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(started.load(), 5 + 2 * kWorkers + 1);
}

TEST(IndexPool, SlowFirstItemDoesNotHoldUpTheOthers) {
  // The first file finishes only after 200 later ones were prepared: with a window of a few
  // items past the one being consumed that would never happen.
  constexpr int kWorkers = 3;
  constexpr int kCount = 300;
  ASSERT_GE(ordered_window(kWorkers), 200u);
  std::vector<IndexItem> items;
  for (int i = 0; i < kCount; ++i) items.push_back(IndexItem{std::to_string(i)});
  std::mutex lock;
  std::condition_variable changed;
  int finished = 0;
  bool first_waited = false;
  auto prepare = [&](const IndexItem& item, const SharedRecordMaps&) {
    std::unique_lock guard(lock);
    if (item.path == "0") {
      first_waited = changed.wait_for(guard, std::chrono::seconds(60), [&] { return finished >= 200; });
    } else {
      ++finished;
      changed.notify_all();
    }
    PreparedItem out;
    out.path = item.path;
    return out;
  };
  auto maps = std::make_shared<SharedRecordMaps>();
  PreparedItemStream stream(items, maps, kWorkers, prepare);
  for (int i = 0; i < kCount; ++i) {
    auto got = stream.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, std::to_string(i));
  }
  EXPECT_FALSE(stream.next());
  EXPECT_TRUE(first_waited);
}

TEST_F(IndexItemsTest, LargeIndexLoadsInRangesWithItsCropRows) {
  // Enough rows that they are read in id ranges on several connections. Every 7th picture has
  // a current crop row, every 11th (not 7th) one of an older version; one picture lies outside
  // the root.
  constexpr int kRows = 25003;
  Db db = connect_db();
  db.begin();
  {
    auto& img = db.cached(
        "INSERT INTO images (path, name, file_size, mtime_ns, width, height, phash, dhash, color_json, "
        "indexed_at) VALUES (?, 'n', ?, ?, 10, 20, '0', '0', '[]', 0)");
    auto& crop = db.cached(
        "INSERT INTO image_crops (image_id, version, width, height, points, canvas, indexed_at) "
        "VALUES (?, ?, 1, 1, X'', X'', 0)");
    for (int i = 1; i <= kRows; ++i) {
      img.reset();
      img.bind(1, (i == kRows ? "/other/p" : "/lib/p") + std::to_string(i)).bind(2, i).bind(3, 1000 + i).run();
      const std::int64_t id = db.last_insert_rowid();
      if (i % 7 == 0 || i % 11 == 0) {
        crop.reset();
        crop.bind(1, id).bind(2, i % 7 == 0 ? imaging::CROP_SIGNATURE_VERSION : imaging::CROP_SIGNATURE_VERSION - 1).run();
      }
    }
  }
  db.commit();

  auto check = [&](const SharedRecordMaps& maps) {
    ASSERT_EQ(maps.size(), static_cast<std::size_t>(kRows - 1));
    for (int i = 1; i < kRows; ++i) {
      const std::string path = "/lib/p" + std::to_string(i);
      auto rec = maps.record(path);
      ASSERT_TRUE(rec) << path;
      EXPECT_EQ(rec->file_size, i);
      EXPECT_EQ(rec->mtime_ns, 1000 + i);
      ASSERT_EQ(maps.has_crop(path), i % 7 == 0) << path;
    }
    EXPECT_FALSE(maps.contains("/other/p" + std::to_string(kRows)));
  };
  auto maps = SharedRecordMaps::load(db, {"/lib"});
  check(*maps);
  EXPECT_TRUE(maps->orphan_crops_possible());  // a picture of the index was not loaded

  auto all = SharedRecordMaps::load(db, {"/lib", "/other"});
  EXPECT_FALSE(all->orphan_crops_possible());
  db.exec("DELETE FROM images WHERE path = '/lib/p14'");  // a build without crop rows deleted it
  auto orphaned = SharedRecordMaps::load(db, {"/lib", "/other"});
  EXPECT_TRUE(orphaned->orphan_crops_possible());
  EXPECT_EQ(orphaned->size(), static_cast<std::size_t>(kRows - 1));
}

TEST(IndexPool, FinishedResultsAreBoundedByBytes) {
  // Every result but the first holds 1 MiB and the budget is 3 MiB: while the first item is
  // worked on, the others may finish only until the budget is reached (plus the starts already
  // under way on the other workers), then they wait for the consumer. Without the budget all
  // of them would finish within the window. The first item goes on once the other workers wait
  // (lent) or too many results have finished.
  constexpr int kWorkers = 4;
  constexpr int kCount = 200;
  std::vector<IndexItem> items;
  for (int i = 0; i < kCount; ++i) items.push_back(IndexItem{std::to_string(i)});
  std::atomic<int> finished{0};
  std::atomic<int> finished_while_first{-1};
  auto prepare = [&](const IndexItem& item, const SharedRecordMaps&) {
    PreparedItem out;
    out.path = item.path;
    if (item.path == "0") {
      const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (finished.load() < 20 && core::lent_threads_waiting() < kWorkers - 1 &&
             std::chrono::steady_clock::now() < guard) {
        std::this_thread::yield();
      }
      finished_while_first = finished.load();
      return out;
    }
    out.crop = imaging::CropSignature{};
    out.crop->canvas_jpeg.assign(std::size_t{1} << 20, 'x');
    ++finished;
    return out;
  };
  auto maps = std::make_shared<SharedRecordMaps>();
  PreparedItemStream stream(items, maps, kWorkers, prepare, 0, std::int64_t{3} << 20);
  for (int i = 0; i < kCount; ++i) {
    auto got = stream.next();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->path, std::to_string(i));
  }
  EXPECT_FALSE(stream.next());
  EXPECT_GE(finished_while_first.load(), 2);
  EXPECT_LE(finished_while_first.load(), 2 + (kWorkers - 1));
}

TEST(IndexPool, RingOfResultsWrapsInOrder) {
  // A window of 5 over 1,000 items: every slot is used 166 times, and every result arrives once.
  std::vector<IndexItem> items;
  for (int i = 0; i < 1000; ++i) items.push_back(IndexItem{std::to_string(i)});
  auto prepare = [](const IndexItem& item, const SharedRecordMaps&) {
    PreparedItem out;
    out.path = item.path;
    return out;
  };
  auto maps = std::make_shared<SharedRecordMaps>();
  PreparedItemStream stream(items, maps, 4, prepare, 5);
  for (int i = 0; i < 1000; ++i) {
    auto got = stream.next();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->path, std::to_string(i));
  }
  EXPECT_FALSE(stream.next());
}

TEST_F(IndexItemsTest, PoolStartsTheBiggestWaitingFileFirstAndHandsOverItsSize) {
  // Two workers, a window of four: the big file at the window's end starts among the first two.
  // Each worker reads the sizes it finds unread before it picks, so whichever picks second has
  // seen the big one; the first started item waits for a second start, so that its worker
  // cannot come back for a third pick before the other has made its first.
  // An item may start while the other worker is still reading its size, and then carries none
  // (its preparation reads it); a size handed over is always the file's own.
  constexpr int kWorkers = 2;
  std::vector<IndexItem> items;
  std::vector<std::int64_t> sizes;
  for (int i = 0; i < 12; ++i) {
    const std::string body(i == 3 ? 200000 : 10 + i, 'x');
    const fs::path path = dir_ / ("file" + std::to_string(i));
    write(path, body);
    items.push_back(IndexItem{path.string()});
    sizes.push_back(static_cast<std::int64_t>(body.size()));
  }
  items.push_back(IndexItem{(dir_ / "missing").string()});  // read by the preparation itself
  std::mutex lock;
  std::condition_variable second_start;
  std::vector<std::string> started;
  std::atomic<int> wrong_sizes{0};
  std::atomic<bool> big_carried_size{false};
  auto prepare = [&](const IndexItem& item, const SharedRecordMaps&) {
    {
      std::unique_lock guard(lock);
      started.push_back(item.path);
      if (started.size() == 1) {
        second_start.wait_for(guard, std::chrono::seconds(10), [&] { return started.size() >= 2; });
      } else if (started.size() == 2) {
        second_start.notify_all();
      }
    }
    const auto at = std::find_if(items.begin(), items.end(), [&](const IndexItem& i) { return i.path == item.path; });
    const std::size_t k = static_cast<std::size_t>(at - items.begin());
    if (k < sizes.size() ? item.stat && item.stat->size != sizes[k] : item.stat.has_value()) ++wrong_sizes;
    if (k == 3 && item.stat) big_carried_size = true;
    PreparedItem out;
    out.path = item.path;
    return out;
  };
  auto maps = std::make_shared<SharedRecordMaps>();
  PreparedItemStream stream(items, maps, kWorkers, prepare);
  for (const auto& item : items) {
    auto got = stream.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, item.path);
  }
  EXPECT_FALSE(stream.next());
  ASSERT_EQ(started.size(), items.size());
  const auto first_two = std::vector<std::string>(started.begin(), started.begin() + kWorkers);
  EXPECT_NE(std::find(first_two.begin(), first_two.end(), items[3].path), first_two.end());
  EXPECT_EQ(wrong_sizes.load(), 0);
  // The big file is picked for the size read for it, so it always starts with it.
  EXPECT_TRUE(big_carried_size.load());
}

TEST(IndexStages, Board) {
  StageTracker t;
  t.scan_start = 100.0;
  t.dirs = 1400;
  t.imgs = 2200;
  auto scanning = build_index_stages(t, 101.26);
  EXPECT_EQ(core::json_compact(scanning),
            R"([{"key":"scan","label":"扫描素材库","state":"running","elapsed_sec":1.3,"detail":"1,400 个文件夹 · 2,200 张"},)"
            R"({"key":"raster","label":"建普通图缩略图","state":"pending","elapsed_sec":0.0,"done":0,"total":0},)"
            R"({"key":"design","label":"建 PSD/PSB/AI 预览","state":"pending","elapsed_sec":0.0,"done":0,"total":0}])");
  t.scan_end = 102.0;
  t.raster_total = 200;
  t.raster_start = 110.0;
  t.raster_done = 50;
  t.cur = "raster";
  auto running = build_index_stages(t, 120.0);
  ASSERT_EQ(running.size(), 2u);  // no design files: the stage is left out
  EXPECT_EQ(running[0]["state"], "done");
  EXPECT_EQ(running[1]["state"], "running");
  EXPECT_EQ(running[1]["elapsed_sec"], 10.0);
  EXPECT_EQ(running[1]["eta_sec"], 30);
  t.design_total = 3;
  auto pending = build_index_stages(t, 120.0);
  EXPECT_EQ(pending[2]["state"], "pending");
  EXPECT_EQ(pending[2]["total"], 3);
  EXPECT_FALSE(pending[2].contains("eta_sec"));
}

TEST(IndexReliability, EmptyRootWithRowsIsUnreliableAndKeepsItsRows) {
  SharedRecordMaps maps({{"/a/x.png", {}}, {"/b/y.png", {}}, {"/b/z.png", {}}}, {});
  std::unordered_map<std::string, std::int64_t> found = {{"/a", 0}, {"/b", 1}, {"/c", 0}};
  auto unreliable = scan_unreliable_roots(maps, {"/a", "/b", "/c"}, found, {});
  EXPECT_EQ(unreliable, std::set<std::string>{"/a"});
  EXPECT_EQ(prune_missing_paths(maps, {"/b/y.png"}, unreliable), std::vector<std::string>{"/b/z.png"});
}

TEST_F(IndexItemsTest, CatchUpFillsOnlyIndexedFilesThatExist) {
  std::string ok = png("ok.png", 20, 20);
  Db db = connect_db();
  imaging::ImageFeatures f;
  f.color.assign(64, 0.0);
  upsert_image(db, ok, stat_file(ok), f);
  upsert_image(db, "/gone/file.png", {1, 1}, f);
  for (auto p : {ok, std::string("/gone/file.png"), std::string("/not/indexed.png")})
    mark_thumb_state(db, p, false);
  db.commit();
  std::vector<std::string> reports;
  auto filled = fill_pending_thumbnails(db, {}, [&](std::int64_t d, std::int64_t t, std::int64_t f) {
    reports.push_back(std::to_string(d) + "/" + std::to_string(t) + ":" + std::to_string(f));
  });
  EXPECT_EQ(filled, 1);
  EXPECT_EQ(reports, std::vector<std::string>{"2/2:1"});
  auto st = db.prepare("SELECT path FROM pending_thumbs ORDER BY path");
  std::vector<std::string> left;
  while (st.step()) left.push_back(st.text(0));
  EXPECT_EQ(left, (std::vector<std::string>{"/gone/file.png", "/not/indexed.png"}));
}

}  // namespace
}  // namespace zuno::index
