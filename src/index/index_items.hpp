// Index item preparation: root paths, the work queue, the per-file work (fingerprints, tiles,
// thumbnail) on a pool of threads consumed in queue order, the progress stages, the unreliable
// roots and prune rules, and the pending-thumbnail catch-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "imaging/crop_features.hpp"
#include "imaging/features.hpp"
#include "index/database.hpp"
#include "index/error_log.hpp"
#include "index/path_table.hpp"
#include "library/roots.hpp"

namespace zuno::index {

inline constexpr std::string_view RASTER_QUEUE_LABEL = "JPG/PNG 普通图片";
inline constexpr std::string_view PSD_QUEUE_LABEL = "PSD/PSB 内嵌缩略图";
inline constexpr std::string_view AI_QUEUE_LABEL = "AI 渲染";

// Trimmed, non-empty, de-duplicated root path texts in order (only enabled LibraryRoots).
using IndexRootsInput = std::variant<std::string, std::vector<std::string>,
                                     std::vector<library::LibraryRoot>>;
std::vector<std::string> normalize_index_roots(const IndexRootsInput& roots);

struct IndexItem {
  std::string path;
  bool design_preview = true;
  std::string_view queue_label = RASTER_QUEUE_LABEL;
  // Size and time when they were read before the preparation (the pool reads them to start big
  // files first); the preparation reads them itself otherwise.
  std::optional<FileStat> stat = std::nullopt;
  bool is_raster() const { return queue_label == RASTER_QUEUE_LABEL; }
};

struct QueueStats {
  std::int64_t raster = 0;
  std::int64_t design_ready = 0;
  std::int64_t design_deferred = 0;
};

struct PrioritizedItems {
  std::vector<IndexItem> items;
  QueueStats stats;
};
// Raster files first, then PSD/PSB, then AI, each group in scan order.
PrioritizedItems prioritized_index_items(const std::vector<std::string>& image_paths);

// The stored records and tile counts of the run's roots. Workers read them while the run's
// thread removes entries: the maps themselves never change during a run (reads need no lock);
// removals go to a separate set, and `seen` marks are written by the run's thread only.
class SharedRecordMaps {
 public:
  SharedRecordMaps() = default;
  SharedRecordMaps(const ExistingRecords& records, RegionCounts counts);
  // Reads the records and tile counts of every images row under the roots (as
  // existing_image_records_for_roots and existing_region_counts_for_roots do).
  static std::shared_ptr<SharedRecordMaps> load(Db& db, const std::vector<std::string>& roots);

  std::optional<ExistingRecord> record(const std::string& path) const;
  int region_count(const std::string& path) const;
  bool contains(const std::string& path) const;
  // False only when the stored picture is known to lack its crop index row.
  bool has_crop(std::string_view path) const;
  // False when load() found every crop index row belonging to a loaded picture (and every
  // picture of the index loaded): then there is nothing for remove_orphan_crops to find.
  bool orphan_crops_possible() const { return orphan_crops_possible_; }
  std::size_t size() const;
  void erase(const std::string& path);
  // Marks a stored path as met by the run (run's thread only); false when it is not stored.
  bool mark_seen(const std::string& path);
  std::vector<std::string> paths() const;
  // fn(std::string_view path) / fn(std::string_view path, const ExistingRecord&).
  template <class Fn>
  void for_each_path(Fn&& fn) const {
    records_.for_each([&](std::string_view path, const ExistingRecord&) {
      if (!erased(path)) fn(path);
    });
  }
  template <class Fn>
  void for_each_record(Fn&& fn) const {
    records_.for_each([&](std::string_view path, const ExistingRecord& rec) {
      if (!erased(path)) fn(path, rec);
    });
  }

