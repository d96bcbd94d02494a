// Cache roots, their checks and the counting of cache files.
#include "library/cache_locations.hpp"

#include <system_error>

#include "core/error.hpp"
#include "core/text.hpp"
#include "library/location_state.hpp"
#include "library/network_volumes.hpp"
#include "library/roots.hpp"
#include "settings/config.hpp"
#include "settings/data_dir.hpp"
#include "settings/env.hpp"

namespace fs = std::filesystem;

namespace zuno::library {

namespace {

// Decides which folder holds the cache for a library path, checks chosen folders and counts the
// files in them. When a location provider exists its state answers; otherwise the saved setting
// applies, and after it the default folder. The thumbs and previews folders are derived from the
// chosen root, so writers and counters agree on the layout. Counting walks the disk on the calling
// thread and can be slow on a network share.
bool hidden_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name[0] == '.';
}

// A missing folder counts as 0. Unreadable sub-folders are skipped, but an error while advancing
// ends the walk with the count so far.
long long count_files_below(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0;
  long long count = 0;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (hidden_name(it->path())) {
      // Skipping the entry alone would still let the iterator descend, so recursion into a hidden
      // folder is switched off as well.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec)) ++count;
  }
  return count;
}

// Joined as text so that the separator follows the root's own style and not the platform running
// the code. A root that already ends in "/" or "\" gets no second one.
std::string join_root(const std::string& root, std::string_view name) {
  const char sep = is_windows_path(root) ? '\\' : '/';
  if (!root.empty() && (root.back() == '/' || root.back() == '\\')) return root + std::string(name);
  return root + sep + std::string(name);
}

}  // namespace

CacheCounts CacheCounts::placeholder() {
  CacheCounts counts;
  counts.slow = true;
  return counts;
}

core::Json CacheCounts::to_json() const {
  core::Json out = core::Json::object();
  out["root"] = root;
  out["exists"] = exists;
  // Unknown previews and thumbs are left out of the object, while an unknown total is written as
  // null.
  if (previews) out["previews"] = *previews;
  if (thumbs) out["thumbs"] = *thumbs;
  out["total"] = total ? core::Json(*total) : core::Json(nullptr);
  if (slow) out["slow"] = true;
  if (refreshing) out["refreshing"] = true;
  return out;
}

std::string default_local_cache_root() {
  const std::string& configured = settings::env().image_search_cache_dir;
  if (!configured.empty()) return configured;
  return (settings::data_dir() / "preview-cache").string();
}

std::string default_cloud_cache_root(const std::vector<LibraryRoot>& roots,
                                     const std::vector<ShareMapping>* mappings) {
  // The first network root in list order decides. The path is only worked out here; no folder is
  // created.
  for (const auto& root : roots) {
    if (!root.path.empty() && is_cloud_path(root.path, mappings)) {
      return join_root(root.path, CACHE_FOLDER_NAME);
    }
  }
  return (fs::path(default_local_cache_root()) / "cloud-placeholder").string();
}

fs::path cache_dir_for_path(std::string_view path) {
  if (auto provider = location_provider()) {
    return fs::path(provider->location_state().cache_root_for_path(path));
  }
  return active_cache_root();
}

fs::path thumb_dir_for_path(std::string_view path) {
  return cache_dir_for_path(path) / THUMBS_DIR_NAME;
}

fs::path preview_dir_for_path(std::string_view path) {
  return cache_dir_for_path(path) / PREVIEWS_DIR_NAME;
}

fs::path active_cache_root() {
  if (auto provider = location_provider()) {
    return fs::path(provider->location_state().get_local_cache_root());
  }
  try {
    const core::Json config = settings::read_config();
    auto it = config.find("local_cache_root");
    if (it != config.end() && it->is_string()) {
      // Blank or relative values are passed over, since a relative path would change its meaning
      // with the working directory.
      const std::string saved = core::expand_user(core::trim(it->get<std::string>()));
      if (!saved.empty() && fs::path(saved).is_absolute()) return fs::path(saved);
    }
  } catch (const std::exception&) {
    // An unreadable settings value means the default applies.
  }
  return fs::path(default_local_cache_root());
}

