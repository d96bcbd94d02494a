// The one service-wide state of a running server: library locations, the index-job slot with its
// watchdog, the stop request, the index status record the front-end polls, and the three ways an
// index job starts (web request, automatic run, resume after an interruption).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/service_context.hpp"
#include "index/index_run.hpp"
#include "library/location_state.hpp"
#include "library/roots.hpp"
#include "search/search_cache.hpp"

namespace zuno::service {

// What an index job runs: the full run (mode "full") or the new-only run (mode "new", with the
// thumbnail catch-up when fill_missing). The default calls index_library / index_new_images.
struct IndexRunRequest {
  std::string mode;  // "full" or "new"
  bool fill_missing = false;
  std::vector<std::string> roots;
  std::string db_path;
  index::IndexStatusCallback on_status;
  index::StopFn should_stop;
};
using IndexRunner = std::function<core::Json(const IndexRunRequest& request)>;

// Everything AppState takes from the environment or the wall clock, so that tests can run the
// watchdog and the automatic runs without waiting for hours.
struct AppStateOptions {
  // Unset: ZUNO_INDEX_WATCHDOG_SEC and AUTO_INDEX_INTERVAL_SECONDS.
  std::optional<double> watchdog_sec;
  std::optional<long long> auto_interval_sec;
  // Unset: AUTO_FULL_INDEX_HOURS (an automatic run is a full one when the last full run is that
  // old; 0 = never).
  std::optional<double> auto_full_index_hours;
  // Seconds since the epoch (heartbeats, started_at, finished_at). Unset: core::unix_now.
  std::function<double()> clock;
  // Pause of the resume check before it looks at the state.
  double resume_delay_sec = 3.0;
  // The index run itself. Unset: the product's runs.
  IndexRunner runner;
  // Knobs handed to the product's runs (scan workers, item preparation); ignored by a custom
  // runner.
  index::IndexRunOptions run_options;
  // false: no background search-cache warm-up (tests that count cache builds).
  bool warm_search_cache = true;
};

// (generation, took_over) of a taken index-job slot.
struct IndexSlotTicket {
  long long generation = 0;
  bool took_over = false;
};

// Thread-safe throughout. Made with make_app_state (always held by shared_ptr: job, automatic
// and resume threads keep it alive). Locks: the root lock lives in LocationState; this class adds
// the status lock and the index-state lock; no operation holds two of them.
class AppState : public core::ServiceContext,
                 public library::LocationProvider,
                 public search::SearchCacheOwner,
                 public std::enable_shared_from_this<AppState> {
 public:
  AppState(const library::ConfiguredPaths& configured, std::string db_path,
           AppStateOptions options = {});
  ~AppState() override;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Lower-layer interfaces: roots, share mappings, cache roots, cached counts; the search cache
  // of the served database.
  library::LocationState& location_state() override { return *locations_; }
  const library::LocationState& location_state() const { return *locations_; }
  search::SearchCache& search_cache() override { return *search_cache_; }

  // The index database path, as given (relative paths resolve against DATA_DIR in connect_db).
  const std::string& db_path() const { return db_path_; }
  double watchdog_sec() const { return watchdog_sec_; }
  long long auto_interval_sec() const { return auto_interval_sec_; }
  double auto_full_index_hours() const;
  // The injected clock (seconds since the epoch).
  double now() const;

  // Roots (copies; the root lock is LocationState's).
  std::string get_root() const;
  std::vector<library::LibraryRoot> get_roots() const;
  std::vector<library::LibraryRoot> get_enabled_roots() const;
  // Replaces the roots, rebuilds the mappings and default cache roots, drops the cached indexed
  // counts and, when a default cache root changed, the cached cache counts. Does not save.
  void set_roots(const std::vector<library::LibraryRoot>& roots);

  // The automatic-indexing switch; the setter also saves it in config.json (throws
  // core::Error(io) when that fails; the switch is changed in memory either way).
  bool get_auto_index_enabled() const;
  void set_auto_index_enabled(bool enabled);

  // The stop request (an event: set, clear, test; no lock).
  void request_index_stop();
  void clear_index_stop();
  bool index_stop_requested() const;

  // The index-job slot. try_begin_index: nothing while a job holds the slot and its heartbeat
  // is no older than the watchdog limit; otherwise takes it (check and take are one step).
  std::optional<IndexSlotTicket> try_begin_index();
  // Frees the slot only when the generation is still the current one.
  void end_index_if_current(long long generation);
  bool index_is_current(long long generation) const;
  void index_touch_heartbeat(long long generation);
  // Whether a job holds the slot (a stalled one included), and the current generation.
  bool index_active() const;
  long long index_generation() const;
  // Tests: moves the heartbeat of the current job (e.g. two hours back).
  void set_index_heartbeat_for_tests(double heartbeat);

  // The status record. set_status merges the keys in; replace_status makes them the whole
  // record; both answer a copy of the result. get_status adds `cache_counts` when counts are
  // known (persisted counts of the last full run, else the in-memory snapshot).
  core::Json set_status(const core::Json& fields);
  core::Json replace_status(const core::Json& fields);
  core::Json get_status() const;
  // get_status when it needs no database read (the counts read last are still those on disk:
  // only the database files' sizes and times are looked at); nothing otherwise. Never waits on
  // long work.
  std::optional<core::Json> get_status_if_known() const;
  // The status as stored, without cache counts.
  core::Json status_snapshot() const;
  // The construction values: running false, mode "idle", source "system", message "空闲".
  core::Json idle_status() const;
  // {root "", exists true, slow false, thumbs, previews} from app_meta, or nothing.
  // Read again only when the database files changed since the last read.
  std::optional<core::Json> get_persisted_cache_counts() const;

  // Runs the configured index run (see AppStateOptions::runner).
  core::Json run_index(const IndexRunRequest& request) const;
  // Warms the search cache of the served database on a background thread (kept alive by it).
  void warm_search_cache_async();

  // Background work started by start_auto_indexer / maybe_resume_interrupted_index ends at its
  // next wait once this is called (server shutdown, tests). Index jobs are not stopped by it.
  void stop_background();
  bool background_stopped() const;
  // Waits up to `seconds` (or until stop_background); answers false when stopped.
  bool wait_background(double seconds);
  // Whether the automatic-index thread exists.
  bool auto_indexer_running() const { return auto_thread_running_.load(); }
  double resume_delay_sec() const { return options_.resume_delay_sec; }

 private:
  std::optional<core::Json> read_persisted_cache_counts() const;

  friend void start_auto_indexer(const std::shared_ptr<AppState>& state, long long interval);
  friend void auto_index_loop(const std::shared_ptr<AppState>& state, long long interval);

  std::string db_path_;
  AppStateOptions options_;
  double watchdog_sec_;
  long long auto_interval_sec_;
  std::unique_ptr<library::LocationState> locations_;
  std::unique_ptr<search::SearchCache> search_cache_;
  std::atomic<bool> auto_index_enabled_;

  // The persisted cache counts, read again only when the database files changed.
  struct PersistedCounts;
  std::shared_ptr<PersistedCounts> persisted_;

  mutable std::mutex status_lock_;
  core::Json index_status_;

  mutable std::mutex index_state_lock_;
  bool index_active_ = false;
  long long index_generation_ = 0;
  double index_heartbeat_ = 0.0;

  std::atomic<bool> index_cancel_event_{false};

  mutable std::mutex background_lock_;
  std::condition_variable background_cv_;
  bool background_stopped_ = false;
  std::atomic<bool> auto_thread_running_{false};
};

// Builds the state and wires the indexed-count function into its locations. Does not register
// it; create_server does (core::set_service_context).
std::shared_ptr<AppState> make_app_state(const library::ConfiguredPaths& configured,
                                         std::string db_path, AppStateOptions options = {});

// "自动索引" for source "auto", "手动索引" for every other; "{prefix}：正在检查新增/修改图片" for
// mode "new", "{prefix}：正在更新索引" otherwise.
std::string index_start_message(std::string_view mode, std::string_view source);

// Logs "roots_unavailable" and replaces the status with the roots-unavailable record; answers it.
core::Json mark_root_unavailable(AppState& state, std::string_view mode, std::string_view source);

// Starts an index job on a background thread: false (and the status / log of the reason) when no
// enabled root is available or another job holds the slot. Errors of the start itself propagate
// after the slot is freed.
bool start_index_job(AppState& state, std::string_view mode, std::string_view source);

// The job body on the worker thread (start_index_job calls it); writes status and log only while
// `generation` is current.
void run_index_job_locked(AppState& state, const std::string& mode, const std::string& source,
                          long long generation);

// Starts the automatic runs when interval > 0 (the first one interval after the call). Each is a
// new-only run, except that one is a full run (every file's size and time checked, so that edits
// in place are found) when the last full run finished auto_full_index_hours ago or more. Without
// a record of a full run the count starts at the first automatic run.
void start_auto_indexer(const std::shared_ptr<AppState>& state, long long interval);
// The loop itself, until stop_background.
void auto_index_loop(const std::shared_ptr<AppState>& state, long long interval);

// At server start: when app_meta still holds an in-progress mark, starts a thread that waits
// resume_delay_sec and then resumes with a new-only run of source "resume".
//
// LAST_FULL_INDEX_KEY in app_meta: when the last full run (any source) finished, whole seconds
// since the epoch.
inline constexpr const char* LAST_FULL_INDEX_KEY = "last_full_index_at";
// The kind of the next automatic run, "full" or "new" (see start_auto_indexer).
std::string auto_run_mode(AppState& state);
// Stores `when` under LAST_FULL_INDEX_KEY (never throws: a failure is logged).
void record_full_run(const std::string& db_path, long long when);
void maybe_resume_interrupted_index(const std::shared_ptr<AppState>& state);

}  // namespace zuno::service
