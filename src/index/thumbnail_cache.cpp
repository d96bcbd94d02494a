// Thumbnails in the cache roots and the clean-up of stale cache files.
#include "index/thumbnail_cache.hpp"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "imaging/convert.hpp"
#include "imaging/encode.hpp"
#include "imaging/open_image.hpp"
#include "imaging/resample.hpp"
#include "index/index_items.hpp"
#include "library/cache_names.hpp"
#include "library/location_state.hpp"
#include "settings/runtime_log.hpp"

namespace fs = std::filesystem;

namespace zuno::index {

namespace {

// Makes thumbnail files in the cache roots and deletes the cache files that no current library
// file owns. The ensure functions end in one writer, which names a thumbnail by a digest of path,
// size and modification time, builds it under a temporary name and renames it into place. The
// clean-up takes a set of expected names and removes whatever else carries a cache name. The two
// halves meet in the naming scheme, so a change to the writer's temporary names must be matched in
// is_cache_file_name. cache_clean_lock admits one clean-up at a time in this process.
std::mutex cache_clean_lock;
// Guards clean_hook alone and is separate from the clean-up lock, so setting the hook never waits
// for a running clean-up.
std::mutex clean_hook_mutex;
std::function<void()> clean_hook;

long long process_id() {
#ifdef _WIN32
  return _getpid();
#else
  return ::getpid();
#endif
}

std::string thread_tag() {
  return std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

// Removes the temporary file on every way out unless it was renamed into place.
class TempFileGuard {
 public:
  explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
  // After a successful rename the old path no longer exists and the removal does nothing. The
  // error_code form keeps the destructor from throwing while another exception is unwinding.
  ~TempFileGuard() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // A copy would delete the file on its own destruction, possibly while the writer still needs it.
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

 private:
  fs::path path_;
};

bool young_temporary(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto written = entry.last_write_time(ec);
  if (ec) return true;  // unknown age: a writer may still hold it
  const double age =
      std::chrono::duration<double>(fs::file_time_type::clock::now() - written).count();
  // A file written 599 seconds ago is spared and one written 600 seconds ago is not. A
  // modification time in the future gives a negative age and so counts as young.
  return age < CACHE_TMP_GRACE_SEC;
}

std::string one_decimal(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

}  // namespace

std::pair<int, int> thumbnail_size(int width, int height, int max_width, int max_height) {
  // Returned unchanged, which also keeps a zero height out of the division below.
  if (width <= 0 || height <= 0) return {width, height};
  if (max_width >= width && max_height >= height) return {width, height};
  const double aspect = static_cast<double>(width) / height;
  int x = max_width, y = max_height;
  // Of the two whole numbers around the exact side, the one that keeps the aspect best.
  auto round_aspect = [](double number, auto error) {
    const double lo = std::floor(number), hi = std::ceil(number);
    const double best = error(hi) < error(lo) ? hi : lo;
    return std::max(static_cast<int>(best), 1);
  };
  // The box is compared with the picture to find the side that limits. For 1000 × 667 in 420 × 360
  // the box ratio 1.17 is below the aspect 1.499, so the width stays 420 and the height is worked
  // out: 420 / 1.499 is about 280.1, and 280 keeps the aspect better than 281.
  if (static_cast<double>(x) / y >= aspect) {
    x = round_aspect(y * aspect, [&](double n) { return std::abs(aspect - n / y); });
  } else {
    // A very wide picture can bring the floor down to 0, where x / n would divide by zero. Error
    // 0.0 lets that candidate win and the minimum of 1 then lifts it: 10000 × 10 gives 0.42, then
    // 0, and ends as 420 × 1.
    y = round_aspect(x / aspect, [&](double n) { return n == 0 ? 0.0 : std::abs(aspect - x / n); });
  }
  return {x, y};
}

imaging::Image make_thumbnail_image(const imaging::Image& picture) {
  // An already normalised picture (the one indexing fingerprints) is scaled as it is, without a
  // full-size copy.
  if (imaging::is_normalized(picture)) {
    const auto [width, height] = thumbnail_size(picture.width, picture.height);
    if (width == picture.width && height == picture.height) return picture;
    return imaging::resize_thumbnail(picture, width, height);
  }
  // Any other picture is normalised first, and the target size is taken from the normalised copy,
  // not from the input.
  imaging::Image rgb = imaging::normalize_image(picture);
  const auto [width, height] = thumbnail_size(rgb.width, rgb.height);
  if (width == rgb.width && height == rgb.height) return rgb;
  return imaging::resize_thumbnail(rgb, width, height);
}

namespace {

// Writes the thumbnail of this file version unless a valid one exists; the picture is only made
// once the cache misses, so an existing thumbnail costs one status call.
template <typename MakePicture>
bool write_thumbnail_if_missing(const std::string& path, std::int64_t size, std::int64_t mtime_ns,
                                MakePicture&& make_picture) {
  // Size and modification time are part of the digest, so an edited file gets a new name and its
  // former thumbnail is left for the clean-up.
  const std::string digest = library::cache_digest(path, size, mtime_ns);
  const fs::path folder = library::thumb_dir_for_path(path);
  const fs::path target = folder / (digest + ".jpg");
  if (library::cache_file_valid(target)) return false;

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw core::Error(core::ErrorKind::io, ec.message() + ": " + folder.string());

  // The temporary lies in the target's own folder, so the rename does not cross file systems.
  // Process id and thread tag keep parallel writers of one digest apart, while the ".tmp-" start
  // and ".jpg" end let the clean-up recognise leftovers of a crashed run.
  const fs::path temporary = folder / (".tmp-" + digest + "-" + std::to_string(process_id()) + "-" +
                                       thread_tag() + ".jpg");
  // Set up before the picture is made, so that a failure in decoding, encoding, writing or
  // renaming leaves no temporary behind.
  TempFileGuard guard(temporary);
  const imaging::Image thumb = make_picture();
  core::write_file(temporary, imaging::encode_jpeg(thumb, THUMBNAIL_JPEG_QUALITY, true));
  fs::rename(temporary, target, ec);
  if (ec) {
    // Another writer of the same picture got there first (Windows refuses to replace a file that
    // someone has open): its thumbnail is the same one.
    if (library::cache_file_valid(target)) return false;
    throw core::Error(core::ErrorKind::io, ec.message() + ": " + target.string());
  }
  // Reached only after the rename succeeded; a cache hit or a lost race adds nothing to the count.
  library::note_cache_file_created(library::THUMBS_DIR_NAME);
  return true;
}

}  // namespace

bool ensure_cached_thumbnail_values(const std::string& path, std::int64_t size,
                                    std::int64_t mtime_ns, bool generate_design_preview) {
  // Opening and decoding happen inside the callback, so a cache hit never reads the source
  // picture. Capturing by reference works because the callback runs before this function returns.
  return write_thumbnail_if_missing(path, size, mtime_ns, [&] {
    return make_thumbnail_image(imaging::open_searchable_image(path, generate_design_preview));
  });
}

bool ensure_cached_thumbnail_from_image(const std::string& path, std::int64_t size,
                                        std::int64_t mtime_ns, const imaging::Image& picture) {
  return write_thumbnail_if_missing(path, size, mtime_ns,
                                    [&] { return make_thumbnail_image(picture); });
}

bool ensure_cached_thumbnail_resized(const std::string& path, std::int64_t size,
                                     std::int64_t mtime_ns, const imaging::Image& thumbnail) {
  // Stored in the size it arrives in: nothing here scales it or checks it against the thumbnail
  // box.
  return write_thumbnail_if_missing(path, size, mtime_ns, [&] { return thumbnail; });
}

bool ensure_cached_thumbnail(const std::string& path, const FileStat& stat,
                             bool generate_design_preview) {
  return ensure_cached_thumbnail_values(path, stat.size, stat.mtime_ns, generate_design_preview);
}

fs::path generate_thumbnail(const ThumbnailSource& row) {
  // The path follows from the stored size and modification time, not from the file's present state
  // on disk.
  const fs::path target = library::thumbnail_path(row.path, row.file_size, row.mtime_ns);
  std::error_code ec;
  if (fs::exists(target, ec)) return target;
  ensure_cached_thumbnail_values(row.path, row.file_size, row.mtime_ns, true);
  return target;
}

ExpectedCacheNames expected_cache_names_for_paths(const std::vector<std::string>& paths) {
  ExpectedCacheNames names;
  for (const auto& path : paths) {
    std::optional<FileStat> stat;
    try {
      stat = stat_file(path);
    } catch (const std::exception&) {
      continue;
    }
    // The digest takes the same three inputs as the writer's, so the names match as long as the
    // file is unchanged.
    const std::string digest = library::cache_digest(path, stat->size, stat->mtime_ns);
    names.thumbs.insert(digest + ".jpg");
    if (imaging::has_design_extension(path)) names.previews.insert(digest + ".png");
  }
  return names;
}

namespace {

bool hex_digest_at(std::string_view text, std::size_t at) {
  // Checking the length first keeps the loop inside the text. Upper-case hex digits are refused.
  if (text.size() < at + 40) return false;
  for (std::size_t i = at; i < at + 40; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool is_cache_file_name(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return false;
  // With ".jpg" a finished file has exactly 44 characters; any other length must pass the
  // temporary-name test below.
  if (name.size() == 40 + suffix.size()) return hex_digest_at(name, 0);
  // Temporaries of the writers: ".tmp-{digest}-…{suffix}" and ".tmp-sips-{digest}-…{suffix}".
  if (name.rfind(".tmp-", 0) != 0) return false;
  // The digest starts after the prefix, at 10 for ".tmp-sips-" and at 5 for ".tmp-". The longer
  // prefix has to be tested because it begins with the shorter one.
  std::size_t at = name.rfind(".tmp-sips-", 0) == 0 ? 10 : 5;
  return hex_digest_at(name, at) && name.size() > at + 40 + suffix.size() && name[at + 40] == '-';
}

RemovedFiles remove_stale_cache_files(const fs::path& folder,
                                      const std::set<std::string>& expected,
                                      std::string_view suffix) {
  RemovedFiles removed;
  std::error_code ec;
  // A cache folder that is missing or cannot be read yields zero counts, not an error.
  if (!fs::is_directory(folder, ec)) return removed;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    try {
      const fs::directory_entry& entry = *it;
      const std::string name = entry.path().filename().string();
      const bool temporary = name.rfind(".tmp-", 0) == 0;
      if (!name.empty() && name[0] == '.' && !temporary) continue;
      // The cache root may be a folder the user also keeps other things in: only names this
      // product gives its cache files are ever deleted.
      if (!is_cache_file_name(name, suffix)) continue;
      std::error_code entry_ec;
      if (!entry.is_regular_file(entry_ec)) continue;
      if (expected.count(name)) continue;
      if (temporary && young_temporary(entry)) continue;
      // Read before the deletion, since the size is gone with the file.
      const auto bytes = entry.file_size(entry_ec);
      if (entry_ec) continue;  // vanished since the listing
      // Counted only when this call did the deletion; remove gives false for a file someone else
      // has already taken away.
      if (fs::remove(entry.path(), entry_ec) && !entry_ec) {
        removed.files += 1;
        removed.bytes += static_cast<long long>(bytes);
      }
    } catch (const std::exception&) {
      // A vanished or protected entry is left for the next clean-up.
    }
  }
  return removed;
}

core::Json CacheSyncResult::to_json() const {
  return core::Json{{"files", files}, {"bytes", bytes}, {"thumbs", thumbs}, {"previews", previews}};
}

CacheSyncResult sync_preview_cache(const std::set<std::string>& expected_thumbs,
                                   const std::set<std::string>& expected_previews) {
  std::vector<std::string> roots;
  if (auto provider = library::location_provider()) {
    roots = provider->location_state().get_all_cache_roots();
  } else {
    roots.push_back(library::active_cache_root().string());
  }
  CacheSyncResult result;
  // The same expected sets apply to every root, so an expected name is kept in whichever root it
  // is found.
  for (const auto& root : roots) {
    const RemovedFiles thumbs =
        remove_stale_cache_files(fs::path(root) / library::THUMBS_DIR_NAME, expected_thumbs, ".jpg");
    const RemovedFiles previews =
        remove_stale_cache_files(fs::path(root) / library::PREVIEWS_DIR_NAME, expected_previews, ".png");
    result.thumbs += thumbs.files;
    result.previews += previews.files;
    result.files += thumbs.files + previews.files;
    result.bytes += thumbs.bytes + previews.bytes;
  }
  if (result.files > 0) library::invalidate_cache_counts();
  return result;
}

bool run_cache_clean(const std::set<std::string>& expected_thumbs,
                     const std::set<std::string>& expected_previews) {
  // Tries the lock without waiting: a request arriving during a clean-up is dropped, not queued.
  std::unique_lock lock(cache_clean_lock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  try {
    // The hook is copied under its mutex and called after the mutex is released, so it may block
    // or replace itself without a deadlock.
    std::function<void()> hook;
    {
      std::lock_guard hook_lock(clean_hook_mutex);
      hook = clean_hook;
    }
    if (hook) hook();
    const auto started = std::chrono::steady_clock::now();
    settings::write_runtime_log("info", "cache_clean_start",
                                "开始清理不属于当前图库的旧缓存图(保留 " +
                                    std::to_string(expected_thumbs.size()) +
                                    " 张当前缩略图),网络盘慢时较久");
    const CacheSyncResult result = sync_preview_cache(expected_thumbs, expected_previews);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Whole megabytes, rounded down: 1,572,864 bytes are logged as 1 MB. The exact byte count goes
    // into the record's JSON.
    const long long megabytes = result.bytes / 1024 / 1024;
    settings::write_runtime_log(
        "info", "cache_clean_done",
        "清理旧缓存图完成:删除 " + std::to_string(result.files) + " 个(缩略图 " +
            std::to_string(result.thumbs) + "、预览 " + std::to_string(result.previews) +
            "),释放 " + std::to_string(megabytes) + " MB,用时 " + one_decimal(seconds) + "s",
        result.to_json());
  } catch (const std::exception& error) {
    // Logging can throw too, and an exception leaving the detached thread would end the process.
    try {
      settings::write_runtime_log("warning", "cache_clean_bg_error", "后台清理缓存出错",
                                  core::Json{{"error", error.what()}});
    } catch (...) {
    }
  }
  // True means that this request had its turn, even if the clean-up failed and was logged.
  return true;
}

void start_bg_cache_clean(std::set<std::string> expected_thumbs,
                          std::set<std::string> expected_previews) {
  try {
    // The sets are moved into the thread's own closure because the detached thread outlives this
    // call. The surrounding try covers a thread that cannot be started.
    std::thread([thumbs = std::move(expected_thumbs), previews = std::move(expected_previews)] {
      run_cache_clean(thumbs, previews);
    }).detach();
  } catch (const std::exception& error) {
    settings::write_runtime_log("warning", "cache_clean_bg_error", "后台清理缓存出错",
                                core::Json{{"error", error.what()}});
  }
}

void set_cache_clean_hook_for_tests(std::function<void()> hook) {
  std::lock_guard lock(clean_hook_mutex);
  clean_hook = std::move(hook);
}

}  // namespace zuno::index
