// The service state, its index-job slot and status record, and the index jobs it starts.
#include "service/app_state.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "index/database.hpp"
#include "library/cache_locations.hpp"
#include "search/scope_counts.hpp"
#include "settings/app_meta.hpp"
#include "settings/config.hpp"
#include "settings/env.hpp"
#include "settings/keep_awake.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::service {

using core::Json;

namespace {

Json string_list(const std::vector<std::string>& items) {
  // Starting from an explicit array keeps an empty input an empty JSON array; a
  // default-constructed value would be null.
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

std::vector<std::string> root_paths(const std::vector<library::LibraryRoot>& roots) {
  std::vector<std::string> out;
  out.reserve(roots.size());
  for (const auto& r : roots) out.push_back(r.path);
  return out;
}

// The first enabled root of the list, else the first, else "".
std::string primary_of(const std::vector<library::LibraryRoot>& roots) {
  return library::primary_library_root_path(roots);
}

// Exactly "new" selects the incremental indexer, the one call that receives fill_missing. Any
// other mode string runs the full index.
Json default_runner(const IndexRunRequest& request, const index::IndexRunOptions& options) {
  if (request.mode == "new")
    return index::index_new_images(request.roots, request.db_path, request.on_status,
                                   request.should_stop, request.fill_missing, options);
  return index::index_library(request.roots, request.db_path, request.on_status,
                              request.should_stop, options);
}

}  // namespace

AppState::AppState(const library::ConfiguredPaths& configured, std::string db_path,
                   AppStateOptions options)
    : db_path_(std::move(db_path)),
      options_(std::move(options)),
      watchdog_sec_(options_.watchdog_sec.value_or(settings::env().index_watchdog_sec)),
      auto_interval_sec_(
          options_.auto_interval_sec.value_or(settings::env().auto_index_interval_seconds)),
      locations_(std::make_unique<library::LocationState>(configured)),
      search_cache_(std::make_unique<search::SearchCache>()),
      auto_index_enabled_(settings::load_auto_index_enabled()),
      persisted_(std::make_shared<PersistedCounts>()) {
  // idle_status() reads auto_interval_sec_, so it can run only once the initialisers have set that
  // member.
  index_status_ = idle_status();
}

AppState::~AppState() = default;

// Resolved at each call, unlike the watchdog and the interval, which the constructor reads once
// and keeps.
double AppState::auto_full_index_hours() const {
  return options_.auto_full_index_hours.value_or(settings::env().auto_full_index_hours);
}

std::shared_ptr<AppState> make_app_state(const library::ConfiguredPaths& configured,
                                         std::string db_path, AppStateOptions options) {
  // The state must be owned by a shared_ptr: warm_search_cache_async() and start_index_job() call
  // shared_from_this(), which throws std::bad_weak_ptr on an object that has no such owner.
  auto state = std::make_shared<AppState>(configured, std::move(db_path), std::move(options));
  std::string db = state->db_path();
  // The counter captures a copy of the database path, not the state. Holding the shared_ptr here
  // would make the state own itself through its own location state, and it would never be
  // destroyed.
  state->location_state().set_index_counter(
      [db](const std::vector<std::string>& roots) { return search::count_indexed_by_root(db, roots); });
  return state;
}

// Heartbeats, status times and the full-run schedule all read this clock, so an injected one moves
// them together. wait_background() does not use it and waits in real time.
double AppState::now() const { return options_.clock ? options_.clock() : core::unix_now(); }

// ---- roots ----------------------------------------------------------------------------------

std::string AppState::get_root() const { return locations_->get_root(); }

std::vector<library::LibraryRoot> AppState::get_roots() const { return locations_->get_roots(); }

std::vector<library::LibraryRoot> AppState::get_enabled_roots() const {
  std::vector<library::LibraryRoot> out;
  for (auto& r : locations_->get_roots())
    if (r.enabled) out.push_back(std::move(r));
  return out;
}

void AppState::set_roots(const std::vector<library::LibraryRoot>& roots) {
  locations_->set_roots(roots);
  // Dropped after the new roots are stored; in the other order a count made in between could be
  // kept for the old list.
  locations_->invalidate_index_counts();
}

// ---- switch and stop request ----------------------------------------------------------------

bool AppState::get_auto_index_enabled() const { return auto_index_enabled_.load(); }

void AppState::set_auto_index_enabled(bool enabled) {
  // The flag changes before the save, so auto_index_loop() sees the new value at its next wake
  // even if saving throws. A job that is already running is not affected.
  auto_index_enabled_.store(enabled);
  settings::save_auto_index_enabled(enabled);
}

// Only raises a flag, which a running job polls through its should_stop callback.
// start_index_job() lowers it before launching its thread, so a request left over from an earlier
// job cannot cancel the new one.
void AppState::request_index_stop() { index_cancel_event_.store(true); }
void AppState::clear_index_stop() { index_cancel_event_.store(false); }
bool AppState::index_stop_requested() const { return index_cancel_event_.load(); }

// ---- index-job slot -------------------------------------------------------------------------

std::optional<IndexSlotTicket> AppState::try_begin_index() {
  const double t = now();
  std::lock_guard lock(index_state_lock_);
  bool took_over = false;
  if (index_active_) {
    // The slot is refused while the last heartbeat is at most watchdog_sec_ old. With a watchdog
    // of 300 and a heartbeat at 1000, a call at 1300 is refused and one at 1301 takes over. A
    // heartbeat of 0 or less counts as expired at once.
    if (index_heartbeat_ > 0 && t - index_heartbeat_ <= watchdog_sec_) return std::nullopt;
    took_over = true;
  }
  // The new number is what displaces a stuck job. Its thread cannot be killed, but from here on
  // its heartbeat and release calls do nothing, its status updates are dropped and its should_stop
  // returns true.
  ++index_generation_;
  index_active_ = true;
  index_heartbeat_ = t;
  return IndexSlotTicket{index_generation_, took_over};
}

void AppState::end_index_if_current(long long generation) {
  std::lock_guard lock(index_state_lock_);
  // A displaced job that ends late must not free the slot its successor holds. Ending leaves the
  // generation as it is, so a finished job still counts as current until the next
  // try_begin_index().
  if (generation != index_generation_) return;
  index_active_ = false;
  index_heartbeat_ = 0.0;
}

bool AppState::index_is_current(long long generation) const {
  std::lock_guard lock(index_state_lock_);
  return generation == index_generation_;
}

// Called from the job's status callback, so reporting progress is what keeps a job alive. A run
// that stays silent for longer than the watchdog time can be taken over even though it is still
// working.
void AppState::index_touch_heartbeat(long long generation) {
  const double t = now();
  std::lock_guard lock(index_state_lock_);
  if (generation == index_generation_) index_heartbeat_ = t;
}

bool AppState::index_active() const {
  std::lock_guard lock(index_state_lock_);
  return index_active_;
}

long long AppState::index_generation() const {
  std::lock_guard lock(index_state_lock_);
  return index_generation_;
}

void AppState::set_index_heartbeat_for_tests(double heartbeat) {
  std::lock_guard lock(index_state_lock_);
  index_heartbeat_ = heartbeat;
}

// ---- status record --------------------------------------------------------------------------

Json AppState::idle_status() const {
  return Json{{"running", false},     {"mode", "idle"}, {"source", "system"},
              {"auto_interval_sec", auto_interval_sec_},
              {"processed", 0},       {"total", 0},     {"message", "空闲"}};
}

// Merges: keys absent from `fields` keep their old value, so an "error" left by a failed run
// survives an update that sets only "message". A value that is not an object changes nothing. The
// returned copy is made under the lock.
Json AppState::set_status(const Json& fields) {
  std::lock_guard lock(status_lock_);
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) index_status_[it.key()] = it.value();
  return index_status_;
}

