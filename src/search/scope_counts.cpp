// Indexed-image counts by root and folder.
#include "search/scope_counts.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/text.hpp"
#include "library/cache_locations.hpp"

namespace zuno::search {
namespace {

// Counts indexed pictures by matching path text in the images table and turns the counts into
// sorted JSON folder lists. Two routes lead to a number: SQL counts the matching rows when a total
// or a few named folders are wanted, while a full breakdown reads the matching paths and tallies
// their first folder in memory. The disk listing and the tally share one folder filter, so both
// sides agree on which names count. Nothing is kept between calls; a database connection is opened
// per call and handed down to the helpers.
long long count_where(index::Db& db, const index::LikeWhere& where) {
  auto st = db.prepare("SELECT COUNT(*) FROM images WHERE " + where.sql);
  st.bind_all(where.params);
  return st.step() ? st.int64(0) : 0;
}

// Rows whose path starts with one of the prefixes, counted one index range at a time: an OR of
// ranges makes SQLite gather and de-duplicate row ids, which costs more than the counting.
// Prefixes that another one already covers are left out, so that no row is counted twice.
long long count_prefixes(index::Db& db, std::vector<std::string> prefixes) {
  // Sorting puts a prefix directly before everything it covers, so comparing with the last counted
  // prefix is enough: "/a/" comes before "/a/b/", which is then skipped.
  std::sort(prefixes.begin(), prefixes.end());
  long long total = 0;
  std::string covered;
  bool have_covered = false;
  for (auto& lower : prefixes) {
    if (lower.empty()) continue;
    if (have_covered && lower.compare(0, covered.size(), covered) == 0) continue;
    if (static_cast<unsigned char>(lower.back()) == 0xFF) continue;  // never: ends in a separator
    std::string upper = lower;
    // Raising the last byte gives the first text after all paths with this prefix: "/pics/"
    // becomes "/pics0", because '0' follows '/', and the half-open range then holds just the paths
    // that start with "/pics/".
    upper.back() = static_cast<char>(upper.back() + 1);
    auto st = db.prepare("SELECT COUNT(*) FROM images WHERE path >= ? AND path < ?");
    st.bind_all({lower, upper});
    if (st.step()) total += st.int64(0);
    covered = lower;
    have_covered = true;
  }
  return total;
}

// Images under `root` (every form of it), on the path index.
long long count_under(index::Db& db, const std::string& root) {
  return count_prefixes(db, index::path_prefix_variants(root));
}

// Images under the first-level folder `name` of `root`: every "{root prefix}{name}/" and
// "{root prefix}{name}\".
long long count_child_folder(index::Db& db, const std::string& root, const std::string& name) {
  std::vector<std::string> prefixes;
  for (const auto& prefix : index::path_prefix_variants(root)) {
    // The closing separator keeps siblings apart: "/pics/cats/" does not match
    // "/pics/cats2/a.jpg". Both separators are tried because a stored path may use either after
    // the folder name.
    prefixes.push_back(prefix + name + '/');
    prefixes.push_back(prefix + name + '\\');
  }
  return count_prefixes(db, std::move(prefixes));
}

// Parts of a relative path split on runs of "/" and "\".
std::vector<std::string_view> split_parts(std::string_view rel) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rel.size()) {
    while (i < rel.size() && (rel[i] == '/' || rel[i] == '\\')) ++i;
    std::size_t j = i;
    while (j < rel.size() && rel[j] != '/' && rel[j] != '\\') ++j;
    if (j > i) parts.push_back(rel.substr(i, j - i));
    i = j;
  }
  return parts;
}

