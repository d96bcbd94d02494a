// The full and new-only index runs. Everything that deletes (pruning, cache clean-up) is gated on
// a reliable scan: a share that blinked must never cost the index its rows or thumbnails.
#include "index/index_run.hpp"
#include "index/crop_index.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/memory.hpp"
#include "core/text.hpp"
#include "imaging/features.hpp"
#include "index/error_log.hpp"
#include "index/thumbnail_cache.hpp"
#include "settings/app_meta.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::index {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

constexpr int kBatch = 20;
constexpr std::int64_t UNREADABLE_LISTED = 200;

const char* kUnreadablePrefix =
    "⚠️ 有素材库盘这次没读到（云盘/网络盘可能临时断开），已保留它们的索引和缓存不动；等盘恢复后再点更新索引即可。";

// Which root a file belongs to: the innermost root that holds it.
class RootMatcher {
 public:
  explicit RootMatcher(const std::vector<std::string>& roots) {
    for (std::size_t i = 0; i < roots.size(); ++i) order_.push_back(i);
    std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
      return roots[a].size() > roots[b].size();
    });
    roots_ = roots;
  }
  std::optional<std::size_t> match(const std::string& path) const {
    for (std::size_t i : order_) {
      const std::string& r = roots_[i];
      if (path.size() < r.size() || path.compare(0, r.size(), r) != 0) continue;
      if (path.size() == r.size() || path[r.size()] == kSep ||
          (!r.empty() && (r.back() == kSep || r.back() == '/'))) {
        return i;
      }
    }
    return std::nullopt;
  }

 private:
  std::vector<std::string> roots_;
  std::vector<std::size_t> order_;
};

struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct RootProgress {
  std::int64_t scanned = 0;
  std::int64_t total = 0;
};

// The clean-up's expected names cost a stat per found file; they are computed on the clean-up's
// own thread so the run never waits for them.
void start_cache_clean_for(std::shared_ptr<const std::vector<std::string>> paths) {
  std::thread([paths] {
    try {
      ExpectedCacheNames names = expected_cache_names_for_paths(*paths);
      run_cache_clean(names.thumbs, names.previews);
    } catch (const std::exception& e) {
      settings::write_exception_log("index_cache_clean_failed", e);
    } catch (...) {
    }
  }).detach();
}

class IndexRun {
 public:
  IndexRun(bool new_only, const IndexRootsInput& root, const std::string& db_path,
           const IndexStatusCallback& cb, const StopFn& should_stop, bool fill_missing,
           const IndexRunOptions& options)
      : new_only_(new_only),
        db_path_(db_path),
        cb_(cb),
        should_stop_(should_stop),
        fill_missing_(fill_missing),
        options_(options),
        roots_(normalize_index_roots(root)),
        matcher_(roots_) {}

  core::Json run();

 private:
  bool stop_requested() const { return should_stop_ && should_stop_(); }
  double elapsed() const { return core::round2(core::unix_now() - start_); }
  void emit(const core::Json& payload) const {
    if (cb_) cb_(payload);
  }
  void check_roots() const;
  core::Json counters_into(core::Json payload) const { return counters_into(std::move(payload), c_); }
  core::Json counters_into(core::Json payload, const IndexCounters& counters) const;
  core::Json per_root_progress() const;
  core::Json progress(std::int64_t processed, const std::string& message) const;
  core::Json scan_payload(const core::Json& scan) const;
  core::Json stopped_result() const;
  void store(Db& db, const PreparedItem& item);
  void note_thumb_state(Db& db, const std::string& path, bool ok);
  void maybe_clean_cache(bool reliable, const std::shared_ptr<const std::vector<std::string>>& found);
  std::string prefix() const { return new_only_ ? "正在检查新增/修改图片" : "正在更新索引"; }

  bool new_only_;
  std::string db_path_;
  IndexStatusCallback cb_;
  StopFn should_stop_;
  bool fill_missing_;
  IndexRunOptions options_;
  std::vector<std::string> roots_;
  RootMatcher matcher_;
  double start_ = 0;
  StageTracker tracker_;
  std::vector<RootProgress> per_root_;
  IndexCounters c_;
  std::int64_t total_ = 0;
  std::int64_t thumbs_present_ = 0;
  std::int64_t previews_present_ = 0;
  std::shared_ptr<SharedRecordMaps> maps_;
  // Paths of pending_thumbs, so that the common case (thumbnail fine, not pending) costs no write.
  std::unordered_set<std::string> pending_;
  std::set<std::string> unreliable_;
  fs::path error_log_;
  std::vector<core::Json> samples_;
  // Files that are no picture or could not be read: skipped without an error record, but
  // counted and listed (the first UNREADABLE_LISTED) in the run's result.
  std::int64_t unreadable_ = 0;
  core::Json unreadable_files_ = core::Json::array();
};

