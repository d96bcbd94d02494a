// Share mappings between local mounts and SMB shares, mapped Windows drives, and the path forms
// shown to users (Windows, Mac, SMB URL) with the textual tests of the open-path check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace zuno::library {

struct LibraryRoot;

struct ShareMapping {
  std::string local_mount;  // without trailing "/"
  std::string host;         // as the mount source gives it, without a user name
  std::string share;        // may hold "/"-separated folders

  std::string windows_root() const { return "\\\\" + host + "\\" + share; }
  std::string smb_root() const { return "smb://" + host + "/" + share; }
  bool operator==(const ShareMapping&) const = default;
};

// The mapping given by WINDOWS_SHARE_ROOT and LOCAL_SHARE_MOUNT, when both name one.
std::optional<ShareMapping> fixed_share_mapping(std::string_view windows_share_root,
                                                std::string_view local_share_mount);
// The smbfs mount of /sbin/mount output with the longest mount point covering the root.
std::optional<ShareMapping> parse_smb_mount_mapping(std::string_view mount_output,
                                                    std::string_view root);
// Fixed mapping first, else the mount table; nothing when neither gives one. Never throws.
std::optional<ShareMapping> find_share_mapping(std::string_view root);
// find_share_mapping of each root in order, equal mappings once.
std::vector<ShareMapping> build_share_mappings(const std::vector<LibraryRoot>& roots);

bool mapping_matches_path(std::string_view path, const ShareMapping& mapping);
// The mapping with the strictly longest mount covering the path (the first of equal length).
std::optional<ShareMapping> best_mapping_for_path(std::string_view path,
                                                  const std::vector<ShareMapping>& mappings);

// The path on its UNC root when its drive is a mapped network drive (Windows only; answers are
// cached per drive for the life of the process).
std::optional<std::string> resolve_mapped_drive_to_unc(std::string_view path);

// The path below the mount, normalised ("." for the mount itself); the mapping must match.
std::string relative_to_mount(std::string_view path, const ShareMapping& mapping);

struct DisplayEntry {
  std::string os;     // "windows" or "mac"
  std::string label;  // "Windows" or "Mac"
  std::string path;
  bool openable = false;  // the service machine runs that system and can open it itself
};

// (Windows path, Mac path), each possibly absent.
std::pair<std::optional<std::string>, std::optional<std::string>> dual_display_paths(
    std::string_view path);
std::vector<DisplayEntry> display_paths_for(std::string_view path,
                                            const std::optional<std::string>& windows_path);
core::Json display_entries_json(const std::vector<DisplayEntry>& entries);

struct PathVariants {
  std::string path;
  std::string mac_path;
  std::optional<std::string> windows_path;
  std::optional<std::string> smb_path;
  bool is_cloud = false;
  std::vector<DisplayEntry> display_paths;

  // {path, mac_path, windows_path, smb_path, is_cloud, display_paths}, absent texts as null.
  core::Json to_json() const;
};

PathVariants path_variants(std::string_view path);
PathVariants path_variants(std::string_view path, const std::optional<ShareMapping>& mapping);
PathVariants path_variants(std::string_view path, const std::vector<ShareMapping>& mappings);

// "/" as "\", trailing "\" removed, case-folded.
std::string normalize_windows_path(std::string_view path);
bool is_windows_path(std::string_view path);
bool is_smb_url(std::string_view path);
bool path_matches_windows_root(std::string_view path, const std::vector<ShareMapping>& mappings);
bool path_matches_windows_roots(std::string_view path, const std::vector<std::string>& roots);
bool path_matches_smb_root(std::string_view path, const std::vector<ShareMapping>& mappings);
std::optional<std::string> windows_path_to_smb_url(std::string_view path,
                                                   const std::vector<ShareMapping>& mappings);
std::optional<std::string> mac_path_to_windows_path(std::string_view path,
                                                    const std::vector<ShareMapping>& mappings);

// Text helpers shared by the location code.
std::string replace_all(std::string_view text, char from, char to);
std::string strip_trailing(std::string_view text, std::string_view chars);
std::string strip_both(std::string_view text, std::string_view chars);
// URL decoding of %XX sequences (UTF-8 bytes kept as they are).
std::string percent_decode(std::string_view text);

}  // namespace zuno::library
