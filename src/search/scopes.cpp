// Scope ids, labels, the scope tree and the resolution of a scope into search folders.
#include "search/scopes.hpp"

#include <filesystem>

#include "core/error.hpp"
#include "core/text.hpp"
#include "search/scope_counts.hpp"

namespace zuno::search {
namespace {

namespace fs = std::filesystem;

// Translates between scope id strings and folders below the enabled library roots.
// list_scope_children and resolve_scope_paths both start at parse_scope_id, which picks a root and
// its segments; folder_path then joins them, check_folder tests a subfolder on disk, and a label
// is built. list_scope_options takes no id and walks the enabled roots directly. The index in an
// id counts enabled roots only, so an id can point at another root after one is enabled, disabled
// or moved. Rejected ids and folders leave as invalid_input errors.
core::Error scope_error(std::string_view message) {
  return core::Error(core::ErrorKind::invalid_input, std::string(message));
}

// Keeps at least one character, so "/" stays "/", while "D:\" shrinks to "D:", the form
// is_drive_text recognises.
std::string strip_separators_right(std::string_view p) {
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  return std::string(p);
}

// Path components split at both separators, empty ones dropped.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so this clear is what guarantees that the
      // next component starts empty.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

bool is_drive_text(std::string_view s) {
  return s.size() == 2 && s[1] == ':' &&
         ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A separator is added only where the text does not already end in one, so root "/" with segment
// "a" gives "/a" and not "//a". The segments are joined as they are; their validation belongs to
// scope_path_segments.
std::string folder_path(const std::string& root, const std::vector<std::string>& segments) {
  std::string out = root;
  const char sep = static_cast<char>(fs::path::preferred_separator);
  for (const auto& s : segments) {
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out += sep;
    out += s;
  }
  return out;
}

// Uses the error_code overload, so a failed lookup answers false instead of throwing, and
// check_folder then treats the root as offline.
bool path_exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::path(p), ec);
}

// The folder below an existing root must stay inside it once links are resolved, and exist.
void check_folder(const std::string& root, const std::string& folder,
                  const std::vector<std::string>& segments) {
  if (!path_exists(root)) return;  // offline root: taken from the index unchecked
  std::error_code ec;
  // weakly_canonical resolves links in the part that exists and tolerates a missing tail, so an
  // absent folder gets through here and is reported by the directory test below.
  fs::path real_root = fs::weakly_canonical(fs::path(root), ec);
  fs::path real_folder = fs::weakly_canonical(fs::path(folder), ec);
  if (!ec) {
    auto r = real_root.lexically_normal().string();
    auto f = real_folder.lexically_normal().string();
    while (r.size() > 1 && r.back() == static_cast<char>(fs::path::preferred_separator))
      r.pop_back();
    // A bare prefix match is not enough: for root "/pics" the folder "/pics2/a" also starts with
    // it, but the character at index 5 is "2" and not a separator. The last alternative serves a
    // root such as "/", which still ends in its separator after the loop above.
    bool inside = f == r || (f.size() > r.size() && f.compare(0, r.size(), r) == 0 &&
                             (f[r.size()] == '/' || f[r.size()] == '\\' ||
                              r.back() == static_cast<char>(fs::path::preferred_separator)));
    if (!inside) throw scope_error(SCOPE_OUTSIDE_ERROR);
  }
  // A plain file fails here just like a missing folder. The message names the folder relative to
  // its root, or the root itself when there are no segments.
  std::error_code dir_ec;
  if (!fs::is_directory(fs::path(folder), dir_ec))
    throw scope_error(std::string(SCOPE_MISSING_PREFIX) +
                      (segments.empty() ? root : join(segments, "/")));
}

std::string root_scope_label(const std::string& label) {
  return "素材库：" + label;
}

// Unlike a whole root, a folder gets no library prefix: label "pics" with segments a and b gives
// "pics / a / b".
std::string folder_scope_label(const std::string& root_label,
                               const std::vector<std::string>& segments) {
  std::string out = root_label;
  for (const auto& s : segments) out += " / " + s;
  return out;
}

}  // namespace

std::string library_root_label(std::string_view root_path, const std::set<std::string>& used) {
  std::string text = strip_separators_right(root_path);
  auto parts = components(text);
  std::string label;
  // No components means the text held only separators. Neither that nor a lone drive has a usable
  // last component, so the full text is the label.
  bool drive_root = parts.empty() || (parts.size() == 1 && is_drive_text(parts[0]));
  label = drive_root ? std::string(root_path) : parts.back();
  if (!used.count(label)) return label;
  if (!drive_root && parts.size() >= 2) {
    std::string parent = parts[parts.size() - 2];
    // A drive is not used as the parent part, so a taken "pics" from "D:\pics" goes straight to
    // the full path instead of "D:/pics".
    if (!(parts.size() == 2 && is_drive_text(parent))) {
      std::string longer = parent + "/" + label;
      if (!used.count(longer)) return longer;
    }
  }
  return std::string(root_path);
}