// Unlike set_status(), this drops every earlier key, so nothing from a previous run lingers. A
// value that is not an object leaves an empty record.
Json AppState::replace_status(const Json& fields) {
  std::lock_guard lock(status_lock_);
  index_status_ = fields.is_object() ? fields : Json::object();
  return index_status_;
}

Json AppState::status_snapshot() const {
  std::lock_guard lock(status_lock_);
  return index_status_;
}

// The counts go into a copy, so the stored record is not changed by reading it. Those saved in the
// database win; the location state's cached ones are used only when the database has none.
Json AppState::get_status() const {
  Json status = status_snapshot();
  if (auto persisted = get_persisted_cache_counts()) {
    status["cache_counts"] = std::move(*persisted);
  } else if (auto snapshot = locations_->get_cached_cache_counts()) {
    status["cache_counts"] = snapshot->to_json();
  }
  return status;
}

// Remembers the last database read. `known` with empty `counts` means the database was read and
// held no usable counts, which is remembered too, so it is not read again until the files change.
struct AppState::PersistedCounts {
  std::mutex lock;
  bool known = false;
  std::string path;  // the database file the key was taken from
  std::string key;   // sizes and times of the database and its write-ahead log
  std::optional<Json> counts;
};

namespace {

// Changes whenever another connection commits: the main file or the write-ahead log changes size
// or time.
std::string db_files_key(const std::string& db_path) {
  std::string key;
  for (const char* suffix : {"", "-wal"}) {
    auto st = core::stat_path(db_path + suffix);
    if (!st) {
      key += "-;";
      continue;
    }
    // A file of 4096 bytes, modified at 2000000005 ns, with file id 7 gives "4096:2.5:7;". The
    // nanoseconds are not zero-padded, which is fine because keys are only compared for equality.
    // A missing file gives "-;", so a log that appears or vanishes also changes the key.
    key += std::to_string(st->size) + ":" + std::to_string(st->mtime_ns / 1000000000) + "." +
           std::to_string(st->mtime_ns % 1000000000) + ":" + std::to_string(st->file_id) + ";";
  }
  return key;
}

}  // namespace

