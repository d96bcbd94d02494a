// Whether a path lies on a network volume (drive types on Windows, the mount table on macOS),
// and whether it belongs to a network ("cloud") library.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/share_mappings.hpp"

namespace zuno::library {

struct MountEntry {
  std::string mount_point;  // without trailing "/", "/" for the root
  std::string fs_type;
  bool local = false;
};

// The lines of /sbin/mount output that carry " on ", "(" and ")".
std::vector<MountEntry> parse_mount_table(std::string_view mount_output);
// true/false by the longest mount holding the path; nullopt when none holds it.
std::optional<bool> network_answer_from_mounts(std::string_view path,
                                               const std::vector<MountEntry>& mounts);

// true (network), false (local) or nullopt (undecided). Never throws.
std::optional<bool> path_is_on_network_volume(std::string_view path);

// Whether the path belongs to a network library. `mappings` null means the service's mappings
// (none without a service). Never throws.
bool is_cloud_path(std::string_view path, const std::vector<ShareMapping>* mappings = nullptr);

}  // namespace zuno::library