// Labels depend on order: "/a/pics" then "/b/pics" give "pics" and "b/pics", and swapping the
// roots moves the longer label to the other one.
std::vector<std::string> library_root_labels(const std::vector<std::string>& root_paths) {
  std::set<std::string> used;
  std::vector<std::string> labels;
  for (const auto& p : root_paths) {
    labels.push_back(library_root_label(p, used));
    used.insert(labels.back());
  }
  return labels;
}

std::vector<std::string> scope_path_segments(std::string_view text) {
  // v below is a view into t, so t has to stay alive and unchanged while the segments are read.
  std::string t = core::trim(text);
  std::string_view v = t;
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  std::vector<std::string> segments;
  for (const auto& raw : core::split(v, '/')) {
    std::string seg = core::trim(raw);
    // Doubled slashes and blank pieces vanish, so "a//b/" gives the same segments as "a/b".
    if (seg.empty()) continue;
    // Dot segments could lead folder_path out of the root or give one folder several ids. A
    // backslash would smuggle a second component into one segment where it is a path separator.
    if (seg == "." || seg == ".." || seg.find('\\') != std::string::npos)
      throw scope_error(SCOPE_FORMAT_ERROR);
    segments.push_back(std::move(seg));
  }
  return segments;
}

// Builds the form parse_scope_id reads: index 1 with a and b gives "root:1/a/b", and no segments
// give "root:1". Segments that are empty after trimming are dropped, but nothing is validated.
std::string scope_id_from_parts(std::size_t root_index, const std::vector<std::string>& segments) {
  std::string id = "root:" + std::to_string(root_index);
  for (const auto& s : segments) {
    std::string seg = core::trim(s);
    if (!seg.empty()) id += "/" + seg;
  }
  return id;
}

ParsedScope parse_scope_id(const std::vector<library::LibraryRoot>& roots,
                           std::string_view scope_id) {
  // The filtered list is filled before any return because the index refers to it: with the first
  // root disabled and the second enabled, "root:0" is the second. Callers also use it when no root
  // is chosen.
  ParsedScope out;
  for (const auto& r : roots)
    if (r.enabled) out.enabled_roots.push_back(r.path);
  std::string id = core::trim(scope_id);
  // A blank id leaves root_index unset, which callers read as the scope of all enabled roots.
  if (id.empty()) return out;
  constexpr std::string_view prefix = "root:";
  if (id.compare(0, prefix.size(), prefix) != 0) {
    // Text without the prefix is a bare folder path. It is unambiguous only with exactly one
    // enabled root, where "a/b" means "root:0/a/b".
    if (out.enabled_roots.size() != 1) throw scope_error(SCOPE_FORMAT_ERROR);
    out.root_index = 0;
    out.segments = scope_path_segments(id);
    return out;
  }
  std::string rest = id.substr(prefix.size());
  std::size_t slash = rest.find('/');
  std::string number = rest.substr(0, slash);
  // Digits only, so signs and blanks are refused before std::stoul sees them. At most nine digits
  // are converted, which fits even a 32-bit unsigned long.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
    throw scope_error(SCOPE_FORMAT_ERROR);
  // Long digit runs are simply beyond every list.
  std::size_t index = number.size() > 9 ? SIZE_MAX : std::stoul(number);
  // A well-formed index past the list counts as expired rather than malformed, since the id may
  // predate a change of the enabled roots.
  if (index >= out.enabled_roots.size()) throw scope_error(SCOPE_EXPIRED_ERROR);
  out.root_index = index;
  if (slash != std::string::npos) out.segments = scope_path_segments(rest.substr(slash + 1));
  return out;
}