void IndexRun::check_roots() const {
  if (roots_.empty()) throw core::Error(core::ErrorKind::not_found, "没有已勾选的素材库");
  for (const auto& r : roots_) {
    std::error_code ec;
    auto status = fs::status(fs::path(r), ec);
    if (!fs::exists(status)) throw core::Error(core::ErrorKind::not_found, "素材库不存在：" + r);
    if (!fs::is_directory(status)) {
      throw core::Error(core::ErrorKind::not_a_directory, "素材库路径不是文件夹：" + r);
    }
  }
}

core::Json IndexRun::counters_into(core::Json p, const IndexCounters& c) const {
  p["indexed"] = c.indexed;
  p["skipped"] = c.skipped;
  p["thumbnailed"] = c.thumbnailed;
  p["region_images"] = c.region_images;
  p["region_tiles"] = c.region_tiles;
  p["cache_removed"] = c.cache_removed;
  p["errors"] = c.errors;
  p["preview_cache_mode"] = preview_cache_mode();
  return p;
}

core::Json IndexRun::per_root_progress() const {
  core::Json list = core::Json::array();
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    list.push_back(core::Json{{"path", roots_[i]},
                              {"scanned", per_root_[i].scanned},
                              {"total", per_root_[i].total}});
  }
  return list;
}

core::Json IndexRun::progress(std::int64_t processed, const std::string& message) const {
  core::Json p{{"running", true}};
  if (new_only_) p["mode"] = "new";
  p["processed"] = processed;
  p["total"] = total_;
  p = counters_into(std::move(p));
  p["per_root_progress"] = per_root_progress();
  p["elapsed_sec"] = elapsed();
  p["stages"] = build_index_stages(tracker_, core::unix_now());
  p["message"] = message;
  return p;
}

// Runs on the scan's worker threads: reads only the scan payload, constant counters and the
// tracker's atomic counts.
core::Json IndexRun::scan_payload(const core::Json& scan) const {
  core::Json p{{"running", true}};
  if (new_only_) p["mode"] = "new";
  p["phase"] = "scan";
  p["processed"] = 0;
  p["total"] = scan["images_found"];
  p = counters_into(std::move(p), IndexCounters{});
  core::Json list = core::Json::array();
  for (const auto& r : scan["per_root_found"]) {
    list.push_back(core::Json{{"path", r["path"]}, {"scanned", r["found"]}, {"total", 0}});
  }
  p["per_root_progress"] = std::move(list);
  p["dirs_scanned"] = scan["dirs_scanned"];
  p["current"] = scan["current_path"];
  p["elapsed_sec"] = elapsed();
  p["stages"] = build_index_stages(tracker_, core::unix_now());
  p["message"] = "正在扫描素材库：" + std::to_string(scan["dirs_scanned"].get<std::int64_t>()) +
                 " 个文件夹，发现 " + std::to_string(scan["images_found"].get<std::int64_t>()) +
                 " 张图片";
  return p;
}

core::Json IndexRun::stopped_result() const {
  return index_stopped_result(new_only_ ? "new" : "full", c_, total_, elapsed(), roots_);
}