 private:
  bool erased(std::string_view path) const;
  PathTable records_;
  RegionCounts counts_;
  mutable std::mutex erased_mutex_;
  std::set<std::string, std::less<>> erased_;
  std::atomic<std::size_t> erased_count_{0};
  bool orphan_crops_possible_ = true;
};

enum class ItemAction { skip, regions, index, remove };

struct PreparedItem {
  std::string path;  // the index key
  std::string_view queue_label;
  ItemAction action = ItemAction::skip;
  std::optional<FileStat> stat;
  imaging::ImageFeatures features;
  std::vector<imaging::RegionFeatures> regions;
  // The crop index row to write (also for a `skip` item whose row was missing).
  std::optional<imaging::CropSignature> crop;
  bool thumb = false;
  bool thumb_ok = false;
  bool preview_ok = false;
  std::optional<ItemError> error;
};

// Reads a file's size and modification time (nanoseconds). Throws core::Error(not_found) for a
// missing file, core::Error(io) otherwise.
FileStat stat_file(const std::string& path);

// Drops the file-read buffers the per-file work keeps for the next files (up to 128 MB).
void release_read_buffers();

// The per-file work; never throws (failures go into `error`).
PreparedItem prepare_index_item(const IndexItem& item, const SharedRecordMaps& maps);

using PrepareFn = std::function<PreparedItem(const IndexItem&, const SharedRecordMaps&)>;

// How far past the item being consumed the pool may start items: wide enough that a slow file
// (a huge picture, a changed file among thousands of unchanged ones) never leaves the other
// workers without work. What the finished results hold is bounded by bytes (held_results_budget).
std::size_t ordered_window(std::size_t workers);
std::int64_t held_results_budget();

// Prepared items in queue order from a pool of `workers` threads, at most `window` (default
// ordered_window(workers)) started ahead of the one being consumed, and, once the finished results
// waiting hold `budget` bytes (default held_results_budget()), only the one the consumer waits
// for. Destroying or abandoning the stream cancels the items not yet started; running ones
// finish in the background (they share the state, never the caller's frame) and their results
// are dropped.
class PreparedItemStream {
 public:
  // A stream of the given items (no more can be appended).
  PreparedItemStream(std::vector<IndexItem> items, std::shared_ptr<const SharedRecordMaps> maps,
                     int workers = 0, PrepareFn prepare = {}, std::size_t window = 0,
                     std::int64_t budget = 0);
  // An open stream: items come with append() (one appending thread) until close().
  explicit PreparedItemStream(std::shared_ptr<const SharedRecordMaps> maps, int workers = 0,
                              PrepareFn prepare = {}, std::size_t window = 0,
                              std::int64_t budget = 0);
  ~PreparedItemStream();
  PreparedItemStream(const PreparedItemStream&) = delete;
  PreparedItemStream& operator=(const PreparedItemStream&) = delete;

  void append(std::vector<IndexItem> items);
  void close();
  // Items appended so far.
  std::size_t appended() const;

  // The next prepared item, or nullopt at the end (or after abandon). An item not appended yet
  // is waited for until it is, or until close().
  std::optional<PreparedItem> next();
  void abandon();

  struct State;  // shared with the pool's threads

 private:
  PreparedItemStream(std::shared_ptr<const SharedRecordMaps> maps, int workers, PrepareFn prepare,
                     std::size_t window, std::int64_t budget, std::size_t known_total);
  std::shared_ptr<State> state_;
};

// The run's stage board. `dirs`/`imgs` are also written by the scan callback's threads.
struct StageTracker {
  double scan_start = 0;
  std::optional<double> scan_end;
  std::atomic<std::int64_t> dirs{0};
  std::atomic<std::int64_t> imgs{0};
  std::optional<double> raster_start, design_start;
  std::int64_t raster_done = 0, design_done = 0;
  std::int64_t raster_total = 0, design_total = 0;
  std::string cur = "scan";
};

core::Json build_index_stages(const StageTracker& tracker, double now);

// "1,234,567".
std::string group_thousands(std::int64_t n);

// Roots with read errors, plus roots that found 0 files while the index holds paths under them.
std::set<std::string> scan_unreliable_roots(
    const SharedRecordMaps& existing, const std::vector<std::string>& roots,
    const std::unordered_map<std::string, std::int64_t>& per_root_found,
    const std::set<std::string>& unreliable_read_roots);

// Stored paths not seen and not under an unreliable root.
std::vector<std::string> prune_missing_paths(const SharedRecordMaps& existing,
                                             const std::unordered_set<std::string>& seen,
                                             const std::set<std::string>& unreliable_roots);
// The same with the paths marked seen in `existing` (mark_seen) as the seen set.
std::vector<std::string> prune_missing_paths(const SharedRecordMaps& existing,
                                             const std::set<std::string>& unreliable_roots);

using StopFn = std::function<bool()>;
using FillProgressFn = std::function<void(std::int64_t done, std::int64_t total, std::int64_t filled)>;

// Makes the thumbnails the pending_thumbs ledger lists (for paths still indexed); commits every
// 20 and at the end. Returns the number of entries cleared.
std::int64_t fill_pending_thumbnails(Db& db, const StopFn& should_stop,
                                     const FillProgressFn& on_progress);

std::string preview_cache_mode();
std::string preview_progress_suffix(std::int64_t n);
std::string preview_result_summary(std::int64_t n);
std::string priority_index_start_message(std::string_view prefix, const QueueStats& stats);

}  // namespace zuno::index