core::Json list_scope_children(const std::vector<library::LibraryRoot>& roots,
                               std::string_view scope_id, const std::string& db_path) {
  ParsedScope parsed = parse_scope_id(roots, scope_id);
  std::vector<std::string> labels = library_root_labels(parsed.enabled_roots);
  core::Json node = core::Json::object();
  if (!parsed.root_index) {
    CountMap counts = count_indexed_by_root(db_path, parsed.enabled_roots);
    node["scope_id"] = "";
    node["label"] = ALL_SCOPE_LABEL;
    node["parent_scope_id"] = nullptr;
    node["can_select"] = true;
    core::Json children = core::Json::array();
    for (std::size_t i = 0; i < parsed.enabled_roots.size(); ++i) {
      core::Json c = core::Json::object();
      c["name"] = root_scope_label(labels[i]);
      c["scope_id"] = scope_id_from_parts(i, {});
      // Indexing the map yields 0 for a root that has no entry.
      c["indexed_count"] = counts[parsed.enabled_roots[i]];
      children.push_back(std::move(c));
    }
    node["children"] = std::move(children);
    return node;
  }
  std::size_t i = *parsed.root_index;
  const std::string& root = parsed.enabled_roots[i];
  std::string folder = folder_path(root, parsed.segments);
  // Runs before anything is listed or counted, so a rejected folder throws without a partial node
  // being returned.
  check_folder(root, folder, parsed.segments);
  node["scope_id"] = scope_id_from_parts(i, parsed.segments);
  node["label"] = parsed.segments.empty() ? root_scope_label(labels[i])
                                          : folder_scope_label(labels[i], parsed.segments);
  if (parsed.segments.empty()) {
    node["parent_scope_id"] = "";
  } else {
    // Dropping the last segment gives the parent: "root:0/a/b" leads to "root:0/a", then "root:0",
    // then the empty id of the whole library, whose own parent is null.
    std::vector<std::string> up(parsed.segments.begin(), parsed.segments.end() - 1);
    node["parent_scope_id"] = scope_id_from_parts(i, up);
  }
  node["can_select"] = true;
  core::Json children = core::Json::array();
  for (const auto& entry : list_scope_child_folders(folder, db_path)) {
    std::vector<std::string> segs = parsed.segments;
    segs.push_back(entry["name"].get<std::string>());
    core::Json c = core::Json::object();
    c["name"] = entry["name"];
    c["scope_id"] = scope_id_from_parts(i, segs);
    c["indexed_count"] = entry["indexed_count"];
    children.push_back(std::move(c));
  }
  node["children"] = std::move(children);
  // Queried for the folder itself rather than summed from the children.
  node["indexed_count"] = indexed_descendant_count(folder, db_path);
  return node;
}

core::Json list_scope_options(const std::vector<library::LibraryRoot>& roots,
                              const std::string& db_path) {
  std::vector<std::string> enabled;
  for (const auto& r : roots)
    if (r.enabled) enabled.push_back(r.path);
  std::vector<std::string> labels = library_root_labels(enabled);
  // With a single root there is no entry for the root itself, folder names carry no root label,
  // and the root's total is not requested because nothing shows it.
  const bool several = enabled.size() > 1;
  core::Json options = core::Json::array();
  auto option = [&](std::string name, std::string scope, std::size_t i, std::string folder,
                    long long n) {
    core::Json o = core::Json::object();
    o["name"] = std::move(name);
    o["rel_path"] = scope;
    o["scope_id"] = scope;
    o["root"] = enabled[i];
    o["root_index"] = i;
    o["folder"] = std::move(folder);
    o["indexed_count"] = n;
    options.push_back(std::move(o));
  };
  for (std::size_t i = 0; i < enabled.size(); ++i) {
    const std::string& root = enabled[i];
    std::vector<std::string> names = disk_child_folders(root);
    const RootFolderCounts counts = indexed_counts_for_root_folders(db_path, root, names, several);
    if (several)
      option(root_scope_label(labels[i]), scope_id_from_parts(i, {}), i, "", counts.total);
    const CountMap& folders = counts.folders;
    // An empty disk listing, as for an offline root, falls back to the folder names known from the
    // index.
    if (names.empty())
      for (const auto& [name, n] : folders) names.push_back(name);
    std::vector<std::string> trimmed;
    for (const auto& n : names) {
      std::string t = core::trim(n);
      if (!t.empty()) trimmed.push_back(std::move(t));
    }
    // Stable, so names that differ only in case, and thus share a sort key, keep their incoming
    // order.
    std::stable_sort(trimmed.begin(), trimmed.end(),
                     [](const std::string& a, const std::string& b) {
                       return folder_sort_key(a) < folder_sort_key(b);
                     });
    for (const auto& name : trimmed) {
      // The map holds only folders with images, so a folder found on disk but absent from it is
      // still offered, with count 0.
      auto it = folders.find(name);
      option(several ? labels[i] + " / " + name : name, "root:" + std::to_string(i) + "/" + name, i,
             name, it == folders.end() ? 0 : it->second);
    }
  }
  return options;
}

ResolvedScope resolve_scope_paths(const std::vector<library::LibraryRoot>& roots,
                                  std::string_view scope_id) {
  ParsedScope parsed = parse_scope_id(roots, scope_id);
  // With no enabled root this returns an empty path list, not an error.
  if (!parsed.root_index) return ResolvedScope{parsed.enabled_roots, std::string(ALL_SCOPE_LABEL)};
  const std::string& root = parsed.enabled_roots[*parsed.root_index];
  std::string label = library_root_label(root);
  // A whole root is returned without a disk check; check_folder is reached only when there are
  // segments.
  if (parsed.segments.empty()) return ResolvedScope{{root}, root_scope_label(label)};
  std::string folder = folder_path(root, parsed.segments);
  check_folder(root, folder, parsed.segments);
  return ResolvedScope{{folder}, folder_scope_label(label, parsed.segments)};
}

}  // namespace zuno::search
