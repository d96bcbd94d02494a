// The service's library locations and its cached counts.
#include "library/location_state.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/error.hpp"
#include "core/service_context.hpp"
#include "library/network_volumes.hpp"

namespace zuno::library {

namespace {

// Counting failures are not worth a log record (the next request counts again); the trace goes
// to the console for whoever watches it.
void print_count_failure(const char* what_counted, const std::exception& error) {
  std::string trace;
  // Only core::Error carries a stack trace; for other exceptions the trace stays empty and just
  // the message is printed.
  if (auto* e = dynamic_cast<const core::Error*>(&error)) trace = e->stack_trace();
  std::fprintf(stderr, "%s count failed: %s\n%s", what_counted, error.what(), trace.c_str());
}

// Keeps the order of first insertion, which is what puts the local root ahead of the cloud root in
// the lists built below.
void append_unique(std::vector<std::string>& list, const std::string& value) {
  if (value.empty()) return;
  for (const auto& known : list) {
    if (known == value) return;
  }
  list.push_back(value);
}

}  // namespace

// Everything a cache count reads or writes while it runs, guarded by its own mutex. Workers hold
// the store through a shared_ptr and never touch the LocationState, so they may finish after it is
// gone.
struct LocationState::CacheCountStore {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::optional<CacheCounts> snapshot;
  double taken_at = 0;
  bool in_flight = false;
  // Raised by each invalidation. A worker remembers the value it started with and compares it at
  // the end to learn whether in_flight still belongs to it.
  unsigned long long generation = 0;
  CacheCounter counter = combine_cache_counts;
  double budget_sec = CACHE_COUNT_BUDGET_SEC;
};

struct LocationState::IndexCountStore {
  std::mutex mutex;
  std::optional<std::map<std::string, long long>> snapshot;
  // The root paths the snapshot was counted for, in order; the same roots in another order do not
  // match.
  std::vector<std::string> key;
  bool in_flight = false;
  unsigned long long generation = 0;
  IndexCounter counter;
};

std::shared_ptr<LocationProvider> location_provider() {
  return core::service_as<LocationProvider>();
}

std::vector<ShareMapping> service_share_mappings() {
  if (auto provider = location_provider()) return provider->location_state().get_share_mappings();
  return {};
}

LocationState::LocationState(const ConfiguredPaths& configured)
    : cache_counts_(std::make_shared<CacheCountStore>()),
      index_counts_(std::make_shared<IndexCountStore>()) {
  roots_ = configured.roots;
  // Has to precede the cloud default below, which is worked out from the roots together with these
  // mappings.
  share_mappings_ = build_share_mappings(roots_);
  cloud_cache_custom_ = configured.cloud_cache_custom;
  cloud_cache_root_ = cloud_cache_custom_ ? configured.cloud_cache_root
                                          : default_cloud_cache_root(roots_, &share_mappings_);
  local_cache_custom_ = configured.local_cache_custom;
  local_cache_root_ =
      local_cache_custom_ ? configured.local_cache_root : default_local_cache_root();
}

LocationState::~LocationState() = default;

std::vector<LibraryRoot> LocationState::get_roots() const {
  std::lock_guard lock(root_lock_);
  return roots_;
}

std::string LocationState::get_root() const {
  std::lock_guard lock(root_lock_);
  return primary_library_root_path(roots_);
}

void LocationState::set_roots(const std::vector<LibraryRoot>& roots) {
  // Mount table and drive answers are read before the lock is taken.
  std::vector<ShareMapping> mappings = build_share_mappings(roots);
  // Both defaults are worked out even if the roots turn out to be custom, because the custom flags
  // may only be read under the lock taken afterwards.
  const std::string cloud_default = default_cloud_cache_root(roots, &mappings);
  const std::string local_default = default_local_cache_root();
  bool changed = false;
  {
    std::lock_guard lock(root_lock_);
    roots_ = roots;
    share_mappings_ = std::move(mappings);
    if (!cloud_cache_custom_ && cloud_cache_root_ != cloud_default) {
      cloud_cache_root_ = cloud_default;
      changed = true;
    }
    if (!local_cache_custom_ && local_cache_root_ != local_default) {
      local_cache_root_ = local_default;
      changed = true;
    }
  }
  // Called once the root lock is released, since invalidating takes the cache-count lock and the
  // two must not be held together.
  if (changed) invalidate_cache_counts();
}

void LocationState::set_root(const std::string& path) {
  set_roots({LibraryRoot{path, true}});
}

std::vector<ShareMapping> LocationState::get_share_mappings() const {
  std::lock_guard lock(root_lock_);
  return share_mappings_;
}

void LocationState::ensure_share_mappings() {
  std::vector<LibraryRoot> roots;
  {
    std::lock_guard lock(root_lock_);
    // An empty list doubles as "not built yet", so roots that yield no mapping are looked up again
    // on every call.
    if (!share_mappings_.empty()) return;
    roots = roots_;
  }
  std::vector<ShareMapping> mappings = build_share_mappings(roots);
  if (mappings.empty()) return;
  std::lock_guard lock(root_lock_);
  // Checked a second time because set_roots or set_share_mappings may have filled the list while
  // this one was being built; theirs is kept.
  if (share_mappings_.empty()) share_mappings_ = std::move(mappings);
}

void LocationState::set_share_mappings(std::vector<ShareMapping> mappings) {
  std::lock_guard lock(root_lock_);
  share_mappings_ = std::move(mappings);
}

void LocationState::set_cloud_cache_root(const std::string& path, bool custom) {
  {
    std::lock_guard lock(root_lock_);
    cloud_cache_root_ = path;
    // The flag also decides whether a later set_roots may replace this path with a default and
    // whether the root is counted at all.
    cloud_cache_custom_ = custom;
  }
  invalidate_cache_counts();
}

void LocationState::set_local_cache_root(const std::string& path, bool custom) {
  {
    std::lock_guard lock(root_lock_);
    local_cache_root_ = path;
    local_cache_custom_ = custom;
  }
  invalidate_cache_counts();
}

std::string LocationState::get_cloud_cache_root() const {
  std::lock_guard lock(root_lock_);
  return cloud_cache_root_;
}

std::string LocationState::get_local_cache_root() const {
  std::lock_guard lock(root_lock_);
  return local_cache_root_;
}

std::string LocationState::get_cloud_cache_root_display() const {
  std::lock_guard lock(root_lock_);
  return cloud_cache_custom_ ? cloud_cache_root_ : std::string();
}

std::string LocationState::get_local_cache_root_display() const {
  std::lock_guard lock(root_lock_);
  return local_cache_custom_ ? local_cache_root_ : std::string();
}

bool LocationState::is_cloud_cache_custom() const {
  std::lock_guard lock(root_lock_);
  return cloud_cache_custom_;
}

bool LocationState::is_local_cache_custom() const {
  std::lock_guard lock(root_lock_);
  return local_cache_custom_;
}

std::string LocationState::get_cache_root() const {
  return get_local_cache_root();
}

std::vector<std::string> LocationState::get_all_cache_roots() const {
  std::lock_guard lock(root_lock_);
  std::vector<std::string> roots;
  append_unique(roots, local_cache_root_);
  append_unique(roots, cloud_cache_root_);
  return roots;
}

std::vector<std::string> LocationState::get_countable_cache_roots() const {
  std::lock_guard lock(root_lock_);
  std::vector<std::string> roots;
  // Default roots are left out, so with no custom root the list is empty and the counter is called
  // with no roots.
  if (local_cache_custom_) append_unique(roots, local_cache_root_);
  if (cloud_cache_custom_) append_unique(roots, cloud_cache_root_);
  return roots;
}

std::string LocationState::cache_root_for_path(std::string_view path) const {
  std::vector<ShareMapping> mappings;
  std::string cloud, local;
  {
    // Copies are taken so that is_cloud_path runs without the lock: it may have to ask the system
    // for drive types or the mount table, which would hold up everyone else reading the locations.
    std::lock_guard lock(root_lock_);
    mappings = share_mappings_;
    cloud = cloud_cache_root_;
    local = local_cache_root_;
  }
  return is_cloud_path(path, &mappings) ? cloud : local;
}

double LocationState::count_clock_now() {
  // The steady clock does not jump when the system time is changed, so snapshot ages stay correct.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::optional<CacheCounts> LocationState::fresh_snapshot(double freshness_sec) const {
  // A freshness of zero or less is a forced miss and makes the caller ask for a new count.
  if (freshness_sec <= 0) return std::nullopt;
  std::lock_guard lock(cache_counts_->mutex);
  // The limit itself is already stale: with a freshness of 30, a snapshot taken at 100 is used at
  // 129.9 but not at 130.
  if (cache_counts_->snapshot && count_clock_now() - cache_counts_->taken_at < freshness_sec) {
    return cache_counts_->snapshot;
  }
  return std::nullopt;
}

void LocationState::refresh_cache_counts() {
  // The worker captures this copy of the pointer instead of this, which keeps the store alive for
  // as long as it runs.
  auto store = cache_counts_;
  CacheCounter counter;
  unsigned long long generation = 0;
  {
    std::lock_guard lock(store->mutex);
    // One count runs at a time; later callers return here and share the result of the running one.
    if (store->in_flight) return;
    store->in_flight = true;
    generation = store->generation;
    counter = store->counter;
  }
  // Read after the store's lock is released, because it takes the root lock.
  std::vector<std::string> roots = get_countable_cache_roots();
  // Ends a count, called by the worker or, when no thread could be started, by the outer catch. An
  // empty result means failure: the earlier snapshot and its time are left as they were, and the
  // waiters are still woken.
  auto finish = [store, generation](std::optional<CacheCounts> result) {
    std::lock_guard lock(store->mutex);
    if (result) {
      store->snapshot = std::move(result);
      store->taken_at = count_clock_now();
    }
    // Say a count starts at generation 4, an invalidation raises it to 5 and clears the flag, and
    // a new count sets the flag again. When the old worker ends, 4 differs from 5, so it leaves
    // the new count's flag alone.
    if (store->generation == generation) store->in_flight = false;
    store->changed.notify_all();
  };
  try {
    std::thread([counter = std::move(counter), roots = std::move(roots), finish] {
      std::optional<CacheCounts> result;
      try {
        result = counter(roots);
      } catch (const std::exception& error) {
        print_count_failure("cache", error);
      }
      finish(std::move(result));
    }).detach();
  } catch (const std::exception& error) {
    print_count_failure("cache", error);
    // Starting a thread can throw. Without this call in_flight would stay set and no further count
    // would start until the next invalidation.
    finish(std::nullopt);
  }
}

CacheCounts LocationState::get_cache_counts(double freshness_sec) {
  if (auto fresh = fresh_snapshot(freshness_sec)) return *fresh;
  refresh_cache_counts();
  auto& store = *cache_counts_;
  std::unique_lock lock(store.mutex);
  // The predicate covers spurious wake-ups and a count that ended before the wait began. The wait
  // ends when the count finishes, when the counts are invalidated or when the budget runs out.
  store.changed.wait_for(lock, std::chrono::duration<double>(store.budget_sec),
                         [&] { return !store.in_flight; });
  // After a timeout or a failed count this may be a snapshot older than freshness_sec; old numbers
  // are preferred to the placeholder.
  if (store.snapshot) return *store.snapshot;
  return CacheCounts::placeholder();
}

CacheCounts LocationState::get_cache_counts_nonblocking(double freshness_sec) {
  if (auto fresh = fresh_snapshot(freshness_sec)) return *fresh;
  refresh_cache_counts();
  std::lock_guard lock(cache_counts_->mutex);
  CacheCounts counts =
      cache_counts_->snapshot ? *cache_counts_->snapshot : CacheCounts::placeholder();
  // Set on the copy only, so the stored snapshot is not marked as refreshing.
  counts.refreshing = true;
  return counts;
}

std::optional<CacheCounts> LocationState::get_cached_cache_counts() const {
  std::lock_guard lock(cache_counts_->mutex);
  return cache_counts_->snapshot;
}

void LocationState::invalidate_cache_counts() {
  std::lock_guard lock(cache_counts_->mutex);
  cache_counts_->snapshot.reset();
  cache_counts_->taken_at = 0;
  // Lets the next request start its own count at once, even if the previous worker is still stuck
  // on a share. It also satisfies the predicate of callers waiting in get_cache_counts, which the
  // notification below wakes.
  cache_counts_->in_flight = false;
  ++cache_counts_->generation;
  cache_counts_->changed.notify_all();
}

void LocationState::note_cache_file_created(std::string_view bucket, long long amount) {
  if ((bucket != PREVIEWS_DIR_NAME && bucket != THUMBS_DIR_NAME) || amount <= 0) return;
  std::lock_guard lock(cache_counts_->mutex);
  auto& snapshot = cache_counts_->snapshot;
  // Without a snapshot there is no base number to add to, so the new file is not recorded here.
  if (!snapshot) return;
  auto& field = bucket == THUMBS_DIR_NAME ? snapshot->thumbs : snapshot->previews;
  // An unknown count is taken as 0: with 10 previews and unknown thumbs, one new thumb gives 1
  // thumb and a total of 11. taken_at is not moved, so the snapshot ages as before.
  field = field.value_or(0) + amount;
  snapshot->total = snapshot->previews.value_or(0) + snapshot->thumbs.value_or(0);
}

std::pair<IndexCounts, bool> LocationState::get_index_counts_nonblocking(
    const std::vector<LibraryRoot>& roots) {
  std::vector<std::string> key;
  for (const auto& root : roots) key.push_back(root.path);
  auto store = index_counts_;
  IndexCounts counts;
  IndexCounter counter;
  unsigned long long generation = 0;
  {
    std::lock_guard lock(store->mutex);
    // Index snapshots have no age limit; they serve until they are invalidated or a count for
    // another list of roots replaces them.
    if (store->snapshot && store->key == key) {
      for (const auto& path : key) {
        auto it = store->snapshot->find(path);
        // A root the counter did not report comes back as null, although the answer is final and
        // not refreshing.
        counts[path] =
            it == store->snapshot->end() ? std::nullopt : std::optional<long long>(it->second);
      }
      return {counts, false};
    }
    if (!store->in_flight && store->counter) {
      store->in_flight = true;
      generation = store->generation;
      counter = store->counter;
    }
  }
  // The local counter is set only when this call claimed in_flight above, so callers who find a
  // count running skip to the null answer.
  if (counter) {
    auto finish = [store, generation, key](std::optional<std::map<std::string, long long>> result) {
      std::lock_guard lock(store->mutex);
      if (result) {
        store->snapshot = std::move(result);
        // Stored together with the snapshot, so that numbers counted for one list of roots are not
        // handed out for another.
        store->key = key;
      }
      if (store->generation == generation) store->in_flight = false;
    };
    try {
      std::thread([counter = std::move(counter), key, finish] {
        std::optional<std::map<std::string, long long>> result;
        try {
          result = counter(key);
        } catch (const std::exception& error) {
          print_count_failure("index", error);
        }
        finish(std::move(result));
      }).detach();
    } catch (const std::exception& error) {
      print_count_failure("index", error);
      finish(std::nullopt);
    }
  }
  for (const auto& path : key) counts[path] = std::nullopt;
  return {counts, true};
}

void LocationState::invalidate_index_counts() {
  std::lock_guard lock(index_counts_->mutex);
  index_counts_->snapshot.reset();
  index_counts_->key.clear();
  index_counts_->in_flight = false;
  ++index_counts_->generation;
}

void LocationState::set_index_counter(IndexCounter counter) {
  // A count already running keeps the copy it was started with; the new counter is used from the
  // next one on.
  std::lock_guard lock(index_counts_->mutex);
  index_counts_->counter = std::move(counter);
}

void LocationState::set_cache_counter(CacheCounter counter) {
  std::lock_guard lock(cache_counts_->mutex);
  cache_counts_->counter = std::move(counter);
}

void LocationState::set_cache_count_budget(double seconds) {
  std::lock_guard lock(cache_counts_->mutex);
  cache_counts_->budget_sec = seconds;
}

void LocationState::store_cache_counts_for_tests(const CacheCounts& counts, double taken_at) {
  std::lock_guard lock(cache_counts_->mutex);
  cache_counts_->snapshot = counts;
  cache_counts_->taken_at = taken_at;
}

}  // namespace zuno::library
