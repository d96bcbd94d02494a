// Search scopes: the scope id ("", "root:{i}", "root:{i}/{seg}/…"), root labels, the scope tree
// the front-end browses, the flat first-level options and resolving an id into search folders.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "library/roots.hpp"

namespace zuno::search {

inline constexpr std::string_view ALL_SCOPE_LABEL = "全部素材";
inline constexpr std::string_view SCOPE_FORMAT_ERROR = "搜索范围格式不正确，请重新选择范围";
inline constexpr std::string_view SCOPE_EXPIRED_ERROR = "搜索范围已失效，请重新选择范围";
inline constexpr std::string_view SCOPE_OUTSIDE_ERROR = "搜索范围不在素材库内";
inline constexpr std::string_view SCOPE_MISSING_PREFIX = "搜索范围不存在：";

// The last component (or the whole text for a drive root); when taken, "{parent}/{label}"; when
// that is taken too, the whole path. Does not add to `used`.
std::string library_root_label(std::string_view root_path, const std::set<std::string>& used = {});
// Labels of the roots in order, each made unique against the ones before it.
std::vector<std::string> library_root_labels(const std::vector<std::string>& root_paths);

// Throws core::Error(invalid_input, SCOPE_FORMAT_ERROR) for ".", ".." or a "\" in a segment.
std::vector<std::string> scope_path_segments(std::string_view text);
std::string scope_id_from_parts(std::size_t root_index, const std::vector<std::string>& segments);

struct ParsedScope {
  std::vector<std::string> enabled_roots;  // paths, in list order
  std::optional<std::size_t> root_index;
  std::vector<std::string> segments;
};
// Throws core::Error(invalid_input) with SCOPE_FORMAT_ERROR or SCOPE_EXPIRED_ERROR.
ParsedScope parse_scope_id(const std::vector<library::LibraryRoot>& roots,
                           std::string_view scope_id);

// The scope tree node of an id. Throws core::Error(invalid_input) with the scope messages.
core::Json list_scope_children(const std::vector<library::LibraryRoot>& roots,
                               std::string_view scope_id, const std::string& db_path);
// The flat first-level options.
core::Json list_scope_options(const std::vector<library::LibraryRoot>& roots,
                              const std::string& db_path);

struct ResolvedScope {
  std::vector<std::string> paths;
  std::string label;
};
// The folders to search and the label shown. Throws core::Error(invalid_input) with the scope
// messages; an offline root's folders are accepted unchecked.
ResolvedScope resolve_scope_paths(const std::vector<library::LibraryRoot>& roots,
                                  std::string_view scope_id);

}  // namespace zuno::search