std::optional<Json> AppState::get_persisted_cache_counts() const {
  const std::string path = index::resolve_db_path(db_path_);
  // The key must be taken before the counts are read. If a commit lands during the read, the
  // result is stored under the older key and the next call reads again; a key taken afterwards
  // could pin old counts to the new files.
  const std::string key = db_files_key(path);
  {
    std::lock_guard lock(persisted_->lock);
    if (persisted_->known && persisted_->key == key && persisted_->path == path)
      return persisted_->counts;
  }
  // Read without the lock, so a slow database does not block other status calls. Two threads may
  // both read here; the later store wins.
  std::optional<Json> counts = read_persisted_cache_counts();
  std::lock_guard lock(persisted_->lock);
  persisted_->known = true;
  persisted_->path = path;
  persisted_->key = key;
  persisted_->counts = counts;
  return counts;
}

// The cheap form of get_status(): it looks at the sizes and times of the files but never opens the
// database. An empty result means that nothing has been read yet or the files have changed, and
// the caller needs get_status() for the answer.
std::optional<Json> AppState::get_status_if_known() const {
  std::string path;
  {
    std::lock_guard lock(persisted_->lock);
    if (!persisted_->known) return std::nullopt;
    path = persisted_->path;
  }
  const std::string key = db_files_key(path);
  std::optional<Json> counts;
  {
    std::lock_guard lock(persisted_->lock);
    // The lock was released while the files were examined, so another thread may have stored a
    // different record. Path and key are compared again before its counts are used.
    if (!persisted_->known || persisted_->path != path || persisted_->key != key)
      return std::nullopt;
    counts = persisted_->counts;
  }
  Json status = status_snapshot();
  if (counts) {
    status["cache_counts"] = std::move(*counts);
  } else if (auto snapshot = locations_->get_cached_cache_counts()) {
    status["cache_counts"] = snapshot->to_json();
  }
  return status;
}

