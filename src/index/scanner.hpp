// The library scan: the directory filter, the parallel walk over the roots with its stall
// watchdog, and the directory records kept for the next new-only run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "index/database.hpp"
#include "index/dir_listing.hpp"

namespace zuno::index {

inline constexpr std::array<std::string_view, 10> RASTER_EXTENSIONS = {
    ".bmp", ".gif", ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".webp", ".heic", ".heif"};
inline constexpr std::array<std::string_view, 3> DESIGN_EXTENSIONS = {".psd", ".psb", ".ai"};
inline constexpr std::string_view SKIP_DIR_NAME = "共享盘找图预览图缓存-勿删！！";
inline constexpr std::array<std::string_view, 9> SKIP_SYSTEM_DIR_NAMES = {
    "$recycle.bin", "$recycler",   "recycler", "system volume information", "found.000",
    "config.msi",   "msocache",    "$windows.~bt", "$windows.~ws"};

// The lower-cased extension is one of the 13 image and design extensions.
bool is_image_extension(std::string_view lower_ext);
bool is_design_extension(std::string_view lower_ext);

// Lexically normalised path text for comparing folders with cache roots (Windows: lower case
// and "\").
std::string norm_scan_path(std::string_view path);

// The cache-root exclusion list (normalised): the service's cache roots, when it runs, and the
// active local cache root; rebuilt at most every 2 seconds. Thread-safe.
std::vector<std::string> cache_skip_roots_norm();
// Forgets the exclusion list so the next call gathers it again (tests, cache-root changes).
void reset_cache_skip_roots();

// True when the walk may enter `parent`/`dirname`. `siblings` (all sub-directory names of the
// parent) enables the "a folder holding previews and thumbs is a cache root" rule.
bool keep_scan_dir(std::string_view parent, std::string_view dirname,
                   const std::vector<std::string>* siblings = nullptr);

struct DirRecord {
  std::string path;
  std::int64_t mtime_ns = 0;
};

struct ScanResult {
  std::vector<std::string> image_paths;  // unique, sorted by lower-cased text
  std::vector<DirRecord> dir_records;    // listed directories with a readable time
  std::unordered_map<std::string, std::int64_t> per_root_found;  // every root has an entry
  std::set<std::string> unreliable_roots;
  bool stalled = false;
};

using ScanStatusCallback = std::function<void(const core::Json& payload)>;
using StopPredicate = std::function<bool()>;

struct ScanOptions {
  int max_workers = 0;      // 0: SCAN_WORKERS
  double stall_sec = 0;     // 0: SCAN_STALL_SEC (tests inject a shorter limit)
  std::shared_ptr<DirLister> lister;  // null: the native listing
  double worker_grace_sec = 1.0;      // how long busy workers are waited for at the end
  // Told of every listed folder whose time could be read, with the image files first found in
  // it (listing order), so that work on them can start while the walk goes on. Runs on the
  // scan's worker threads, never after the scan returned; must be thread-safe.
  std::function<void(const DirRecord& folder, std::vector<std::string> files)> on_folder;
};

// Walks the roots (already checked to be directories) on worker threads while the caller's
// thread supervises. Returns when the walk ended, was stopped (should_stop polled at least every
// 0.5 s) or stalled; workers stuck in a listing are abandoned, never joined. The callback runs on
// worker threads (never after this returns) and must be thread-safe.
ScanResult scan_image_paths_and_dirs_for_roots(const std::vector<std::string>& roots,
                                               const ScanStatusCallback& status_callback = {},
                                               const StopPredicate& should_stop = {},
                                               const ScanOptions& options = {});

// Makes index_dirs hold exactly these records. Does not commit.
void write_dir_cache(Db& db, const std::vector<DirRecord>& records);

// Sort key of the scan's path order: the text lower-cased code point by code point.
std::string path_sort_key(std::string_view path);
// Sorts by that key (several threads for large lists).
void sort_scan_paths(std::vector<std::string>& paths);

}  // namespace zuno::index