void ensure_cache_root(std::string_view path) {
  const fs::path folder{std::string(path)};
  std::error_code ec;
  // Tested first so that an existing file gets its own error kind. If the existence test itself
  // fails, the creation below reports the problem.
  if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) {
    throw core::Error(core::ErrorKind::not_a_directory, "路径不是文件夹：" + std::string(path));
  }
  fs::create_directories(folder, ec);
  if (ec) throw core::Error(core::ErrorKind::io, ec.message());
}

bool is_relative_to_path(const fs::path& path, const fs::path& parent) {
  try {
    // weakly_canonical accepts paths whose last parts do not exist yet, so a folder can be checked
    // before it is created.
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path));
    const fs::path resolved_parent = fs::weakly_canonical(fs::absolute(parent));
    auto p = resolved.begin();
    // Compared part by part, not as text: "/data/cache2" is not inside "/data/cache", though the
    // string starts with it.
    for (auto q = resolved_parent.begin(); q != resolved_parent.end(); ++q, ++p) {
      if (q->empty() && std::next(q) == resolved_parent.end()) break;  // trailing separator
      if (p == resolved.end() || *p != *q) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string cache_paths_missing_for_index(const LocationState& state) {
  // Local libraries use the product's own default folder in the data directory unless another
  // one is chosen; only a network library needs its shared cache folder chosen, since its default
  // would be created on the share itself.
  const std::vector<ShareMapping> mappings = state.get_share_mappings();
  bool needs_cloud = false;
  for (const auto& root : state.get_roots()) {
    // Disabled roots make no demand, so a switched-off network library does not ask for a cache
    // folder.
    if (!root.enabled || root.path.empty()) continue;
    if (is_cloud_path(root.path, &mappings)) needs_cloud = true;
  }
  if (needs_cloud && !state.is_cloud_cache_custom()) return "云盘";
  return {};
}

bool cache_root_has_cache(std::string_view path) {
  const std::string text = core::trim(path);
  if (text.empty()) return false;
  const fs::path root{core::expand_user(text)};
  for (auto sub : MANAGED_CACHE_SUBDIRS) {
    std::error_code ec;
    const fs::path folder = root / sub;
    if (!fs::is_directory(folder, ec)) continue;
    fs::directory_iterator it(folder, ec);
    // One entry is enough, so a large cache is never walked. Unlike the counting, hidden entries
    // and sub-folders count here too.
    if (!ec && it != fs::directory_iterator()) return true;
  }
  return false;
}

CacheCounts count_cache_files(const std::string& root) {
  CacheCounts counts;
  counts.root = root;
  std::error_code ec;
  counts.exists = fs::exists(fs::path(root), ec);
  // Both counts are set even when the root is missing, with 0 for an absent folder;
  // combine_cache_counts dereferences them without a check.
  counts.previews = count_files_below(fs::path(root) / PREVIEWS_DIR_NAME);
  counts.thumbs = count_files_below(fs::path(root) / THUMBS_DIR_NAME);
  counts.total = *counts.previews + *counts.thumbs;
  return counts;
}

CacheCounts combine_cache_counts(const std::vector<std::string>& roots) {
  CacheCounts combined;
  // Starting from 0 gives the sums a value to add to, and makes an empty list report a total of 0
  // instead of null.
  combined.previews = 0;
  combined.thumbs = 0;
  for (const auto& root : roots) {
    if (root.empty()) continue;
    const CacheCounts one = count_cache_files(root);
    // The separator is added only once a root is present, so "/a" and "/b" become "/a + /b" with
    // none at the start.
    if (!combined.root.empty()) combined.root += " + ";
    combined.root += root;
    combined.exists = combined.exists || one.exists;
    *combined.previews += *one.previews;
    *combined.thumbs += *one.thumbs;
  }
  combined.total = *combined.previews + *combined.thumbs;
  return combined;
}

void note_cache_file_created(std::string_view bucket) {
  if (auto provider = location_provider())
    provider->location_state().note_cache_file_created(bucket);
}

void invalidate_cache_counts() {
  if (auto provider = location_provider()) provider->location_state().invalidate_cache_counts();
}

}  // namespace zuno::library