// The thumbnail count is required. A missing preview count is taken as 0, but one that does not
// parse discards both, so a damaged entry is never shown as a real zero.
std::optional<Json> AppState::read_persisted_cache_counts() const {
  auto thumbs_text = settings::read_app_meta(db_path_, "cache_thumbs");
  if (!thumbs_text) return std::nullopt;
  auto thumbs = core::parse_whole_number(*thumbs_text);
  if (!thumbs) return std::nullopt;
  long long previews = 0;
  if (auto previews_text = settings::read_app_meta(db_path_, "cache_previews")) {
    auto parsed = core::parse_whole_number(*previews_text);
    if (!parsed) return std::nullopt;
    previews = *parsed;
  }
  return Json{{"root", ""}, {"exists", true}, {"slow", false}, {"thumbs", *thumbs},
              {"previews", previews}};
}

// ---- runs and background work ---------------------------------------------------------------

Json AppState::run_index(const IndexRunRequest& request) const {
  // An injected runner replaces the indexing entirely and does not receive run_options; these
  // apply to the default runner only.
  if (options_.runner) return options_.runner(request);
  return default_runner(request, options_.run_options);
}

void AppState::warm_search_cache_async() {
  if (!options_.warm_search_cache) return;
  // The captured shared_ptr keeps the state alive for the detached thread. Errors are caught
  // inside because an exception that leaves a thread's function terminates the process.
  std::thread([self = shared_from_this()] {
    try {
      self->search_cache().get(self->db_path());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "search cache warm-up failed: %s\n", e.what());
    }
  }).detach();
}

void AppState::stop_background() {
  {
    std::lock_guard lock(background_lock_);
    // Set under the mutex the waiters use. Otherwise a waiter that had just found the flag false
    // could miss the notification and sleep out its whole interval.
    background_stopped_ = true;
  }
  background_cv_.notify_all();
}

bool AppState::background_stopped() const {
  std::lock_guard lock(background_lock_);
  return background_stopped_;
}

// Returns true when the time has passed and false once stop_background() was called, so it can
// serve directly as a loop condition. Negative times count as 0, and the predicate keeps a
// spurious wake-up from ending the wait early.
bool AppState::wait_background(double seconds) {
  std::unique_lock lock(background_lock_);
  auto span = std::chrono::duration<double>(seconds < 0 ? 0 : seconds);
  background_cv_.wait_for(lock, std::chrono::duration_cast<std::chrono::steady_clock::duration>(span),
                          [&] { return background_stopped_; });
  return !background_stopped_;
}

// ---- module-level operations ----------------------------------------------------------------

std::string index_start_message(std::string_view mode, std::string_view source) {
  std::string prefix = source == "auto" ? "自动索引" : "手动索引";
  if (mode == "new") return prefix + "：正在检查新增/修改图片";
  return prefix + "：正在更新索引";
}

Json mark_root_unavailable(AppState& state, std::string_view mode, std::string_view source) {
  const auto roots = state.get_roots();
  const std::string primary = primary_of(roots);
  const auto missing = library::missing_enabled_roots(roots);
  const std::string message = library::root_unavailable_message(roots);
  std::vector<std::string> enabled;
  for (const auto& r : roots)
    if (r.enabled) enabled.push_back(r.path);

  settings::write_runtime_log("warning", "roots_unavailable", message,
                              Json{{"mode", mode}, {"source", source},
                                   {"missing_roots", string_list(missing)}});
  Json status{{"running", false},
              {"mode", mode},
              {"source", source},
              {"auto_interval_sec", state.auto_interval_sec()},
              {"processed", 0},
              {"total", 0},
              {"indexed", 0},
              {"skipped", 0},
              {"errors", 1},
              {"root", primary},
              {"roots", string_list(enabled)},
              {"roots_config", library::roots_payload(roots)},
              {"missing_roots", string_list(missing)},
              {"message", message},
              {"error", message}};
  return state.replace_status(status);
}

