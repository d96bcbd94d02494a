// Share mappings, mapped drives and displayed path forms.
#include "library/share_mappings.hpp"

#include <algorithm>
#include <cctype>

#include "core/text.hpp"
#include "library/network_volumes.hpp"
#include "library/os_probe.hpp"
#include "library/roots.hpp"
#include "settings/env.hpp"

namespace zuno::library {

namespace {

// Translates paths between a local mount, a Windows share and an smb URL. A ShareMapping ties the
// three together; it comes from two environment settings or from the mount table, and
// build_share_mappings collects one per distinct share. path_variants then picks the deepest mount
// that covers a path, takes the part below it and appends that part to the Windows and smb roots.
// Display forms are worked out from the path's own spelling first, with the mapped Windows path
// filling a gap. The work is on text: whether a path exists is not checked, and system answers
// come through the OS probe and its drive cache.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool is_drive_letter(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

// Drops "." and empty parts and resolves "..", as a relative path is normalised.
std::string normalize_relative(std::string_view rel) {
  // Works as a stack: "a/./b//../c" pushes a and b, pops b at "..", then pushes c, giving "a/c".
  std::vector<std::string> parts;
  for (auto& part : core::split(replace_all(rel, '\\', '/'), '/')) {
    if (part.empty() || part == ".") continue;
    // A ".." with nothing to cancel is kept, so "../x" stays as it is, and a second ".." is
    // stacked on a kept one instead of removing it.
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // path_variants compares with "." to recognise the mount itself, so an empty result must not be
  // returned.
  if (parts.empty()) return ".";
  std::string out;
  for (auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// The first argument must already come from normalize_windows_path; only the root is normalised
// here. The added separator keeps "\\nas\media2" from matching the root "\\nas\media".
bool windows_root_matches(const std::string& normalized_path, const std::string& windows_root) {
  const std::string root = normalize_windows_path(windows_root);
  return normalized_path == root || starts_with(normalized_path, root + "\\");
}

}  // namespace

std::string replace_all(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& c : out) {
    if (c == from) c = to;
  }
  return out;
}

// Text made up only of the given characters becomes "", so "/" stripped of "/" is empty.
std::string strip_trailing(std::string_view text, std::string_view chars) {
  auto end = text.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string() : std::string(text.substr(0, end + 1));
}

std::string strip_both(std::string_view text, std::string_view chars) {
  auto begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(chars);
  return std::string(text.substr(begin, end - begin + 1));
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present and valid, otherwise the percent sign is copied as it stands:
    // "100%" and "%zz" come out unchanged. The bound still admits an escape at the very end, since
    // "%20" has i + 2 = 2 and size 3.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // Yields one byte at a time: "%E4" gives 14 * 16 + 4 = 228. Characters of several UTF-8
      // bytes are put together by consecutive escapes.
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "\\nas\media\" with "/Volumes/media/" gives the mount "/Volumes/media" and the parts "nas" and
// "media". Everything after the first inner backslash stays in the last part, subfolders included.
// A root with no inner backslash, and so one written with forward slashes, gives nullopt.
std::optional<ShareMapping> fixed_share_mapping(std::string_view windows_share_root,
                                                std::string_view local_share_mount) {
  const std::string windows_root = core::trim(windows_share_root);
  const std::string local_mount = core::trim(local_share_mount);
  if (windows_root.empty() || local_mount.empty()) return std::nullopt;
  const std::string stripped = strip_both(windows_root, "\\");
  const auto sep = stripped.find('\\');
  if (sep == std::string::npos) return std::nullopt;
  return ShareMapping{strip_trailing(local_mount, "/"), stripped.substr(0, sep),
                      stripped.substr(sep + 1)};
}

std::optional<ShareMapping> parse_smb_mount_mapping(std::string_view mount_output,
                                                    std::string_view root) {
  const std::string root_path = strip_trailing(root, "/");
  std::optional<ShareMapping> best;
  // A line looks like "//user@nas/media on /Volumes/media (smbfs, ...)". It is cut at " on " and "
  // (", and lines that do not fit this shape are skipped.
  for (const auto& raw_line : core::split(mount_output, '\n')) {
    std::string_view line = raw_line;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!core::contains(line, "smbfs")) continue;
    const auto on = line.find(" on ");
    if (on == std::string_view::npos) continue;
    std::string_view source = line.substr(0, on);
    std::string_view rest = line.substr(on + 4);
    const auto paren = rest.find(" (");
    const std::string mount = strip_trailing(rest.substr(0, paren), "/");
    // Only a mount that is the root itself or a parent folder of it is of interest.
    if (!(root_path == mount || starts_with(root_path, mount + "/"))) continue;
    if (starts_with(source, "//")) source.remove_prefix(2);
    const auto slash = source.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view user_host = source.substr(0, slash);
    const std::string_view share = source.substr(slash + 1);
    // The last "@" ends the login part, so a user name that contains one is removed whole.
    const auto at = user_host.rfind('@');
    if (at != std::string_view::npos) user_host.remove_prefix(at + 1);
    // With nested mounts the longest one is closest to the root and wins; on equal length the
    // earlier line stays.
    if (!best || mount.size() > best->local_mount.size()) {
      // Decoding comes after the cuts at "/" and "@", so an encoded separator inside a name is not
      // taken for a real one. "My%20Files" is stored as "My Files".
      best = ShareMapping{mount, percent_decode(user_host), percent_decode(share)};
    }
  }
  return best;
}

std::optional<ShareMapping> find_share_mapping(std::string_view root) {
  // The environment pair wins for whatever root is asked about; whether the root lies under that
  // mount is not tested here. path_variants makes that test before it uses a mapping.
  if (auto fixed = fixed_share_mapping(settings::env_text_now("WINDOWS_SHARE_ROOT"),
                                       settings::env_text_now("LOCAL_SHARE_MOUNT"))) {
    return fixed;
  }
  try {
    // Asks the probe itself and not cached_mount_output, so the answer reflects the current mounts
    // at the cost of a new query per call.
    auto output = os_probe()->mount_output();
    if (!output) return std::nullopt;
    return parse_smb_mount_mapping(*output, root);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<ShareMapping> build_share_mappings(const std::vector<LibraryRoot>& roots) {
  std::vector<ShareMapping> mappings;
  for (const auto& root : roots) {
    auto mapping = find_share_mapping(root.path);
    if (!mapping) continue;
    bool seen = false;
    // Several roots often lie on one share, and the environment pair gives the same mapping for
    // each root, so equal mappings are kept once.
    for (const auto& known : mappings) seen = seen || known == *mapping;
    if (!seen) mappings.push_back(*mapping);
  }
  return mappings;
}

// The comparison is case-sensitive, unlike the Windows and smb ones below. The "/" after the mount
// keeps "/Volumes/media2" out of "/Volumes/media".
bool mapping_matches_path(std::string_view path, const ShareMapping& mapping) {
  const std::string p = strip_trailing(path, "/");
  const std::string mount = strip_trailing(mapping.local_mount, "/");
  return p == mount || starts_with(p, mount + "/");
}

std::optional<ShareMapping> best_mapping_for_path(std::string_view path,
                                                  const std::vector<ShareMapping>& mappings) {
  std::optional<ShareMapping> best;
  for (const auto& mapping : mappings) {
    if (!mapping_matches_path(path, mapping)) continue;
    // For "/Volumes/a/b/c", a mount at "/Volumes/a/b" beats one at "/Volumes/a", whatever their
    // order in the list.
    if (!best || mapping.local_mount.size() > best->local_mount.size()) best = mapping;
  }
  return best;
}

std::optional<std::string> resolve_mapped_drive_to_unc(std::string_view path) {
  try {
    if (os_probe()->system() != HostSystem::windows) return std::nullopt;
    const std::string text = replace_all(path, '/', '\\');
    if (text.size() < 2 || !is_drive_letter(text[0]) || text[1] != ':') return std::nullopt;
    // "Z:media" is relative to the drive's current folder and has no fixed place on the share.
    // "Z:" alone is allowed and gives the share root.
    if (text.size() > 2 && text[2] != '\\') return std::nullopt;
    auto root = cached_drive_unc_root(text[0]);
    if (!root) return std::nullopt;
    // With Z: connected to "\\nas\media", "Z:\a" becomes "\\nas\media\a". The root loses its
    // trailing separators because the rest brings its own.
    return strip_trailing(*root, "\\") + text.substr(2);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The path must already match the mapping: the mount is cut off by length, without comparing the
// text. The length test answers "." for the mount itself and keeps the cut inside the string.
std::string relative_to_mount(std::string_view path, const ShareMapping& mapping) {
  const std::string p = strip_trailing(path, "/");
  const std::string mount = strip_trailing(mapping.local_mount, "/");
  if (p.size() <= mount.size()) return ".";
  return normalize_relative(std::string_view(p).substr(mount.size() + 1));
}

// Returns the Windows form first and the Mac form second, each absent when it cannot be derived.
std::pair<std::optional<std::string>, std::optional<std::string>> dual_display_paths(
    std::string_view path) {
  const std::string trimmed = core::trim(path);
  if (trimmed.empty()) return {std::nullopt, std::nullopt};
  const std::string text = replace_all(trimmed, '/', '\\');
  // Slashes were already turned, so "//nas/media" is taken as a share as well. "\\nas\media\a\b"
  // gives the Mac form "/Volumes/media/a/b": the server name is dropped and the share name becomes
  // the volume.
  if (starts_with(text, "\\\\")) {
    const std::string body = text.substr(text.find_first_not_of('\\') == std::string::npos
                                             ? text.size()
                                             : text.find_first_not_of('\\'));
    const auto first = body.find('\\');
    const std::string host = body.substr(0, first);
    std::string share, rest;
    if (first != std::string::npos) {
      const auto second = body.find('\\', first + 1);
      share = body.substr(first + 1,
                          second == std::string::npos ? std::string::npos : second - first - 1);
      if (second != std::string::npos) rest = body.substr(second + 1);
    }
    // A server without a share has no volume to name, so only the Windows form is given.
    if (host.empty() || share.empty()) return {text, std::nullopt};
    std::string mac = "/Volumes/" + share;
    if (!rest.empty()) mac += "/" + replace_all(rest, '\\', '/');
    return {text, mac};
  }
  if (text.size() >= 2 && is_drive_letter(text[0]) && text[1] == ':') {
    // A connected network drive is shown by its share path, which also means something on other
    // computers. A drive that does not resolve keeps its letter and gets no Mac form.
    if (auto unc = resolve_mapped_drive_to_unc(text)) return dual_display_paths(*unc);
    return {text, std::nullopt};
  }
  // Tests and returns the trimmed input, because the slashes in text have been turned. Relative
  // paths and smb URLs fall through to two absent forms.
  if (starts_with(trimmed, "/")) return {std::nullopt, trimmed};
  return {std::nullopt, std::nullopt};
}

std::vector<DisplayEntry> display_paths_for(std::string_view path,
                                            const std::optional<std::string>& windows_path) {
  auto [windows, mac] = dual_display_paths(path);
  // The mapped Windows path only fills a gap; a form derived from the path itself takes
  // precedence.
  if (!windows && windows_path) windows = windows_path;
  HostSystem system = HostSystem::other;
  try {
    // If the probe throws, the system stays "other" and no entry is marked openable. Otherwise
    // only the entry for the running system is.
    system = os_probe()->system();
  } catch (const std::exception&) {
  }
  std::vector<DisplayEntry> entries;
  if (windows) entries.push_back({"windows", "Windows", *windows, system == HostSystem::windows});
  if (mac) entries.push_back({"mac", "Mac", *mac, system == HostSystem::macos});
  return entries;
}

core::Json display_entries_json(const std::vector<DisplayEntry>& entries) {
  core::Json out = core::Json::array();
  for (const auto& e : entries) {
    out.push_back({{"os", e.os}, {"label", e.label}, {"path", e.path}, {"openable", e.openable}});
  }
  return out;
}

core::Json PathVariants::to_json() const {
  core::Json out = core::Json::object();
  out["path"] = path;
  out["mac_path"] = mac_path;
  // Absent forms are written as null, so the keys are present in every object.
  out["windows_path"] = windows_path ? core::Json(*windows_path) : core::Json(nullptr);
  out["smb_path"] = smb_path ? core::Json(*smb_path) : core::Json(nullptr);
  out["is_cloud"] = is_cloud;
  out["display_paths"] = display_entries_json(display_paths);
  return out;
}

PathVariants path_variants(std::string_view path) {
  return path_variants(path, std::nullopt);
}

PathVariants path_variants(std::string_view path, const std::vector<ShareMapping>& mappings) {
  return path_variants(path, best_mapping_for_path(path, mappings));
}

PathVariants path_variants(std::string_view path, const std::optional<ShareMapping>& mapping) {
  PathVariants v;
  v.path = std::string(path);
  v.mac_path = std::string(path);
  // The mapping is tested again because a caller may pass one that covers a different folder; the
  // Windows and smb forms then stay absent.
  if (mapping && mapping_matches_path(path, *mapping)) {
    const std::string rel = relative_to_mount(path, *mapping);
    // The mount itself takes the bare roots, since appending "." would leave a stray last part.
    // Below it, "a/b" is appended as "\a\b" to the Windows root and as "/a/b" to the smb root.
    if (rel == ".") {
      v.windows_path = mapping->windows_root();
      v.smb_path = mapping->smb_root();
    } else {
      v.windows_path = mapping->windows_root() + "\\" + replace_all(rel, '/', '\\');
      v.smb_path = mapping->smb_root() + "/" + rel;
    }
  }
  v.is_cloud = is_cloud_path(path);
  v.display_paths = display_paths_for(path, v.windows_path);
  return v;
}

// For comparison only, since the letter case is lost: "D:/Media/" becomes "d:\media".
std::string normalize_windows_path(std::string_view path) {
  return core::casefold(strip_trailing(replace_all(path, '/', '\\'), "\\"));
}

bool is_windows_path(std::string_view path) {
  const std::string text = replace_all(path, '/', '\\');
  // "C:/x" and "//nas/x" count as Windows paths, "C:" alone does not.
  return starts_with(text, "\\\\") || (text.size() >= 3 && text[1] == ':' && text[2] == '\\');
}

bool is_smb_url(std::string_view path) {
  return core::ascii_lower(path.substr(0, 6)) == "smb://";
}

bool path_matches_windows_root(std::string_view path, const std::vector<ShareMapping>& mappings) {
  const std::string normalized = normalize_windows_path(path);
  for (const auto& mapping : mappings) {
    if (windows_root_matches(normalized, mapping.windows_root())) return true;
  }
  return false;
}

bool path_matches_windows_roots(std::string_view path, const std::vector<std::string>& roots) {
  const std::string normalized = normalize_windows_path(path);
  for (const auto& root : roots) {
    // The list may mix path styles. Normalising would turn "/Volumes/x" into "\volumes\x", so
    // roots that are not Windows paths are passed over before the comparison.
    if (is_windows_path(root) && windows_root_matches(normalized, root)) return true;
  }
  return false;
}

bool path_matches_smb_root(std::string_view path, const std::vector<ShareMapping>& mappings) {
  const std::string p = core::casefold(strip_trailing(path, "/"));
  for (const auto& mapping : mappings) {
    const std::string root = core::casefold(strip_trailing(mapping.smb_root(), "/"));
    if (p == root || starts_with(p, root + "/")) return true;
  }
  return false;
}

std::optional<std::string> windows_path_to_smb_url(std::string_view path,
                                                   const std::vector<ShareMapping>& mappings) {
  const std::string normalized = normalize_windows_path(path);
  for (const auto& mapping : mappings) {
    if (!windows_root_matches(normalized, mapping.windows_root())) continue;
    // The leading backslashes are removed from the path and from the root alike, so that the
    // root's length marks the right place to cut.
    const std::string text = strip_both(replace_all(path, '/', '\\'), "\\");
    const std::string windows_root = mapping.windows_root();
    const std::string_view root =
        std::string_view(windows_root)
            .substr(std::min(windows_root.find_first_not_of('\\'), windows_root.size()));
    // The root matched case-insensitively, so it is cut off by its length in characters.
    const std::size_t cut = core::utf8_prefix(text, core::utf8_length(root)).size();
    const std::string rest = strip_both(std::string_view(text).substr(cut), "\\");
    if (rest.empty()) return mapping.smb_root();
    // Only the part below the share is encoded here, with "/" and ":" left as they are: "a b\c"
    // becomes "a%20b/c".
    return mapping.smb_root() + "/" + core::percent_encode(replace_all(rest, '\\', '/'), "/:");
  }
  return std::nullopt;
}

std::optional<std::string> mac_path_to_windows_path(std::string_view path,
                                                    const std::vector<ShareMapping>& mappings) {
  auto mapping = best_mapping_for_path(path, mappings);
  if (!mapping) return std::nullopt;
  // The mapping was chosen because it covers the path, so the Windows form is present here;
  // nullopt means that no mount covers it.
  return path_variants(path, mapping).windows_path;
}

}  // namespace zuno::library