void IndexRun::store(Db& db, const PreparedItem& item) {
  const std::string& path = item.path;
  if (item.error) {
    if (is_skippable_missing_file(path, *item.error)) {
      ++c_.skipped;
      if (item.error->kind != core::ErrorKind::not_found &&
          !core::contains(core::ascii_lower(item.error->message), "no such file")) {
        if (++unreadable_ <= UNREADABLE_LISTED)
          unreadable_files_.push_back({{"path", path}, {"error", item.error->message}});
      }
    } else {
      ++c_.errors;
      record_index_error(path, *item.error, error_log_, samples_);
    }
    if (maps_->contains(path)) note_thumb_state(db, path, item.thumb_ok);
    return;
  }
  switch (item.action) {
    case ItemAction::remove:
      delete_image_rows(db, path);
      maps_->erase(path);
      ++c_.skipped;
      if (++unreadable_ <= UNREADABLE_LISTED)  // an empty design file
        unreadable_files_.push_back({{"path", path}, {"error", "空文件"}});
      note_thumb_state(db, path, true);
      return;
    case ItemAction::index: {
      upsert_image(db, path, *item.stat, item.features);
      int n = replace_image_regions(db, path, item.regions);
      c_.region_tiles += n;
      if (n > 0) ++c_.region_images;
      ++c_.indexed;
      break;
    }
    case ItemAction::regions: {
      int n = replace_image_regions(db, path, item.regions);
      c_.region_tiles += n;
      if (n > 0) ++c_.region_images;
      ++c_.skipped;
      break;
    }
    case ItemAction::skip:
      ++c_.skipped;
      break;
  }
  if (item.crop) replace_image_crop(db, path, *item.crop);
  note_thumb_state(db, path, item.thumb_ok);
}

void IndexRun::note_thumb_state(Db& db, const std::string& path, bool ok) {
  if (ok ? pending_.erase(path) > 0 : pending_.insert(path).second) mark_thumb_state(db, path, ok);
}

void IndexRun::maybe_clean_cache(bool reliable,
                                 const std::shared_ptr<const std::vector<std::string>>& found) {
  if (!reliable) {
    core::Json roots = core::Json::array();
    for (const auto& r : unreliable_) roots.push_back(r);
    settings::write_runtime_log("info", "index_skip_cache_clean",
                                "有素材库盘读不出/扫空,本轮跳过缓存清理以防误删共用缓存",
                                core::Json{{"roots", roots}});
    return;
  }
  if (stop_requested()) return;
  start_cache_clean_for(found);
}

