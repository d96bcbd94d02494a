// The parallel library walk. Workers are detached and share their state by shared_ptr, because
// a listing on a dead share may never return; the supervisor only ever waits with a limit.
#include "index/scanner.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "index/thread_name.hpp"
#include "library/cache_locations.hpp"
#include "library/location_state.hpp"
#include "settings/env.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::index {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Walks the library roots on several threads and returns sorted image paths, folder times and the
// roots marked unreliable. The scan queues one task per root; workers list a folder, add its
// images to the shared result and queue its subfolders, until no task is outstanding, the caller
// stops it or no folder is listed within the stall limit. The queue, the result and the callback
// gate each have their own mutex. Name rules and a short-lived list of cache roots decide which
// folders are left out. Writing the folder times to the database is a separate step over the
// finished records.
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

// The form of a file's path that nested or repeated roots share: on Windows a root may be given
// with "/" while the walk joins with "\\", and names differ only in case for the same file.
std::string seen_key(const std::string& file) {
#ifdef _WIN32
  std::string key = file;
  for (char& c : key) {
    if (c == '/') c = kSep;
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
#else
  return file;
#endif
}

bool in_list(std::string_view value, const auto& list) {
  for (std::string_view item : list)
    if (item == value) return true;
  return false;
}

// ---- cache-root exclusion list ----

struct SkipRoots {
  std::vector<std::string> roots;
  double built_at = 0;
};

std::mutex g_skip_mutex;  // guards only the pointer swap, never held while gathering
std::shared_ptr<const SkipRoots> g_skip_roots = std::make_shared<SkipRoots>();

}  // namespace

bool is_image_extension(std::string_view ext) {
  return in_list(ext, RASTER_EXTENSIONS) || in_list(ext, DESIGN_EXTENSIONS);
}

bool is_design_extension(std::string_view ext) { return in_list(ext, DESIGN_EXTENSIONS); }

// Works on the text alone and never touches the disk: "/a/./b/../c/" becomes "/a/c". On Windows
// the result is also case-folded, so it serves for comparing paths, not for showing them.
std::string norm_scan_path(std::string_view path) {
  std::string text(path);
#ifdef _WIN32
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  text = core::casefold(text);
#endif
  if (text.empty()) return ".";
  bool absolute = text[0] == kSep;
  std::size_t lead = 0;
  while (lead < text.size() && text[lead] == kSep) ++lead;
  // POSIX keeps exactly two leading slashes; Windows keeps the "\\" of a UNC path.
  std::string prefix = absolute ? std::string(lead == 2 ? 2 : 1, kSep) : std::string();
  std::vector<std::string> parts;
  for (auto& seg : core::split(text.substr(lead), kSep)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the name before it. With nothing to remove, an absolute path drops it
      // ("/../a" gives "/a") while a relative one keeps it ("../../a" stays).
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (absolute) continue;
    }
    parts.push_back(seg);
  }
  std::string out = prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += kSep;
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Reuses the last list for two seconds, because keep_scan_dir asks for it folder by folder. An
// empty list is never reused. Threads that find it stale together may each rebuild it, and the
// last one to finish sets the shared copy.
std::vector<std::string> cache_skip_roots_norm() {
  double now = core::unix_now();
  {
    std::lock_guard lock(g_skip_mutex);
    if (!g_skip_roots->roots.empty() && now - g_skip_roots->built_at < 2.0) {
      return g_skip_roots->roots;
    }
  }
  std::vector<std::string> raw;
  // Each source has its own try block, so a failure in one still leaves the roots gathered from
  // the other.
  try {
    if (auto provider = library::location_provider()) {
      for (auto& r : provider->location_state().get_all_cache_roots()) raw.push_back(r);
    }
  } catch (...) {
  }
  try {
    raw.push_back(library::active_cache_root().string());
  } catch (...) {
  }
  auto fresh = std::make_shared<SkipRoots>();
  for (const auto& r : raw) {
    if (r.empty()) continue;
    std::string n = norm_scan_path(r);
    if (std::find(fresh->roots.begin(), fresh->roots.end(), n) == fresh->roots.end()) {
      fresh->roots.push_back(std::move(n));
    }
  }
  // The age counts from before the gathering, so a slow rebuild uses up part of its own two
  // seconds.
  fresh->built_at = now;
  std::lock_guard lock(g_skip_mutex);
  g_skip_roots = fresh;
  return fresh->roots;
}