// Images under `folder`: (count, counted child folder → count).
std::pair<long long, CountMap> child_counts(index::Db& db, const std::string& folder) {
  std::pair<long long, CountMap> out{0, {}};
  // A folder without any usable prefix counts as empty, before a query is built for it.
  if (index::path_prefix_variants(folder).empty()) return out;
  auto where = index::path_like_where({folder});
  auto st = db.prepare("SELECT path FROM images WHERE " + where.sql);
  st.bind_all(where.params);
  while (st.step()) {
    std::string path = st.text(0);
    // The LIKE filter preselects rows; this check decides whether the path really lies under the
    // folder and yields the rest of it.
    auto rel = index::relative_path_under(path, folder);
    if (!rel) continue;
    ++out.first;
    auto parts = split_parts(*rel);
    // Two parts are needed because the last one is the file name. Under "/pics", "cats/2020/a.jpg"
    // adds one to cats, while "b.jpg" and ".tmp/c.jpg" raise just the total, so the folder counts
    // can add up to less than it.
    if (parts.size() >= 2 && is_counted_folder(parts[0])) ++out.second[std::string(parts[0])];
  }
  return out;
}

core::Json sorted_entries(std::vector<std::pair<std::string, long long>> entries, bool with_rel) {
  // Names with equal keys, such as "Cats" and "cats", keep their incoming order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return folder_sort_key(a.first) < folder_sort_key(b.first);
  });
  core::Json list = core::Json::array();
  for (const auto& [name, count] : entries) {
    core::Json e = core::Json::object();
    e["name"] = name;
    if (with_rel) e["rel_path"] = name;
    e["indexed_count"] = count;
    list.push_back(std::move(e));
  }
  return list;
}

// Trimmed, non-empty root texts, each once (trailing separators make no difference).
std::vector<std::string> usable_roots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& r : roots) {
    std::string t = core::trim(r);
    if (t.empty()) continue;
    // The key is used for comparison alone; the first spelling is what gets returned, so "/pics/"
    // followed by "/pics" yields "/pics/". A lone "/" is kept whole instead of shrinking to
    // nothing.
    std::string key = t;
    while (key.size() > 1 && (key.back() == '/' || key.back() == '\\')) key.pop_back();
    if (seen.insert(key).second) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

bool is_counted_folder(std::string_view name) {
  // The empty test must come first, since front() needs at least one character.
  return !name.empty() && name.front() != '.' && name != library::CACHE_FOLDER_NAME;
}

std::string folder_sort_key(std::string_view name) {
  return core::casefold(name);
}

// Names come in no particular order, so callers sort them. A folder that cannot be opened gives an
// empty list, and an error midway ends the list with the names found so far.
std::vector<std::string> disk_child_folders(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A separate error code per entry: an entry whose type cannot be read is skipped without
    // ending the loop.
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (is_counted_folder(name)) names.push_back(std::move(name));
  }
  return names;
}

long long count_indexed(const std::string& db_path, const std::optional<std::string>& root) {
  index::Db db = index::connect_db(db_path);
  if (!root) {
    auto st = db.prepare("SELECT COUNT(*) FROM images");
    return st.step() ? st.int64(0) : 0;
  }
  // An absent root means the whole table, but an empty one means nothing.
  if (root->empty()) return 0;
  return count_where(db, index::path_like_where({*root}));
}

long long count_indexed_roots(const std::string& db_path,
                              const std::optional<std::vector<std::string>>& roots) {
  if (!roots) return count_indexed(db_path, std::nullopt);
  std::vector<std::string> usable = usable_roots(*roots);
  if (usable.empty()) return 0;
  index::Db db = index::connect_db(db_path);
  // One query covers all roots, so a picture under two overlapping roots is counted once.
  return count_where(db, index::path_like_where(usable));
}

long long count_indexed_roots(const std::string& db_path,
                              const std::vector<library::LibraryRoot>& roots) {
  std::vector<std::string> paths;
  // Disabled roots drop out here; if none is left the answer is 0, not the whole table.
  for (const auto& r : roots)
    if (r.enabled) paths.push_back(r.path);
  std::vector<std::string> usable = usable_roots(paths);
  if (usable.empty()) return 0;
  index::Db db = index::connect_db(db_path);
  return count_where(db, index::path_like_where(usable));
}

