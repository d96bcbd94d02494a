// Network-volume detection from drive types and the mount table.
#include "library/network_volumes.hpp"

#include <cctype>

#include "core/text.hpp"
#include "library/location_state.hpp"
#include "library/os_probe.hpp"

namespace zuno::library {

namespace {

// Decides whether a path belongs to the network by asking several sources in turn. is_cloud_path
// looks first for a UNC spelling, then asks the system, and only when that is undecided tries the
// drive's UNC target or the share mappings. The system's answer comes from the drive type on
// Windows and from the mount table on macOS, both read through the caches of the probe layer.
// Answers have three values: nullopt passes the question on to the next source, while false
// settles it.
constexpr int DRIVE_REMOVABLE = 2;
constexpr int DRIVE_FIXED = 3;
constexpr int DRIVE_REMOTE = 4;
constexpr int DRIVE_CDROM = 5;
constexpr int DRIVE_RAMDISK = 6;

bool is_drive_path(std::string_view text) {
  // The cast matters because std::isalpha is undefined for negative char values, which bytes
  // outside ASCII can have.
  return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

std::optional<bool> windows_network_answer(std::string_view path) {
  const std::string text = replace_all(path, '/', '\\');
  if (text.rfind("\\\\", 0) == 0) return true;
  if (!is_drive_path(text)) return std::nullopt;
  auto type = cached_drive_type(text[0]);
  if (!type) return std::nullopt;
  if (*type == DRIVE_REMOTE) return true;
  if (*type == DRIVE_REMOVABLE || *type == DRIVE_FIXED || *type == DRIVE_CDROM ||
      *type == DRIVE_RAMDISK) {
    return false;
  }
  // A drive type outside the list stays undecided, so is_cloud_path can still ask whether the
  // letter resolves to a UNC path.
  return std::nullopt;
}

}  // namespace

std::vector<MountEntry> parse_mount_table(std::string_view mount_output) {
  std::vector<MountEntry> mounts;
  for (const auto& raw_line : core::split(mount_output, '\n')) {
    std::string_view line = raw_line;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // For example, "/dev/disk3s1 on /Volumes/Disk (apfs, local, journaled)" gives the mount point
    // /Volumes/Disk, the type apfs and local = true.
    const auto on = line.find(" on ");
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (on == std::string_view::npos || open == std::string_view::npos ||
        close == std::string_view::npos) {
      continue;
    }
    std::string_view rest = line.substr(on + 4);
    MountEntry entry;
    entry.mount_point = strip_trailing(rest.substr(0, rest.find(" (")), "/");
    // Stripping the slash from the root mount leaves nothing, so "/" is put back.
    if (entry.mount_point.empty()) entry.mount_point.assign(1, '/');  // g++ 12 at -O3 misreads = "/"
    std::vector<std::string> options;
    if (close > open) {
      for (const auto& option : core::split(line.substr(open + 1, close - open - 1), ',')) {
        options.push_back(core::ascii_lower(core::trim(option)));
      }
    }
    if (!options.empty()) entry.fs_type = options.front();
    bool local_option = false;
    // Starts at 1 because the first entry in the brackets is the file system type, not an option.
    for (std::size_t i = 1; i < options.size(); ++i) local_option |= options[i] == "local";
    static const char* const network_types[] = {"ftp", "nfs", "afpfs", "smbfs", "webdav"};
    bool network_type = false;
    for (const char* type : network_types) network_type |= entry.fs_type == type;
    // A network type outweighs the "local" option, so an nfs mount listed as local still counts as
    // network.
    entry.local = local_option && !network_type;
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

std::optional<bool> network_answer_from_mounts(std::string_view path,
                                               const std::vector<MountEntry>& mounts) {
  std::string p = strip_trailing(path, "/");
  if (p.empty()) p.assign(1, '/');
  const MountEntry* best = nullptr;
  for (const auto& mount : mounts) {
    // The added slash stops /Volumes/media from claiming /Volumes/media2. The root is tested
    // separately because "/" plus a slash would match no ordinary path.
    const bool holds = p == mount.mount_point || mount.mount_point == "/" ||
                       p.rfind(mount.mount_point + "/", 0) == 0;
    if (holds && (!best || mount.mount_point.size() > best->mount_point.size())) best = &mount;
  }
  if (!best) return std::nullopt;
  return !best->local;
}

std::optional<bool> path_is_on_network_volume(std::string_view path) {
  if (path.empty()) return std::nullopt;
  try {
    switch (os_probe()->system()) {
      case HostSystem::windows:
        return windows_network_answer(path);
      case HostSystem::macos: {
        auto output = cached_mount_output();
        // An unreadable mount table is parsed as empty text; no mount then holds the path and the
        // answer is nullopt.
        return network_answer_from_mounts(path, parse_mount_table(output ? *output : ""));
      }
      case HostSystem::other:
        return std::nullopt;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool is_cloud_path(std::string_view path, const std::vector<ShareMapping>* mappings) {
  const std::string text = core::trim(path);
  if (text.empty()) return false;
  if (replace_all(text, '/', '\\').rfind("\\\\", 0) == 0) return true;
  // A definite false ends the search here, even if a share mapping would have matched the path.
  if (auto network = path_is_on_network_volume(text)) return *network;
  if (is_drive_path(text)) return resolve_mapped_drive_to_unc(text).has_value();
  if (text[0] == '/') {
    if (mappings) return best_mapping_for_path(text, *mappings).has_value();
    return best_mapping_for_path(text, service_share_mappings()).has_value();
  }
  return false;
}

}  // namespace zuno::library