// Swapping in an empty list is enough to force a rebuild, as the next call treats an empty list as
// stale.
void reset_cache_skip_roots() {
  std::lock_guard lock(g_skip_mutex);
  g_skip_roots = std::make_shared<SkipRoots>();
}

// Decides by name first and compares with the cache roots last, since that step takes a lock and
// may rebuild the list. A null siblings pointer turns off the previews and thumbs rule.
bool keep_scan_dir(std::string_view parent, std::string_view dirname,
                   const std::vector<std::string>* siblings) {
  if (!dirname.empty() && dirname[0] == '.') return false;
  if (dirname == SKIP_DIR_NAME) return false;
  std::string lower = core::casefold(dirname);
  if (in_list(lower, SKIP_SYSTEM_DIR_NAMES)) return false;
  // These two names are common, so neither is dropped on its own: a folder holding both "Previews"
  // and "thumbs" loses both, while one holding only "thumbs" keeps it.
  if ((lower == "previews" || lower == "thumbs") && siblings) {
    bool has_previews = false, has_thumbs = false;
    for (const auto& s : *siblings) {
      std::string l = core::casefold(s);
      has_previews = has_previews || l == "previews";
      has_thumbs = has_thumbs || l == "thumbs";
    }
    if (has_previews && has_thumbs) return false;
  }
  if (core::contains(dirname, "预览") && core::contains(dirname, "缓存")) return false;
  std::string joined(parent);
  if (!joined.empty() && joined.back() != '/' && joined.back() != kSep) joined += kSep;
  joined += dirname;
  std::string norm = norm_scan_path(joined);
  for (const auto& root : cache_skip_roots_norm()) {
    if (norm == root) return false;
    // The character after the matching prefix must be a separator: root "/data/cache" excludes
    // "/data/cache/x" but not "/data/cache2". A root that already ends in a separator, such as
    // "/", needs no further one.
    if (norm.size() > root.size() && norm.compare(0, root.size(), root) == 0 &&
        (norm[root.size()] == kSep || (!root.empty() && root.back() == kSep))) {
      return false;
    }
  }
  return true;
}

// Lowercases the path so that sorting ignores case. Pure ASCII paths finish in the first loop; at
// the first other byte the half-converted copy is thrown away and the path is decoded from its
// start.
std::string path_sort_key(std::string_view path) {
  std::string out(path);
  bool ascii = true;
  for (char& ch : out) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') ch = static_cast<char>(c + 32);
  }
  if (ascii) return out;
  out.clear();
  std::size_t i = 0;
  while (i < path.size()) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(path.data() + i),
                              static_cast<utf8proc_ssize_t>(path.size() - i), &cp);
    // A byte that is not valid UTF-8 is copied unchanged and skipped singly, so a badly encoded
    // name still gets a key and the loop always advances.
    if (n <= 0) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// Sorts pairs of key and original position. The position breaks ties, so paths that differ only in
