// Search-result thumbnails in the cache roots: making them, the names the indexed files own, and
// the clean-up of cache files that no longer belong to any of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "imaging/image.hpp"
#include "index/database.hpp"

namespace zuno::index {

inline constexpr bool PREGENERATE_SEARCH_THUMBNAILS = true;
inline constexpr int THUMBNAIL_MAX_WIDTH = 420;
inline constexpr int THUMBNAIL_MAX_HEIGHT = 360;
inline constexpr int THUMBNAIL_JPEG_QUALITY = 86;
// Temporary cache files younger than this may still be written by someone; the clean-up spares
// them.
inline constexpr double CACHE_TMP_GRACE_SEC = 600.0;

// The size a picture of width × height gets when fitted into max_width × max_height with its
// aspect kept (the other side rounded to best keep the aspect, at least 1); a picture that fits
// keeps its size.
std::pair<int, int> thumbnail_size(int width, int height, int max_width = THUMBNAIL_MAX_WIDTH,
                                   int max_height = THUMBNAIL_MAX_HEIGHT);
// The normalised picture fitted into the thumbnail box.
imaging::Image make_thumbnail_image(const imaging::Image& picture);

// Writes the thumbnail of this file version unless a valid one exists: true when written now.
// Throws when the picture cannot be opened or the file cannot be written; a partial file is
// never visible under the final name.
bool ensure_cached_thumbnail_values(const std::string& path, std::int64_t size,
                                    std::int64_t mtime_ns, bool generate_design_preview = true);
bool ensure_cached_thumbnail(const std::string& path, const FileStat& stat,
                             bool generate_design_preview = true);
// The same from a picture the caller already decoded from this file (as open_searchable_image
// gives it, normalised or not), so indexing reads and decodes each file once.
bool ensure_cached_thumbnail_from_image(const std::string& path, std::int64_t size,
                                        std::int64_t mtime_ns, const imaging::Image& picture);
// The same from the finished thumbnail picture (made while the file's rows streamed past).
bool ensure_cached_thumbnail_resized(const std::string& path, std::int64_t size,
                                     std::int64_t mtime_ns, const imaging::Image& thumbnail);

// The stored version of an indexed image.
struct ThumbnailSource {
  std::string path;
  std::int64_t file_size = 0;
  std::int64_t mtime_ns = 0;
};

// The thumbnail path of the stored version; any existing file there is returned as it is,
// otherwise the thumbnail is made first.
std::filesystem::path generate_thumbnail(const ThumbnailSource& row);

struct ExpectedCacheNames {
  std::set<std::string> thumbs;
  std::set<std::string> previews;
};

// Names owned by the current versions of the files (files whose status cannot be read are
// skipped; only design files own a preview name).
ExpectedCacheNames expected_cache_names_for_paths(const std::vector<std::string>& paths);

struct RemovedFiles {
  long long files = 0;
  long long bytes = 0;
};

// True for the names this product gives cache files of that kind: "{40 hex digits}{suffix}", and
// its writers' temporaries ".tmp-{digest}-…{suffix}" / ".tmp-sips-{digest}-…{suffix}".
bool is_cache_file_name(std::string_view name, std::string_view suffix);

// Deletes the regular files directly in the folder that carry a cache name (is_cache_file_name
// with `suffix`) not in `expected`; every other file is left alone, and temporaries younger than
// CACHE_TMP_GRACE_SEC are spared. Never throws.
RemovedFiles remove_stale_cache_files(const std::filesystem::path& folder,
                                      const std::set<std::string>& expected,
                                      std::string_view suffix);

struct CacheSyncResult {
  long long files = 0;
  long long bytes = 0;
  long long thumbs = 0;
  long long previews = 0;

  core::Json to_json() const;
};

// Cleans thumbs and previews of every cache root of the service (without a service, the active
// local cache root) and drops the cache counts when anything was removed.
CacheSyncResult sync_preview_cache(const std::set<std::string>& expected_thumbs,
                                   const std::set<std::string>& expected_previews);

// One clean-up with its log records, unless another one runs: false when this request was
// dropped. Never throws.
bool run_cache_clean(const std::set<std::string>& expected_thumbs,
                     const std::set<std::string>& expected_previews);
// run_cache_clean on a detached background thread.
void start_bg_cache_clean(std::set<std::string> expected_thumbs,
                          std::set<std::string> expected_previews);

// Tests only: called by run_cache_clean once it holds the clean-up lock (null: nothing).
void set_cache_clean_hook_for_tests(std::function<void()> hook);

}  // namespace zuno::index