// Each root is counted by itself under its text as given, so nested roots both include the shared
// pictures and the values need not add up to a library total.
CountMap count_indexed_by_root(const std::string& db_path, const std::vector<std::string>& roots) {
  CountMap counts;
  if (roots.empty()) return counts;
  index::Db db = index::connect_db(db_path);
  for (const auto& root : roots)
    counts[root] = root.empty() ? 0 : count_under(db, root);
  return counts;
}

RootFolderCounts indexed_counts_for_root_folders(const std::string& db_path, const std::string& root,
                                                 const std::vector<std::string>& names,
                                                 bool with_total) {
  RootFolderCounts out;
  index::Db db = index::connect_db(db_path);
  // Without names, one pass over the paths finds every folder, and the total comes with it
  // whatever `with_total` says.
  if (names.empty()) {
    auto [count, folders] = child_counts(db, root);
    out.total = count;
    out.folders = std::move(folders);
    return out;
  }
  if (index::path_prefix_variants(root).empty()) return out;
  if (with_total) out.total = count_under(db, root);
  for (const auto& name : names) {
    // A name containing a separator would reach into a deeper level, so it is skipped like an
    // uncounted folder.
    if (!is_counted_folder(name) || name.find_first_of("/\\") != std::string::npos) continue;
    // Folders without pictures are left out of the map; a missing name therefore means zero.
    if (long long n = count_child_folder(db, root, name)) out.folders[name] = n;
  }
  return out;
}

ScopeCounts indexed_scope_counts_by_root(const std::string& db_path,
                                         const std::vector<std::string>& roots) {
  ScopeCounts out;
  if (roots.empty()) return out;
  index::Db db = index::connect_db(db_path);
  for (const auto& root : roots) {
    // Total and folder counts come from the same pass, so they describe the same rows.
    auto [count, folders] = child_counts(db, root);
    out.per_root[root] = count;
    out.folders[root] = std::move(folders);
  }
  return out;
}

CountMap indexed_first_level_folder_counts(const std::string& root, const std::string& db_path) {
  index::Db db = index::connect_db(db_path);
  return child_counts(db, root).second;
}

core::Json list_first_level_folders(const std::string& root, const std::string& db_path) {
  CountMap counts = indexed_first_level_folder_counts(root, db_path);
  std::vector<std::string> names = disk_child_folders(root);
  // Folders on disk decide the list; indexed names step in when the disk gives none, as with an
  // unreachable root. With a and b on disk and b:3, c:2 indexed, the result is a 0, b 3.
  if (names.empty())
    for (const auto& [name, n] : counts) names.push_back(name);
  std::vector<std::pair<std::string, long long>> entries;
  for (const auto& name : names) {
    auto it = counts.find(name);
    entries.emplace_back(name, it == counts.end() ? 0 : it->second);
  }
  return sorted_entries(std::move(entries), true);
}

index::LikeWhere descendant_like_where(const std::string& folder) {
  return index::path_like_where({folder});
}

CountMap indexed_immediate_child_folder_counts(const std::string& folder,
                                               const std::string& db_path) {
  index::Db db = index::connect_db(db_path);
  return child_counts(db, folder).second;
}

long long indexed_descendant_count(const std::string& folder, const std::string& db_path) {
  // Answers 0 before opening the database when the folder has no usable prefix.
  if (index::path_prefix_variants(folder).empty()) return 0;
  index::Db db = index::connect_db(db_path);
  return count_where(db, descendant_like_where(folder));
}

core::Json list_scope_child_folders(const std::string& folder, const std::string& db_path) {
  CountMap counts = indexed_immediate_child_folder_counts(folder, db_path);
  // Unlike the first-level list, this one joins both sources, and the set removes names found in
  // both: a and b on disk with b:3, c:2 indexed give a 0, b 3, c 2.
  std::set<std::string> names;
  for (const auto& [name, n] : counts) names.insert(name);
  for (auto& name : disk_child_folders(folder)) names.insert(std::move(name));
  std::vector<std::pair<std::string, long long>> entries;
  for (const auto& name : names) {
    auto it = counts.find(name);
    entries.emplace_back(name, it == counts.end() ? 0 : it->second);
  }
  return sorted_entries(std::move(entries), false);
}

}  // namespace zuno::search