// case keep their incoming order, and it also finds the path again at the end. It is held in 32
// bits, which limits how many paths can be sorted.
void sort_scan_paths(std::vector<std::string>& paths) {
  using Keyed = std::pair<std::string, std::uint32_t>;
  const std::size_t n = paths.size();
  std::vector<Keyed> keyed(n);
  // Large libraries are keyed and sorted in chunks on several threads, then merged.
  std::size_t chunks = 1;
  if (n >= 20000) {
    chunks = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  }
  std::vector<std::size_t> bounds;
  // Neighbouring bounds delimit one chunk: 20000 paths in 8 chunks give 0, 2500, 5000 and so on up
  // to 20000.
  for (std::size_t c = 0; c <= chunks; ++c) bounds.push_back(n * c / chunks);
  auto sort_chunk = [&](std::size_t c) {
    for (std::size_t i = bounds[c]; i < bounds[c + 1]; ++i) {
      keyed[i] = Keyed(path_sort_key(paths[i]), static_cast<std::uint32_t>(i));
    }
    std::sort(keyed.begin() + static_cast<std::ptrdiff_t>(bounds[c]),
              keyed.begin() + static_cast<std::ptrdiff_t>(bounds[c + 1]));
  };
  {
    // The calling thread sorts chunk 0 itself. Leaving this block joins the others, so no merge
    // starts on an unsorted chunk.
    std::vector<std::jthread> pool;
    for (std::size_t c = 1; c < chunks; ++c) pool.emplace_back(sort_chunk, c);
    sort_chunk(0);
  }
  while (bounds.size() > 2) {
    std::vector<std::size_t> next;
    std::vector<std::jthread> pool;
    for (std::size_t i = 0; i + 2 < bounds.size(); i += 2) {
      auto first = keyed.begin() + static_cast<std::ptrdiff_t>(bounds[i]);
      auto middle = keyed.begin() + static_cast<std::ptrdiff_t>(bounds[i + 1]);
      auto last = keyed.begin() + static_cast<std::ptrdiff_t>(bounds[i + 2]);
      pool.emplace_back([first, middle, last] { std::inplace_merge(first, middle, last); });
      next.push_back(bounds[i]);
    }
    // An odd chunk at the end has no partner and is carried over: bounds 0, a, b, n become 0, b, n
    // after the first round.
    if ((bounds.size() - 1) % 2 == 1) next.push_back(bounds[bounds.size() - 2]);
    next.push_back(bounds.back());
    // Clearing the pool joins its threads, so this round's merges are done before the next round
    // works on the same ranges.
    pool.clear();
    bounds = std::move(next);
  }
  std::vector<std::string> sorted;
  sorted.reserve(n);
  for (auto& k : keyed) sorted.push_back(std::move(paths[k.second]));
  paths = std::move(sorted);
}

namespace {

struct Task {
  std::string dir;
  std::size_t root_pos = 0;  // 0-based position of the root
};

// The roots, resolved roots, lister, callbacks and dedup flag are set before the workers start and
// are then read without a lock; they must not change during a scan.
struct ScanState {
  std::vector<std::string> roots;
  std::vector<fs::path> resolved_roots;  // the roots with every link resolved, for file links
  std::shared_ptr<DirLister> lister;
  ScanStatusCallback callback;
  std::function<void(const DirRecord&, std::vector<std::string>)> on_folder;

  // Task queue and outstanding counter; `cv` wakes both the workers and the supervisor.
  std::mutex queue_mutex;
  std::condition_variable cv;
  std::condition_variable exit_cv;
  std::deque<Task> tasks;
  // Counts tasks waiting in the queue plus those being worked on. An empty queue does not mean the
  // scan is over, since a busy worker may still add subfolders; zero here does.
  std::int64_t outstanding = 0;
  int alive = 0;
  bool shutdown = false;

  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> dirs_listed{0};

  // Result, under result_mutex.
  std::mutex result_mutex;
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  std::vector<DirRecord> records;
  std::vector<std::int64_t> found;  // per root position
  bool dedup = false;               // only nested or repeated roots can reach a file twice
  std::set<std::string> unreliable;
  double last_emit = 0;

