// Index runs: the full run and the new-only run that bring the index database and the thumbnail
// cache in line with the library roots, without ever deleting on the strength of a doubtful scan.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "index/index_items.hpp"
#include "index/scanner.hpp"

namespace zuno::index {

// Receives progress payloads, scan payloads (from the scan's worker threads) and, last, the
// result. Must be thread-safe.
using IndexStatusCallback = std::function<void(const core::Json& payload)>;

// Knobs for tests and benchmarks; the defaults are the product's settings.
struct IndexRunOptions {
  ScanOptions scan;  // workers, stall limit, listing
  int workers = 0;   // 0: INDEX_WORKERS
  PrepareFn prepare;  // null: prepare_index_item
};

// The full run. Raises core::Error before any work: "没有已勾选的素材库" (not_found),
// "素材库不存在：{root}" (not_found), "素材库路径不是文件夹：{root}" (not_a_directory); database
// failures pass through (rows committed so far stay). Returns the completed or stopped result.
core::Json index_library(const IndexRootsInput& root, const std::string& db_path = "",
                         const IndexStatusCallback& status_callback = {},
                         const StopFn& should_stop = {}, const IndexRunOptions& options = {});

// The new-only run: directories whose time is unchanged since the last completed scan are
// skipped without per-file work; fill_missing asks for the pending-thumbnail catch-up.
core::Json index_new_images(const IndexRootsInput& root, const std::string& db_path = "",
                            const IndexStatusCallback& status_callback = {},
                            const StopFn& should_stop = {}, bool fill_missing = false,
                            const IndexRunOptions& options = {});

struct IndexCounters {
  std::int64_t indexed = 0;
  std::int64_t skipped = 0;
  std::int64_t thumbnailed = 0;
  std::int64_t region_images = 0;
  std::int64_t region_tiles = 0;
  std::int64_t errors = 0;
  std::int64_t cache_removed = 0;
};

// The result of a run that was stopped ("full" or "new").
core::Json index_stopped_result(const std::string& mode, const IndexCounters& counters,
                                std::int64_t total, double elapsed_sec,
                                const std::vector<std::string>& roots);

// Seconds rounded to two decimals in the shortest form with at least one decimal ("3.0").
std::string format_elapsed(double seconds);

}  // namespace zuno::index
