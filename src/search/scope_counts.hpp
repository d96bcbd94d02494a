// Counts of indexed images per root and per folder, read from the images table by path prefix,
// and the folder lists that merge what the disk shows with what the index knows.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "index/database.hpp"
#include "library/roots.hpp"

namespace zuno::search {

using CountMap = std::map<std::string, long long>;

// A folder name that is listed and counted: not starting with "." and not the shared cache
// folder.
bool is_counted_folder(std::string_view name);

// Every function opens its own connection and closes it before returning; database errors
// propagate as core::Error(database).

// nullopt root: every image; "" gives 0.
long long count_indexed(const std::string& db_path, const std::optional<std::string>& root);
// nullopt: every image; otherwise images under any of the roots, each counted once.
long long count_indexed_roots(const std::string& db_path,
                              const std::optional<std::vector<std::string>>& roots);
long long count_indexed_roots(const std::string& db_path,
                              const std::vector<library::LibraryRoot>& roots);
// One count per given root, enabled or not.
CountMap count_indexed_by_root(const std::string& db_path, const std::vector<std::string>& roots);

struct ScopeCounts {
  CountMap per_root;                        // root → images under it
  std::map<std::string, CountMap> folders;  // root → first-level folder → images
};
ScopeCounts indexed_scope_counts_by_root(const std::string& db_path,
                                         const std::vector<std::string>& roots);
CountMap indexed_first_level_folder_counts(const std::string& root, const std::string& db_path);
// The images under `root` and under each of its first-level folders `names` (as read from
// disk), counted on the path index without reading the paths; with no names (the root is
// offline) the folders are those of the indexed paths, as indexed_scope_counts_by_root finds.
// `total` is counted only when asked for (or when the paths are read anyway).
struct RootFolderCounts {
  long long total = 0;
  CountMap folders;  // only folders with images
};
RootFolderCounts indexed_counts_for_root_folders(const std::string& db_path, const std::string& root,
                                                 const std::vector<std::string>& names,
                                                 bool with_total = true);
// [{name, rel_path, indexed_count}] sorted by lower-cased name: the folders on disk, or the
// indexed ones when the disk shows none.
core::Json list_first_level_folders(const std::string& root, const std::string& db_path);

// (path LIKE ? ESCAPE '\' OR …) over the folder's prefixes, with its parameters.
index::LikeWhere descendant_like_where(const std::string& folder);
CountMap indexed_immediate_child_folder_counts(const std::string& folder,
                                               const std::string& db_path);
long long indexed_descendant_count(const std::string& folder, const std::string& db_path);
// [{name, indexed_count}] sorted by lower-cased name: indexed child folders and the counted
// subfolders on disk.
core::Json list_scope_child_folders(const std::string& folder, const std::string& db_path);

// Counted subfolder names of a folder on disk; empty when it cannot be listed.
std::vector<std::string> disk_child_folders(const std::string& folder);
// Sort key of folder names (lower-cased).
std::string folder_sort_key(std::string_view name);

}  // namespace zuno::search