  // Callbacks stop once the scan has returned: the callback may refer to the caller's frame.
  std::mutex cb_mutex;
  std::condition_variable cb_cv;
  int in_callback = 0;
  bool closed = false;
};

// Reads the paths and the per-root counts, so the caller must hold result_mutex. The root position
// is sent 1-based.
core::Json build_payload(const ScanState& s, const std::string& current, std::size_t root_pos) {
  core::Json per_root = core::Json::array();
  for (std::size_t i = 0; i < s.roots.size(); ++i) {
    per_root.push_back(core::Json{{"path", s.roots[i]}, {"found", s.found[i]}});
  }
  return core::Json{{"dirs_scanned", s.dirs_listed.load()},
                    {"images_found", static_cast<std::int64_t>(s.paths.size())},
                    {"current_path", current},
                    {"root_index", static_cast<std::int64_t>(root_pos + 1)},
                    {"root_total", static_cast<std::int64_t>(s.roots.size())},
                    {"root_path", s.roots[root_pos]},
                    {"per_root_found", std::move(per_root)}};
}

// Runs fn unless the scan has returned; the scan waits for callbacks under way before it does.
template <class Fn>
void deliver_with(ScanState& s, Fn&& fn) {
  {
    // Testing closed and raising the count under one lock leaves no gap: the closing scan either
    // sees this callback and waits, or the callback is refused. The callback itself runs unlocked,
    // so several workers may be in it at once.
    std::lock_guard lock(s.cb_mutex);
    if (s.closed) return;
    ++s.in_callback;
  }
  try {
    // Exceptions stop here, so a failing callback neither ends the worker nor skips the decrement
    // that the closing scan waits for.
    fn();
  } catch (const std::exception& e) {
    std::cerr << "scan callback failed: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "scan callback failed\n";
  }
  std::lock_guard lock(s.cb_mutex);
  if (--s.in_callback == 0) s.cb_cv.notify_all();
}

void deliver(ScanState& s, const core::Json& payload) {
  if (!s.callback) return;
  deliver_with(s, [&] { s.callback(payload); });
}

// Adds no second separator when the folder already ends in one, as a root like "/" does.
std::string join_path(const std::string& dir, const std::string& name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/' && out.back() != kSep) out += kSep;
  out += name;
  return out;
}

// A file link is indexed only when it leads to a file inside one of the roots.
bool link_stays_inside(const ScanState& s, const std::string& file) {
  std::error_code ec;
  // Follows each link on the way to the real file; a broken link fails here and counts as outside.
  const fs::path target = fs::canonical(fs::path(file), ec);
  if (ec) return false;
  for (const auto& root : s.resolved_roots) {
    // For root "/lib", the target "/lib/a.jpg" gives "a.jpg" and passes, while "/other/a.jpg"
    // gives "../other/a.jpg" and is refused.
    const fs::path rel = target.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}

// Lists one folder, records its images and returns the subfolders to visit; worker_loop does the
// queueing.
std::vector<Task> process_directory(ScanState& s, const Task& task) {
  std::vector<Task> subtasks;
  if (s.stop.load()) return subtasks;
  std::optional<DirListing> listing = s.lister->list(task.dir);
  if (!listing) {
    // One folder that cannot be listed marks its whole root unreliable. It is not added to
    // dirs_listed, so failures do not count as progress for the stall check.
    std::lock_guard lock(s.result_mutex);
    s.unreliable.insert(s.roots[task.root_pos]);
    return subtasks;
  }
  // All folder names are collected first, because keep_scan_dir needs the full set of siblings to
  // judge even the first one.
  std::vector<std::string> dir_names;
  for (const auto& e : listing->entries) {
    if (e.type == DirEntryType::directory) dir_names.push_back(e.name);
  }
  std::vector<std::string> files;
  for (const auto& e : listing->entries) {
    if (e.name.empty() || e.name[0] == '.') continue;
    if (e.type == DirEntryType::unknown) continue;
    if (e.type == DirEntryType::directory) {
      if (keep_scan_dir(task.dir, e.name, &dir_names)) {
        subtasks.push_back(Task{join_path(task.dir, e.name), task.root_pos});
      }
    } else if (is_image_extension(core::path_suffix_lower(e.name))) {
      std::string file = join_path(task.dir, e.name);
      if (e.link && !link_stays_inside(s, file)) continue;
      files.push_back(std::move(file));
    }
  }
  std::optional<core::Json> payload;
  std::vector<std::string> fresh;  // for on_folder
  {
    std::lock_guard lock(s.result_mutex);
    std::int64_t n = s.dirs_listed.fetch_add(1) + 1;
    if (listing->mtime_ns) {
      s.records.push_back(DirRecord{task.dir, *listing->mtime_ns});
      for (auto& f : files) {
        // The seen set is filled only when roots overlap. With roots "/a" and "/a/b", a shared
        // file is counted for whichever root's task reaches it first.
        if (!s.dedup || s.seen.insert(seen_key(f)).second) {
          if (s.on_folder) fresh.push_back(f);
          s.paths.push_back(std::move(f));
          ++s.found[task.root_pos];
        }
      }
    }
    double now = core::unix_now();
    // Reports the first folder, every 25th, and otherwise at most about once a second. The payload
    // is built under the lock but delivered after it, so a slow callback does not hold up other
    // workers' results.
    if (n == 1 || n % 25 == 0 || now - s.last_emit >= 1.0) {
      s.last_emit = now;
      if (s.callback) payload = build_payload(s, task.dir, task.root_pos);
    }
  }
  if (payload) deliver(s, *payload);
  if (s.on_folder && listing->mtime_ns) {
    // Called even when no file is new, so the receiver also learns of empty folders and of those
    // whose files were already seen.
    deliver_with(s, [&] { s.on_folder(DirRecord{task.dir, *listing->mtime_ns}, std::move(fresh)); });
  }
  return subtasks;
}

void worker_loop(std::shared_ptr<ScanState> sp) {
  name_this_thread("zuno-scan");
  ScanState& s = *sp;
  for (;;) {
    Task task;
    {
      std::unique_lock lock(s.queue_mutex);
      // The wait is timed so that an idle worker notices a stop or the end of the work within
      // about 200 ms even without a wake-up.
      if (!s.cv.wait_for(lock, std::chrono::milliseconds(200),
                         [&] { return s.shutdown || !s.tasks.empty(); })) {
        if (s.outstanding <= 0 || s.stop.load()) break;
        continue;
      }
      if (s.shutdown) break;
      task = std::move(s.tasks.front());
      s.tasks.pop_front();
    }
    std::vector<Task> subtasks;
    // After a stop, a task already taken is not listed but is still counted off below.
    if (!s.stop.load()) {
      try {
        // If this throws, subtasks stays empty and the task is still counted off; otherwise
        // outstanding would never reach zero.
        subtasks = process_directory(s, task);
      } catch (const std::exception& e) {
        std::cerr << "scan worker failed on " << task.dir << ": " << e.what() << "\n";
      } catch (...) {
        std::cerr << "scan worker failed on " << task.dir << "\n";
      }
    }
    std::lock_guard lock(s.queue_mutex);
    // Adding the subfolders and taking off the finished task happen under one lock, so nobody sees
    // zero too early: a lone folder with three subfolders moves the count from 1 to 3.
    s.outstanding += static_cast<std::int64_t>(subtasks.size());
    for (auto& t : subtasks) s.tasks.push_back(std::move(t));
    s.outstanding -= 1;
    if (s.outstanding <= 0 || !subtasks.empty()) s.cv.notify_all();
  }
  std::lock_guard lock(s.queue_mutex);
  --s.alive;
  s.exit_cv.notify_all();
}

}  // namespace

// Starts the workers, watches them, shuts them down and copies out the result. Callbacks are
// closed off before the result is copied, so none runs once the caller has its answer.
ScanResult scan_image_paths_and_dirs_for_roots(const std::vector<std::string>& roots,
                                               const ScanStatusCallback& status_callback,
                                               const StopPredicate& should_stop,
                                               const ScanOptions& options) {
  const auto& env = settings::env();
  int workers = std::max(1, options.max_workers > 0 ? options.max_workers : env.scan_workers);
  double stall_sec = options.stall_sec > 0 ? options.stall_sec : env.scan_stall_sec;

  auto sp = std::make_shared<ScanState>();
  ScanState& s = *sp;
  s.roots = roots;
  // A root that cannot be resolved adds no entry here, so no file link is accepted on its account.
  for (const auto& r : roots) {
    std::error_code ec;
    fs::path resolved = fs::canonical(fs::path(r), ec);
    if (!ec) s.resolved_roots.push_back(std::move(resolved));
  }
  s.lister = options.lister ? options.lister : native_dir_lister();
  s.callback = status_callback;
  s.on_folder = options.on_folder;
  s.found.assign(roots.size(), 0);
  for (std::size_t i = 0; i < roots.size() && !s.dedup; ++i) {
    for (std::size_t j = 0; j < roots.size() && !s.dedup; ++j) {
      if (i != j && path_is_under(roots[i], roots[j])) s.dedup = true;
    }
  }
  // The queue and both counters are filled before any thread starts, which is why no lock is taken
  // and no worker can find the count at zero too early.
  s.outstanding = static_cast<std::int64_t>(roots.size());
  for (std::size_t i = 0; i < roots.size(); ++i) s.tasks.push_back(Task{roots[i], i});
  s.alive = workers;
  for (int i = 0; i < workers; ++i) std::thread(worker_loop, sp).detach();

  using clock = std::chrono::steady_clock;
  auto stall = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(stall_sec));
  auto deadline = clock::now() + stall;
  // Polls at least twice per stall limit and at least every half second: a limit of 0.4 s gives
  // 0.2 s, a limit of 30 s gives 0.5 s.
  auto poll = std::chrono::duration_cast<clock::duration>(
      std::chrono::duration<double>(std::min(0.5, stall_sec / 2)));
  std::int64_t last_count = 0;
  bool stalled = false;
  {
    std::unique_lock lock(s.queue_mutex);
    while (s.outstanding > 0) {
      if (should_stop) {
        // The caller's predicate runs without the lock, so workers can go on taking and adding
        // tasks meanwhile.
        lock.unlock();
        bool stop = should_stop();
        lock.lock();
        if (stop) {
          s.stop = true;
          break;
        }
      }
      std::int64_t count = s.dirs_listed.load();
      // A folder listed under any root extends the deadline for the whole scan, so one hanging
      // listing is no stall while other workers still make progress.
      if (count != last_count) {
        last_count = count;
        deadline = clock::now() + stall;
      } else if (clock::now() > deadline) {
        stalled = true;
        s.stop = true;
        break;
      }
      s.cv.wait_for(lock, poll);
    }
  }
  if (should_stop && should_stop()) s.stop = true;
  if (stalled) {
    std::lock_guard lock(s.result_mutex);
    // The shared progress count does not tell which root hangs, so a stall marks them all.
    for (const auto& r : roots) s.unreliable.insert(r);
  }
  if (stalled) {
    settings::write_runtime_log(
        "warning", "scan_stall_watchdog",
        "扫描 " + std::to_string(static_cast<long long>(stall_sec)) + "s 无进展(已扫 " +
            std::to_string(s.dirs_listed.load()) + " 个目录),判定共享盘无响应,已中断本次扫描并保留原有数据");
  }
  {
    // Busy workers get one grace period in all, not one each: a listing hanging on a dead share
    // is abandoned and ends by itself later.
    std::unique_lock lock(s.queue_mutex);
    s.shutdown = true;
    s.cv.notify_all();
    s.exit_cv.wait_for(lock, std::chrono::duration<double>(options.worker_grace_sec),
                       [&] { return s.alive == 0; });
  }
  {
    std::unique_lock lock(s.cb_mutex);
    // From here on new callbacks are refused. The wait for those under way has no time limit, so a
    // callback must return and must not itself wait for the scan to end.
    s.closed = true;
    s.cb_cv.wait(lock, [&] { return s.in_callback == 0; });
  }

