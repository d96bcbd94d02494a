// Cache roots: the defaults, which root serves a library file, the checks on chosen roots and
// the counting of cache files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "library/share_mappings.hpp"

namespace zuno::library {

struct LibraryRoot;
class LocationState;

// Placed inside a network library root; the scanner never descends into it.
inline constexpr std::string_view CACHE_FOLDER_NAME = "共享盘找图预览图缓存-勿删！！";
inline constexpr std::string_view PREVIEWS_DIR_NAME = "previews";
inline constexpr std::string_view THUMBS_DIR_NAME = "thumbs";
inline constexpr std::string_view MANAGED_CACHE_SUBDIRS[] = {PREVIEWS_DIR_NAME, THUMBS_DIR_NAME};
inline constexpr double CACHE_COUNT_BUDGET_SEC = 6.0;
inline constexpr double CACHE_COUNT_FRESHNESS_SEC = 8.0;

// A cache-count record, or the placeholder (no previews/thumbs, total null, slow).
struct CacheCounts {
  std::string root;
  bool exists = false;
  std::optional<long long> previews;
  std::optional<long long> thumbs;
  std::optional<long long> total;
  bool slow = false;
  bool refreshing = false;

  static CacheCounts placeholder();
  // {root, exists, previews, thumbs, total} with slow / refreshing only when set.
  core::Json to_json() const;
  bool operator==(const CacheCounts&) const = default;
};

// LOCAL_CACHE_DIR: IMAGE_SEARCH_CACHE_DIR, else DATA_DIR/preview-cache.
std::string default_local_cache_root();
// The first network root + CACHE_FOLDER_NAME, else LOCAL_CACHE_DIR/cloud-placeholder.
// `mappings` null means the service's mappings.
std::string default_cloud_cache_root(const std::vector<LibraryRoot>& roots,
                                     const std::vector<ShareMapping>* mappings = nullptr);

// The cache root serving a library file: the service's cloud or local root, or without a
// service the active local root.
std::filesystem::path cache_dir_for_path(std::string_view path);
std::filesystem::path thumb_dir_for_path(std::string_view path);
std::filesystem::path preview_dir_for_path(std::string_view path);
// The local cache root in force (the service's, else the saved one, else the default).
std::filesystem::path active_cache_root();

// Throws core::Error(not_a_directory) "路径不是文件夹：{path}" for an existing non-folder, and
// core::Error(io) when the folder cannot be created.
void ensure_cache_root(std::string_view path);
// The path, resolved, lies inside the resolved parent or equals it; errors give false.
bool is_relative_to_path(const std::filesystem::path& path, const std::filesystem::path& parent);
// "" or "云盘": the cache root the enabled roots need and the user has not chosen (local libraries
// use the default folder in the data directory without being asked).
std::string cache_paths_missing_for_index(const LocationState& state);
// previews or thumbs inside the folder holds at least one entry; errors count as no.
bool cache_root_has_cache(std::string_view path);

// Files below previews and thumbs, recursively, names starting with "." left out.
CacheCounts count_cache_files(const std::string& root);
// Sums over the non-empty roots; `root` lists them joined by " + ".
CacheCounts combine_cache_counts(const std::vector<std::string>& roots);

// Forward to the service's state when there is one; nothing otherwise.
void note_cache_file_created(std::string_view bucket);
void invalidate_cache_counts();

}  // namespace zuno::library