core::Json IndexRun::run() {
  start_ = core::unix_now();
  tracker_.scan_start = start_;
  tracker_.cur = "scan";
  check_roots();
  per_root_.assign(roots_.size(), RootProgress{});

  Db db = connect_db(db_path_);
  error_log_ = reset_index_error_log();

  // The stored records (and, for the new-only run, the folder times of the last completed
  // scan) are read while the scan walks the library; the connection is used by one thread at a
  // time (the loader until it is joined below).
  std::unordered_map<std::string, std::int64_t> recorded;
  std::exception_ptr load_error;
  std::thread loader([&] {
    try {
      maps_ = SharedRecordMaps::load(db, roots_);
      auto st = db.prepare("SELECT path FROM pending_thumbs");
      while (st.step()) pending_.insert(st.text(0));
      if (new_only_) {
        auto dirs = db.prepare("SELECT path, mtime_ns FROM index_dirs");
        while (dirs.step()) recorded.emplace(dirs.text(0), dirs.int64(1));
      }
    } catch (...) {
      load_error = std::current_exception();
    }
  });
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{loader};

  // The walk runs on its own thread and tells this one of every folder it lists, so that the
  // pictures of folders already walked are prepared and stored while it goes on (on a share a
  // walk of a few hundred folders takes long). Nothing is deleted before the walk has ended and
  // was found reliable; what is stored meanwhile is ordinary, committed per-file work.
  // should_stop is asked on this thread only (before each stored item, and at least every
  // 0.2 s while it waits for the walk); the walk's supervisor sees what it answered.
  struct Feed {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<DirRecord, std::vector<std::string>>> folders;
    bool over = false;
  } feed;
  std::atomic<bool> stop_seen{false};
  std::atomic<bool> abort_walk{false};
  std::atomic<bool> walk_over{false};
  auto ask_stop = [&] {
    if (!stop_seen.load() && stop_requested()) stop_seen = true;
    return stop_seen.load();
  };
  ScanOptions scan_options = options_.scan;
  scan_options.on_folder = [&feed](const DirRecord& folder, std::vector<std::string> files) {
    if (files.empty()) return;
    std::lock_guard lock(feed.mutex);
    feed.folders.emplace_back(folder, std::move(files));
    feed.changed.notify_one();
  };
  ScanResult scan;
  std::exception_ptr scan_error;
  std::thread walker([&] {
    try {
      scan = scan_image_paths_and_dirs_for_roots(
          roots_,
          [this](const core::Json& sp) {
            tracker_.dirs = sp["dirs_scanned"].get<std::int64_t>();
            tracker_.imgs = sp["images_found"].get<std::int64_t>();
            emit(scan_payload(sp));
          },
          [&] { return abort_walk.load() || stop_seen.load(); },
          scan_options);
    } catch (...) {
      scan_error = std::current_exception();
    }
    std::lock_guard lock(feed.mutex);
    feed.over = true;
    walk_over = true;
    feed.changed.notify_one();
  });
  // Whatever way this frame is left, the walk is ended and joined first (it refers to it).
  struct WalkJoiner {
    std::thread& t;
    std::atomic<bool>& abort;
    ~WalkJoiner() {
      if (t.joinable()) {
        abort = true;
        t.join();
      }
    }
  } walk_joiner{walker, abort_walk};

  loader.join();
  if (load_error) std::rethrow_exception(load_error);

  PreparedItemStream stream(maps_, options_.workers, options_.prepare);
  std::int64_t n = 0;            // items consumed
  std::int64_t fast_skipped = 0;
  std::int64_t early_raster = 0;  // raster items queued while the walk went on
  std::optional<double> early_start;
  // Folders whose raster files were decided while the walk went on (design files wait for the
  // end of the walk, so that they still come after every picture).
  std::unordered_set<std::string, ViewHash, std::equal_to<>> early_dirs;
  bool stopped = false;

  // Stores one prepared item. While the walk goes on, the stage board (read by the walk's
  // progress) is left alone; the early items are added to it when the walk has ended.
  auto consume = [&](PreparedItem& item, bool walking) {
    ++n;
    double now = core::unix_now();
    if (walking) {
      if (!early_start) early_start = now;
    } else if (item.queue_label == RASTER_QUEUE_LABEL) {
      if (!tracker_.raster_start) tracker_.raster_start = now;
      ++tracker_.raster_done;
      tracker_.cur = "raster";
    } else {
      if (!tracker_.design_start) tracker_.design_start = now;
      ++tracker_.design_done;
      tracker_.cur = "design";
    }
    maps_->mark_seen(item.path);
    if (auto r = matcher_.match(item.path)) ++per_root_[*r].scanned;
    store(db, item);
    if (item.thumb) ++c_.thumbnailed;
    if (item.thumb_ok) ++thumbs_present_;
    if (item.preview_ok) ++previews_present_;
    if (n % kBatch == 0) {
      db.commit();
      if (!walking) {
        emit(progress(n, prefix() + "：" + std::to_string(n) + "/" + std::to_string(total_) +
                             preview_progress_suffix(c_.thumbnailed)));
      }
    }
  };

  // A new-only run skips a stored file of an unchanged folder without per-file work (a picture
  // the crop index lacks is looked at even there).
  auto fast_skip = [&](const std::string& path, bool dir_same) {
    if (!dir_same || !maps_->has_crop(path) || !maps_->mark_seen(path)) return false;
    if (auto r = matcher_.match(path)) {
      ++per_root_[*r].scanned;
      ++per_root_[*r].total;
    }
    ++fast_skipped;
    return true;
  };

  for (;;) {
    std::vector<std::pair<DirRecord, std::vector<std::string>>> folders;
    bool over = false;
    {
      std::unique_lock lock(feed.mutex);
      while (feed.folders.empty() && !feed.over &&
             static_cast<std::int64_t>(stream.appended()) <= n) {
        lock.unlock();
        const bool stop = ask_stop();
        lock.lock();
        if (stop) break;
        feed.changed.wait_for(lock, std::chrono::milliseconds(200),
                              [&] { return feed.over || !feed.folders.empty(); });
      }
      folders.swap(feed.folders);
      over = feed.over;
    }
    // What the walk has found by its end is queued below, in scan order.
    if (over || stop_seen.load()) break;
    std::vector<IndexItem> ready;
    for (auto& [folder, files] : folders) {
      early_dirs.insert(folder.path);
      bool dir_same = false;
      if (new_only_) {
        auto it = recorded.find(folder.path);
        dir_same = it != recorded.end() && it->second == folder.mtime_ns;
      }
      for (auto& item : prioritized_index_items(files).items) {
        if (!item.is_raster()) continue;
        if (new_only_ && fast_skip(item.path, dir_same)) continue;
        if (auto r = matcher_.match(item.path)) ++per_root_[*r].total;
        ++early_raster;
        ready.push_back(std::move(item));
      }
    }
    stream.append(std::move(ready));
    // Store what is prepared, looking for newly listed folders now and then.
    while (static_cast<std::int64_t>(stream.appended()) > n && !walk_over.load()) {
      if (ask_stop()) {
        db.commit();
        break;
      }
      std::optional<PreparedItem> item = stream.next();
      if (!item) break;
      consume(*item, true);
      if (n % 64 == 0) {
        std::lock_guard lock(feed.mutex);
        if (!feed.folders.empty()) break;
      }
    }
  }
  walker.join();
  if (scan_error) std::rethrow_exception(scan_error);
  tracker_.scan_end = core::unix_now();
  tracker_.dirs = static_cast<std::int64_t>(scan.dir_records.size());
  tracker_.imgs = static_cast<std::int64_t>(scan.image_paths.size());
  if (early_start) {
    tracker_.raster_start = early_start;
    tracker_.raster_done = n;
    tracker_.cur = "raster";
  }
  // One shared copy of the found paths serves both clean-up starts (they outlive the run).
  const auto found = std::make_shared<const std::vector<std::string>>(std::move(scan.image_paths));

  unreliable_ = scan_unreliable_roots(*maps_, roots_, scan.per_root_found, scan.unreliable_roots);
  const bool reliable = !found->empty() && unreliable_.empty();

  emit(progress(n, "正在清理非当前素材库路径的缓存图"));
  maybe_clean_cache(reliable, found);

  // The found files not decided while the walk went on, in scan order.
  std::vector<std::string> rest;
  {
    auto decided = [&](const std::string& p) {
      if (early_dirs.empty()) return false;
      std::string_view view(p);
      auto pos = view.find_last_of(kSep == '/' ? std::string_view("/") : std::string_view("\\/"));
      if (pos == std::string_view::npos) return false;
      if (!early_dirs.count(view.substr(0, pos)) && !early_dirs.count(view.substr(0, pos + 1))) {
        return false;
      }
      std::string ext = core::path_suffix_lower(p);
      return ext != ".psd" && ext != ".psb" && ext != ".ai";
    };
    for (const auto& p : *found) {
      if (!decided(p)) rest.push_back(p);
    }
  }

  // New-only: files of directories unchanged since the last completed scan need no work.
  std::vector<std::string> queued_paths;
  if (new_only_) {
    std::unordered_set<std::string, ViewHash, std::equal_to<>> unchanged;
    for (const auto& r : scan.dir_records) {
      auto it = recorded.find(r.path);
      if (it != recorded.end() && it->second == r.mtime_ns) unchanged.insert(r.path);
    }
    if (!unchanged.empty()) {
      // Chunks of the sorted paths are checked on a few threads (each path is marked by one
      // thread only); files of one folder mostly follow each other, so the folder test is
      // repeated only when the folder changes.
      const std::vector<std::string>& paths = rest;
      const std::size_t chunks = paths.size() >= 20000 ? 4 : 1;
      struct Part {
        std::vector<std::string> queued;
        std::vector<std::int64_t> per_root;
        std::int64_t skipped = 0;
      };
      std::vector<Part> parts(chunks);
      auto check = [&](std::size_t c) {
        Part& part = parts[c];
        part.per_root.assign(roots_.size(), 0);
        std::string_view last_parent;
        bool last_same = false;
        for (std::size_t i = paths.size() * c / chunks; i < paths.size() * (c + 1) / chunks; ++i) {
          const std::string& p = paths[i];
          std::string_view view(p);
          auto pos = view.find_last_of(kSep == '/' ? std::string_view("/") : std::string_view("\\/"));
          bool dir_same = false;
          if (pos != std::string_view::npos) {
            std::string_view parent = view.substr(0, pos);
            if (parent.data() && parent == last_parent) {
              dir_same = last_same;
            } else {
              dir_same = unchanged.count(parent) || unchanged.count(view.substr(0, pos + 1));
              last_parent = parent;
              last_same = dir_same;
            }
          }
          // A picture the crop index lacks is looked at even in an unchanged folder.
          if (dir_same && maps_->has_crop(p) && maps_->mark_seen(p)) {
            if (auto r = matcher_.match(p)) ++part.per_root[*r];
            ++part.skipped;
          } else {
            part.queued.push_back(p);
          }
        }
      };
      {
        std::vector<std::jthread> pool;
        for (std::size_t c = 1; c < chunks; ++c) pool.emplace_back(check, c);
        check(0);
      }
      for (auto& part : parts) {
        fast_skipped += part.skipped;
        for (std::size_t r = 0; r < roots_.size(); ++r) {
          per_root_[r].scanned += part.per_root[r];
          per_root_[r].total += part.per_root[r];
        }
        for (auto& q : part.queued) queued_paths.push_back(std::move(q));
      }
    } else {
      queued_paths = std::move(rest);
    }
    c_.skipped += fast_skipped;
    if (fast_skipped > 0) {
      settings::write_runtime_log(
          "info", "index_incremental_skip",
          "增量:" + std::to_string(fast_skipped) + " 张所在目录未变化且已在库,已快速跳过",
          core::Json{{"fast_skipped", fast_skipped}});
    }
  }
  const std::vector<std::string>& to_queue = new_only_ ? queued_paths : rest;

  PrioritizedItems queue = prioritized_index_items(to_queue);
  tracker_.raster_total = early_raster;
  for (const auto& item : queue.items) {
    if (item.is_raster()) {
      ++tracker_.raster_total;
    } else {
      ++tracker_.design_total;
    }
    if (auto r = matcher_.match(item.path)) ++per_root_[*r].total;
  }
  queue.stats.raster += early_raster;
  total_ = early_raster + static_cast<std::int64_t>(queue.items.size());

  if (ask_stop()) {
    db.commit();
    db.close();
    core::Json result = stopped_result();
    emit(result);
    return result;
  }

  emit(progress(n, priority_index_start_message(prefix(), queue.stats)));

  stream.append(std::move(queue.items));
  stream.close();
  for (;;) {
    if (stop_requested()) {
      db.commit();
      stopped = true;
      stream.abandon();
      break;
    }
    std::optional<PreparedItem> item = stream.next();
    if (!item) break;
    consume(*item, false);
  }
  stream.abandon();

  if (stopped) {
    db.commit();
    db.close();
    core::Json result = stopped_result();
    emit(result);
    write_index_error_summary(static_cast<std::size_t>(c_.errors), error_log_, samples_);
    return result;
  }

  // Pruning: never on the strength of an empty or partly unreadable scan.
  std::int64_t deleted = 0;
  std::vector<std::string> doomed;
  if (found->empty() && maps_->size() > 0) {
    settings::write_runtime_log("warning", "index_skip_prune", "扫描结果为空但索引非空,跳过删除以防误删",
                                core::Json{{"db_records", maps_->size()}});
  } else if (!unreliable_.empty()) {
    core::Json roots = core::Json::array();
    for (const auto& r : unreliable_) roots.push_back(r);
    settings::write_runtime_log("warning", "index_skip_prune_partial",
                                "部分素材库盘读不出/扫空,已保留其索引不删", core::Json{{"roots", roots}});
    doomed = prune_missing_paths(*maps_, unreliable_);
  } else {
    doomed = prune_missing_paths(*maps_, {});
  }
  for (const auto& p : doomed) {
    delete_image_rows(db, p);
    ++deleted;
  }
  // Crop rows of pictures that a build without the crop index deleted (this build deletes a
  // picture's crop row with it, so what the run loaded tells whether there can be any).
  if (!new_only_ && maps_->orphan_crops_possible()) remove_orphan_crops(db);
  write_dir_cache(db, scan.dir_records);
  db.commit();

  if (new_only_ && fill_missing_ && reliable && !stop_requested()) {
    emit(progress(total_, "正在补齐缺失的缩略图（只补账里记着缺的，不全盘扫）"));
    std::int64_t filled = fill_pending_thumbnails(
        db, should_stop_, [&](std::int64_t done, std::int64_t ledger_total, std::int64_t f) {
          emit(progress(total_, "正在补齐缺失的缩略图：" + std::to_string(done) + "/" +
                                    std::to_string(ledger_total) + "，已补 " + std::to_string(f)));
        });
    c_.thumbnailed += filled;
  }
  db.close();

  emit(progress(total_, "正在同步预览图缓存：清理已删除或已替换素材的旧预览"));
  maybe_clean_cache(reliable, found);

  core::Json result{{"running", false}};
  if (new_only_) result["mode"] = "new";
  result["processed"] = total_;
  result["total"] = total_;
  result = counters_into(std::move(result));
  result["deleted"] = deleted;
  result["cache_cleanup"] = core::Json{{"files", 0}, {"bytes", 0}, {"thumbs", 0}, {"previews", 0}};
  double secs = elapsed();
  result["elapsed_sec"] = secs;
  result["roots"] = roots_;
  result["unreadable_files"] = unreadable_;
  result["unreadable_list"] = unreadable_files_;
  if (!unreliable_.empty()) {
    core::Json list = core::Json::array();
    for (const auto& r : unreliable_) list.push_back(r);
    result["unreadable_roots"] = std::move(list);
  }
  std::string message = std::string(new_only_ ? "索引检查完成：" : "更新索引完成：") + "新增/修改 " +
                        std::to_string(c_.indexed) + "，补局部索引 " +
                        std::to_string(c_.region_images) + " 张/" + std::to_string(c_.region_tiles) +
                        " 段，跳过未变化 " + std::to_string(c_.skipped) + "，" +
                        preview_result_summary(c_.thumbnailed) + "，删除 " + std::to_string(deleted) +
                        "，清理旧预览 " + std::to_string(c_.cache_removed) + "，错误 " +
                        std::to_string(c_.errors) + "，用时 " + format_elapsed(secs) + "s";

  if (!new_only_ && reliable) {
    try {
      Db meta = connect_db(db_path_);
      meta.ensure_write();
      settings::write_app_meta(meta.handle(), "cache_thumbs", std::to_string(thumbs_present_));
      settings::write_app_meta(meta.handle(), "cache_previews", std::to_string(previews_present_));
      meta.commit();
    } catch (...) {
      // The counts are a display nicety; a busy database must not fail a finished run.
    }
  }
  if (!unreliable_.empty()) message = kUnreadablePrefix + message;
  result["message"] = message;

  emit(result);
  write_index_error_summary(static_cast<std::size_t>(c_.errors), error_log_, samples_);
  return result;
}

}  // namespace