// True means that a job thread was launched, not that it has finished. Root availability is
// checked before the slot is taken, so that refusal has nothing to release.
bool start_index_job(AppState& state, std::string_view mode_view, std::string_view source_view) {
  // Owned copies, because the detached thread outlives the caller's string views.
  const std::string mode(mode_view), source(source_view);
  const auto available = library::available_enabled_roots(state.get_roots());
  if (available.empty()) {
    mark_root_unavailable(state, mode, source);
    return false;
  }
  auto ticket = state.try_begin_index();
  if (!ticket) {
    settings::write_runtime_log("notice", "index_busy", "已有索引任务正在运行",
                                Json{{"mode", mode}, {"source", source}});
    return false;
  }
  if (ticket->took_over) {
    settings::write_runtime_log(
        "warning", "index_watchdog_reset",
        "上一个索引任务长时间无进展,判定卡死(多半网络盘掉线),已接管并启动新任务",
        Json{{"mode", mode}, {"source", source}});
  }
  const long long generation = ticket->generation;
  // From the ticket until the thread runs, this function is responsible for the slot. Without the
  // release in the handler, a throw here, such as a failed thread start, would block new jobs
  // until the watchdog expired.
  try {
    state.clear_index_stop();
    state.location_state().get_cache_counts_nonblocking();
    // Published before the thread starts, so a caller that polls right after a true result already
    // sees "running".
    state.replace_status(Json{{"running", true},
                              {"mode", mode},
                              {"source", source},
                              {"auto_interval_sec", state.auto_interval_sec()},
                              {"processed", 0},
                              {"total", 0},
                              {"indexed", 0},
                              {"skipped", 0},
                              {"thumbnailed", 0},
                              {"preview_cache_mode", "bulk"},
                              {"errors", 0},
                              {"root", primary_of(available)},
                              {"roots", string_list(root_paths(available))},
                              {"started_at", state.now()},
                              {"elapsed_sec", 0},
                              {"message", index_start_message(mode, source)}});
    std::thread([self = state.shared_from_this(), mode, source, generation] {
      settings::keep_awake_start();
      try {
        run_index_job_locked(*self, mode, source, generation);
      } catch (const std::exception& e) {
        // The body handles its own failures; anything left is only printed.
        std::fprintf(stderr, "index job: %s\n", e.what());
      }
      settings::keep_awake_stop();
      // The slot is freed last, after the job's final status and flag writes, so that an ordinary
      // new start cannot overlap them. After a takeover the call does nothing.
      self->end_index_if_current(generation);
    }).detach();
  } catch (...) {
    state.end_index_if_current(generation);
    throw;
  }
  return true;
}