  ScanResult result;
  result.stalled = stalled;
  {
    std::lock_guard lock(s.result_mutex);
    // Copied rather than moved, because a worker left behind may still add to these containers
    // once the lock is released.
    result.image_paths = s.paths;
    result.dir_records = s.records;
    result.unreliable_roots = s.unreliable;
    for (std::size_t i = 0; i < roots.size(); ++i) {
      // Counts are keyed by root text, so a root given twice gets the sum of its positions.
      result.per_root_found.emplace(roots[i], 0);
      result.per_root_found[roots[i]] += s.found[i];
    }
  }
  sort_scan_paths(result.image_paths);
  return result;
}

// Makes the table match the records: folders missing from them lose their rows at the end. The
// caller must therefore pass the complete set, not just the changes.
void write_dir_cache(Db& db, const std::vector<DirRecord>& records) {
  double now = core::unix_now();
  db.ensure_write();
  // Most folders are unchanged between runs: their rows only get the new scan time, in one
  // statement; only new and changed folders are written row by row.
  std::unordered_map<std::string, std::int64_t> current;
  {
    auto st = db.prepare("SELECT path, mtime_ns FROM index_dirs");
    while (st.step()) current.emplace(st.text(0), st.int64(1));
  }
  db.prepare("UPDATE index_dirs SET scanned_at = ?").bind(1, now).run();
  auto& up = db.cached(
      "INSERT INTO index_dirs (path, mtime_ns, scanned_at) VALUES (?, ?, ?) "
      "ON CONFLICT(path) DO UPDATE SET mtime_ns=excluded.mtime_ns, scanned_at=excluded.scanned_at");
  // The views point into records, which spares a copy of each path.
  std::unordered_set<std::string_view> keep;
  keep.reserve(records.size());
  for (const auto& r : records) {
    keep.insert(r.path);
    auto it = current.find(r.path);
    if (it != current.end() && it->second == r.mtime_ns) continue;
    up.reset();
    up.bind(1, r.path).bind(2, r.mtime_ns).bind(3, now).run();
  }
  auto& del = db.cached("DELETE FROM index_dirs WHERE path = ?");
  for (const auto& [path, mtime] : current) {
    if (keep.count(path)) continue;
    del.reset();
    del.bind(1, path).run();
  }
}

}  // namespace zuno::index