std::string format_elapsed(double seconds) { return core::Json(core::round2(seconds)).dump(); }

core::Json index_stopped_result(const std::string& mode, const IndexCounters& c, std::int64_t total,
                                double elapsed_sec, const std::vector<std::string>& roots) {
  return core::Json{
      {"running", false},
      {"mode", mode},
      {"stopped", true},
      {"processed", c.indexed + c.skipped + c.errors},
      {"total", total},
      {"indexed", c.indexed},
      {"skipped", c.skipped},
      {"thumbnailed", c.thumbnailed},
      {"region_images", c.region_images},
      {"region_tiles", c.region_tiles},
      {"cache_removed", c.cache_removed},
      {"preview_cache_mode", preview_cache_mode()},
      {"deleted", 0},
      {"errors", c.errors},
      {"elapsed_sec", core::round2(elapsed_sec)},
      {"roots", roots},
      {"message", "已停止索引：已完成并保存 " + std::to_string(c.indexed) + " 张，跳过 " +
                      std::to_string(c.skipped) + "，错误 " + std::to_string(c.errors) + "，用时 " +
                      format_elapsed(elapsed_sec) + "s；未处理的图下次点“更新索引”会接着来。"}};
}

namespace {

// Whatever way a run ends, what it freed goes back to the system: a service that indexed a big
// library must not stay at its peak size while it idles.
struct ReleaseMemoryAtEnd {
  ~ReleaseMemoryAtEnd() {
    release_read_buffers();
    imaging::release_fingerprint_weights();
    core::release_free_memory();
  }
};

}  // namespace

core::Json index_library(const IndexRootsInput& root, const std::string& db_path,
                         const IndexStatusCallback& status_callback, const StopFn& should_stop,
                         const IndexRunOptions& options) {
  ReleaseMemoryAtEnd release;
  return IndexRun(false, root, db_path, status_callback, should_stop, false, options).run();
}

core::Json index_new_images(const IndexRootsInput& root, const std::string& db_path,
                            const IndexStatusCallback& status_callback, const StopFn& should_stop,
                            bool fill_missing, const IndexRunOptions& options) {
  ReleaseMemoryAtEnd release;
  return IndexRun(true, root, db_path, status_callback, should_stop, fill_missing, options).run();
}

}  // namespace zuno::index