// The body of one job; the caller must hold the slot under `generation`. Share mappings are
// restored before the roots are examined again, so the root list can differ from the one
// start_index_job() published.
void run_index_job_locked(AppState& state, const std::string& mode, const std::string& source,
                          long long generation) {
  state.location_state().ensure_share_mappings();
  const auto available = library::available_enabled_roots(state.get_roots());
  const std::vector<std::string> paths = root_paths(available);
  const std::string primary = primary_of(available);
  const double started = state.now();
  const long long interval = state.auto_interval_sec();

  // Two reasons to stop: the user asked, or another job has taken the slot.
  auto should_stop = [&state, generation] {
    return state.index_stop_requested() || !state.index_is_current(generation);
  };
  // Both callbacks refer to locals of this function, so a runner must not keep them or call them
  // after run_index() returns.
  auto on_status = [&state, &mode, &source, &paths, &primary, started, interval,
                    generation](const Json& payload) {
    if (!state.index_is_current(generation)) return;
    // The indexer's own mode, start time and elapsed time are kept when present. Source, interval
    // and roots are always overwritten, since they belong to this job.
    Json status = payload.is_object() ? payload : Json::object();
    if (!status.contains("mode")) status["mode"] = mode;
    if (!status.contains("started_at")) status["started_at"] = started;
    if (!status.contains("elapsed_sec")) status["elapsed_sec"] = core::round2(state.now() - started);
    status["source"] = source;
    status["auto_interval_sec"] = interval;
    status["root"] = primary;
    status["roots"] = string_list(paths);
    state.index_touch_heartbeat(generation);
    state.replace_status(status);
  };

  settings::write_runtime_log("info", "index_started", "索引任务开始",
                              Json{{"mode", mode}, {"source", source}, {"roots", string_list(paths)}});
  // Set for the length of the run and emptied on both success and failure. A process killed in
  // between never gets that far, which is the case maybe_resume_interrupted_index() looks for at
  // start-up.
  settings::set_index_progress_flag(state.db_path(), mode);

  Json result;
  try {
    IndexRunRequest request;
    request.mode = mode == "new" ? "new" : "full";
    // Only a "new" run started by hand fills in missing items; automatic and resumed runs leave
    // this off.
    request.fill_missing = mode == "new" && source == "manual";
    request.roots = paths;
    request.db_path = state.db_path();
    request.on_status = on_status;
    request.should_stop = should_stop;
    result = state.run_index(request);
  } catch (const std::exception& error) {
    // A displaced job leaves without touching the status or the progress flag, because both now
    // describe its successor. The same check guards the success path.
    if (!state.index_is_current(generation)) return;
    settings::write_exception_log("index_failed", error,
                                  Json{{"mode", mode}, {"source", source},
                                       {"roots", string_list(paths)}});
    const double finished = state.now();
    state.replace_status(Json{{"running", false},
                              {"mode", mode},
                              {"source", source},
                              {"auto_interval_sec", interval},
                              {"root", primary},
                              {"roots", string_list(paths)},
                              {"started_at", started},
                              {"finished_at", finished},
                              {"elapsed_sec", core::round2(finished - started)},
                              {"message", std::string("索引失败：") + error.what()},
                              {"error", error.what()}});
    settings::set_index_progress_flag(state.db_path(), "");
    return;
  }

  if (!state.index_is_current(generation)) return;
  if (!result.is_object()) result = Json::object();
  if (!result.contains("mode")) result["mode"] = mode;
  result["source"] = source;
  result["auto_interval_sec"] = interval;
  result["root"] = primary;
  result["roots"] = string_list(paths);
  result["started_at"] = started;
  result["finished_at"] = state.now();
  state.replace_status(result);

  const bool stopped = result.value("stopped", false);
  // A stopped full run does not reset the schedule, so the next automatic run can still be a full
  // one.
  if (mode == "full" && !stopped) record_full_run(state.db_path(), static_cast<long long>(state.now()));
  std::string message = result.contains("message") && result["message"].is_string()
                            ? result["message"].get<std::string>()
                            : std::string();
  if (message.empty()) message = "索引任务完成";
  settings::write_runtime_log("info", stopped ? "index_stopped" : "index_finished", message,
                              Json{{"mode", mode},
                                   {"source", source},
                                   {"indexed", result.value("indexed", Json(0))},
                                   {"skipped", result.value("skipped", Json(0))},
                                   {"errors", result.value("errors", Json(0))}});
  // Done after stopped runs too, since a partial run may already have changed the index.
  state.location_state().invalidate_index_counts();
  state.warm_search_cache_async();
  settings::set_index_progress_flag(state.db_path(), "");
}

namespace {

// A missing entry and one that does not parse both give no value, and auto_run_mode() then starts
// its count afresh.
std::optional<long long> last_full_run(const std::string& db_path) {
  auto text = settings::read_app_meta(db_path, LAST_FULL_INDEX_KEY);
  if (!text) return std::nullopt;
  return core::parse_whole_number(*text);
}

}  // namespace

