// The search cache: an immutable snapshot of every fingerprint of the index database, kept
// current by cheap change detection and incremental refreshes, and shared by all searches.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "index/database.hpp"
#include "search/slot_store.hpp"
#include "search/worker_pool.hpp"

namespace zuno::search {

// (image rows, largest images.indexed_at or 0, tile rows, largest image_regions.indexed_at or 0).
struct DbSignature {
  std::int64_t image_count = 0;
  double image_max_at = 0;
  std::int64_t region_count = 0;
  double region_max_at = 0;
  bool operator==(const DbSignature&) const = default;
};

DbSignature db_signature(index::Db& db);

// One consistent view of the index. Never changed after it is made; a search keeps its own
// reference for as long as it needs it.
struct Snapshot {
  std::string db_path;  // resolved
  DbSignature sig;
  std::vector<std::shared_ptr<const Segment>> segments;
  // Per segment: null when every slot is live, else one bit per slot, set for replaced slots.
  std::vector<std::shared_ptr<const std::vector<std::uint64_t>>> dead;
  std::size_t live = 0;           // live slots
  std::size_t live_images = 0;    // live image slots
  std::size_t total = 0;          // slots including dead ones
  std::size_t base_segments = 0;  // segments of the last full read; later ones hold refreshes

  bool is_dead(std::size_t seg, std::size_t slot) const {
    const auto& d = dead[seg];
    return d && (((*d)[slot >> 6] >> (slot & 63)) & 1);
  }
  std::size_t memory_bytes() const;
};

// Reads the whole index into a new snapshot (the signature taken in the same read transaction).
// Runs the row reads and parsing on the pool.
std::shared_ptr<const Snapshot> build_snapshot(const std::string& db_path, WorkerPool& pool);

// Counters, for tests and benchmarks.
struct SearchCacheStats {
  std::uint64_t builds = 0;     // full reads of the index
  std::uint64_t refreshes = 0;  // incremental updates
  std::uint64_t probes = 0;     // searches that found the index possibly changed
};

// Owns the current snapshot of one database, the change probe and the worker pool. Thread-safe:
// the probe has its own lock, the snapshot reference another; no code holds both.
class SearchCache {
 public:
  explicit SearchCache(unsigned threads = 0);  // 0: one per core, at most 16
  ~SearchCache();
  SearchCache(const SearchCache&) = delete;
  SearchCache& operator=(const SearchCache&) = delete;

  // The current snapshot of the database, refreshed or rebuilt first when the index changed.
  // Throws core::Error(database) when the database cannot be read.
  std::shared_ptr<const Snapshot> get(const std::string& db_path = "");
  // get() on a background thread; errors are printed to standard error.
  void warm_async(const std::string& db_path = "");
  // Drops the snapshot (the next get() builds).
  void clear();

  WorkerPool& pool() { return pool_; }
  SearchCacheStats stats() const;

 private:
  // True when another connection may have committed since the last call (or the file changed).
  bool probe(const std::string& resolved);
  std::shared_ptr<const Snapshot> refresh(const std::shared_ptr<const Snapshot>& old,
                                          const std::string& resolved);

  WorkerPool pool_;

  std::mutex probe_lock_;
  std::string probe_path_;
  index::Db probe_db_;
  std::int64_t probe_version_ = -1;
  std::uint64_t probe_inode_ = 0;

  std::mutex lock_;  // the one lock of the cache record
  std::shared_ptr<const Snapshot> current_;
  // The snapshot last made current, for the searches that find another one refreshing (they
  // rank on it instead of waiting), and whether such a search saw a change the refresh in
  // progress may have missed (the next get() refreshes again).
  std::atomic<std::shared_ptr<const Snapshot>> published_;
  std::atomic<bool> missed_change_{false};

  std::atomic<std::uint64_t> builds_{0}, refreshes_{0}, probes_{0};
};

// Implemented by the service state, which owns the search cache of the served database.
class SearchCacheOwner {
 public:
  virtual ~SearchCacheOwner() = default;
  virtual SearchCache& search_cache() = 0;
};

// The service's cache when a service is registered, else one cache for the process.
SearchCache& active_search_cache();

std::shared_ptr<const Snapshot> get_search_cache(const std::string& db_path = "");
void warm_search_cache_async(const std::string& db_path = "");

}  // namespace zuno::search
