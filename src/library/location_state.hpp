// The service's library locations: roots, share mappings, cache roots and the cached counts of
// cache files and indexed files. AppState owns one and hands it out through LocationProvider.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/cache_locations.hpp"
#include "library/roots.hpp"
#include "library/share_mappings.hpp"

namespace zuno::library {

class LocationState;

// Implemented by the service state; lower layers reach it with core::service_as.
class LocationProvider {
 public:
  virtual ~LocationProvider() = default;
  virtual LocationState& location_state() = 0;
};

// The registered provider, or null without a service.
std::shared_ptr<LocationProvider> location_provider();
// A copy of the service's share mappings; empty without a service.
std::vector<ShareMapping> service_share_mappings();

using CacheCounter = std::function<CacheCounts(const std::vector<std::string>& roots)>;
using IndexCounter =
    std::function<std::map<std::string, long long>(const std::vector<std::string>& root_paths)>;
using IndexCounts = std::map<std::string, std::optional<long long>>;

// Thread-safe. Three locks, never two held at once: the root lock (roots, mappings, cache
// roots), the cache-count lock and the index-count lock. Counting runs on detached threads that
// keep the count stores alive, so a count hanging on a dead share never blocks a caller beyond
// the budget and never outlives what it writes to.
class LocationState {
 public:
  // Builds the share mappings of the roots (runs /sbin/mount on macOS) and the effective cache
  // roots: a custom root as configured, otherwise the default.
  explicit LocationState(const ConfiguredPaths& configured);
  LocationState(const LocationState&) = delete;
  LocationState& operator=(const LocationState&) = delete;
  ~LocationState();

  // Roots (copies).
  std::vector<LibraryRoot> get_roots() const;
  // The first enabled root's path, else the first root's, else "".
  std::string get_root() const;
  // Replaces the roots, rebuilds the mappings, recomputes every non-custom cache root and drops
  // the cache counts when one of them changed.
  void set_roots(const std::vector<LibraryRoot>& roots);
  void set_root(const std::string& path);

  // Share mappings.
  std::vector<ShareMapping> get_share_mappings() const;
  // Builds the list when it is empty (outside the lock); a non-empty list is kept.
  void ensure_share_mappings();
  void set_share_mappings(std::vector<ShareMapping> mappings);

  // Cache roots.
  void set_cloud_cache_root(const std::string& path, bool custom = true);
  void set_local_cache_root(const std::string& path, bool custom = true);
  std::string get_cloud_cache_root() const;
  std::string get_local_cache_root() const;
  // The root when the user chose it, otherwise "".
  std::string get_cloud_cache_root_display() const;
  std::string get_local_cache_root_display() const;
  bool is_cloud_cache_custom() const;
  bool is_local_cache_custom() const;
  std::string get_cache_root() const;
  // [local, cloud] without empty or repeated entries.
  std::vector<std::string> get_all_cache_roots() const;
  // Only custom roots, local first.
  std::vector<std::string> get_countable_cache_roots() const;
  // The cloud root when the path is a network library file (with these mappings), else local.
  std::string cache_root_for_path(std::string_view path) const;

  // Cache counts.
  CacheCounts get_cache_counts(double freshness_sec = CACHE_COUNT_FRESHNESS_SEC);
  CacheCounts get_cache_counts_nonblocking(double freshness_sec = CACHE_COUNT_FRESHNESS_SEC);
  std::optional<CacheCounts> get_cached_cache_counts() const;
  void invalidate_cache_counts();
  void note_cache_file_created(std::string_view bucket, long long amount = 1);

  // Index counts: (counts, refreshing). Unknown counts are null while a count runs.
  std::pair<IndexCounts, bool> get_index_counts_nonblocking(const std::vector<LibraryRoot>& roots);
  void invalidate_index_counts();

  // Wiring. The index counter comes from the search layer; without one index counts stay null.
  void set_index_counter(IndexCounter counter);
  // Replaces the cache-file counter (tests hang it to stand for an unreachable share).
  void set_cache_counter(CacheCounter counter);
  // How long get_cache_counts waits for a count (CACHE_COUNT_BUDGET_SEC).
  void set_cache_count_budget(double seconds);

  // Monotonic seconds used for snapshot ages.
  static double count_clock_now();
  // Tests: stores a snapshot as if a count had ended at `taken_at` (count_clock_now seconds).
  void store_cache_counts_for_tests(const CacheCounts& counts, double taken_at);

 private:
  struct CacheCountStore;
  struct IndexCountStore;

  void refresh_cache_counts();
  std::optional<CacheCounts> fresh_snapshot(double freshness_sec) const;

  mutable std::mutex root_lock_;
  std::vector<LibraryRoot> roots_;
  std::vector<ShareMapping> share_mappings_;
  std::string local_cache_root_;
  bool local_cache_custom_ = false;
  std::string cloud_cache_root_;
  bool cloud_cache_custom_ = false;

  std::shared_ptr<CacheCountStore> cache_counts_;
  std::shared_ptr<IndexCountStore> index_counts_;
};

}  // namespace zuno::library