// Errors are logged and not passed on. The job calls this after its result is published, and a
// throw there would skip the count invalidation, the cache warm-up and the clearing of the
// progress flag.
void record_full_run(const std::string& db_path, long long when) {
  try {
    index::Db db = index::connect_db(db_path);
    settings::write_app_meta(db.handle(), LAST_FULL_INDEX_KEY, when);
    db.commit();
  } catch (const std::exception& e) {
    // The next automatic run is full again rather than never.
    settings::write_exception_log("full_index_record_failed", e);
  }
}

// Picks "full" once the configured hours have passed since the last full run. With 24 hours and a
// last run at 1000, the change comes at 87400: 87399 still gives "new". Hours of 0 or less turn
// automatic full runs off.
std::string auto_run_mode(AppState& state) {
  const double hours = state.auto_full_index_hours();
  if (!(hours > 0)) return "new";
  const long long now = static_cast<long long>(state.now());
  const auto last = last_full_run(state.db_path());
  if (!last) {
    // With no record, the first full run comes one whole period from now instead of immediately.
    // Calling this function can therefore write to the database.
    record_full_run(state.db_path(), now);  // the count starts here
    return "new";
  }
  return static_cast<double>(now - *last) >= hours * 3600.0 ? "full" : "new";
}

void start_auto_indexer(const std::shared_ptr<AppState>& state, long long interval) {
  if (interval <= 0) return;
  // Set before the thread exists, so a reader never sees false between the launch and the loop's
  // first step.
  state->auto_thread_running_.store(true);
  std::thread([state, interval] {
    auto_index_loop(state, interval);
    state->auto_thread_running_.store(false);
  }).detach();
}

void auto_index_loop(const std::shared_ptr<AppState>& state, long long interval) {
  if (interval <= 0) return;
  // Waits first, so the first run comes one interval after the start, and each `continue` goes
  // back to waiting. Starting a job returns at once, so intervals do not include its running time;
  // if it is still going next time, the slot refuses the new one.
  while (state->wait_background(static_cast<double>(interval))) {
    try {
      if (!state->get_auto_index_enabled()) continue;
      if (!library::cache_paths_missing_for_index(state->location_state()).empty()) continue;
      start_index_job(*state, auto_run_mode(*state), "auto");
    } catch (const std::exception& e) {
      settings::write_runtime_log("error", "auto_index_error", "自动索引本轮出错,已跳过,下轮继续",
                                  Json{{"error", e.what()}});
    }
  }
}

void maybe_resume_interrupted_index(const std::shared_ptr<AppState>& state) {
  std::string flag;
  try {
    // Read on the calling thread, before the delay, so a job started meanwhile cannot be mistaken
    // for an interrupted one. A flag that cannot be read counts as no interruption.
    flag = settings::read_app_meta(state->db_path(), "index_in_progress").value_or("");
  } catch (...) {
    flag.clear();
  }
  if (flag.empty()) return;
  std::thread([state, flag] {
    if (!state->wait_background(state->resume_delay_sec())) return;
    try {
      // Conditions are checked after the delay because a job may have started, or a drive gone
      // missing, in the meantime.
      if (state->status_snapshot().value("running", false)) return;
      if (!library::roots_available(state->get_roots())) return;
      if (!library::cache_paths_missing_for_index(state->location_state()).empty()) return;
      settings::write_runtime_log("info", "index_resume", "上次索引被中断(断电/强退),开机自动续扫",
                                  Json{{"prev_mode", flag}});
      // Always an incremental run, even if the interrupted one was full; the earlier mode goes
      // only into the log.
      start_index_job(*state, "new", "resume");
    } catch (const std::exception& e) {
      settings::write_runtime_log("error", "index_resume_error", "开机自动续扫失败,已跳过",
                                  Json{{"error", e.what()}});
    }
  }).detach();
}

}  // namespace zuno::service
