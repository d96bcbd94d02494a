// The open-path decision and the launcher on POSIX systems.
#include "service/open_path.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/process_io.hpp"
#include "core/text.hpp"
#include "library/cache_locations.hpp"

namespace zuno::service {
namespace {

namespace fs = std::filesystem;
using library::HostSystem;

// Decides whether a requested path may be opened and with which command, and holds the launcher
// that runs such commands. plan_open_path sorts the text into Windows path, SMB URL or local path
// and passes it to the matching planner, which ends in either start or refuse. Planning itself
// launches nothing; it only returns a plan, so a caller has to run the command through
// path_launcher. The launcher override is the one piece of shared mutable state, and launcher_lock
// guards it.
constexpr std::string_view WIN_REFUSED = "只能打开已勾选素材库里的 Win 路径";
constexpr std::string_view SMB_REFUSED = "只能打开已勾选素材库里的 SMB 路径";
constexpr std::string_view PATH_REFUSED = "只能打开已勾选素材库里的路径";

OpenPathPlan refuse(std::string_view message, int status = 400) {
  OpenPathPlan plan;
  plan.status = status;
  plan.error = std::string(message);
  return plan;
}

// Leaves status at the default 200, which is what marks the plan as one to launch.
OpenPathPlan start(std::vector<std::string> command, std::string opened, std::string mode,
                   std::string_view message) {
  OpenPathPlan plan;
  plan.command = std::move(command);
  plan.opened = std::move(opened);
  plan.mode = std::move(mode);
  plan.log_message = std::string(message);
  return plan;
}

// The error_code overload does not throw: a path that cannot be examined counts as absent.
bool exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Explorer opens a folder, or the folder of a file with that file selected.
std::vector<std::string> explorer_command(const std::string& windows_path, bool select_file) {
  if (select_file) return {"explorer.exe", "/select," + windows_path};
  return {"explorer.exe", windows_path};
}

// A path qualifies through the Windows root of a share mapping or through an enabled root that is
// itself written as a Windows path. Other enabled roots are filtered out first.
OpenPathPlan plan_windows_path(std::string_view path,
                               const std::vector<library::ShareMapping>& mappings,
                               const std::vector<std::string>& enabled_roots, HostSystem host) {
  std::vector<std::string> windows_roots;
  for (const auto& r : enabled_roots)
    if (library::is_windows_path(r)) windows_roots.push_back(r);
  if (!library::path_matches_windows_root(path, mappings) &&
      !library::path_matches_windows_roots(path, windows_roots))
    return refuse(WIN_REFUSED);
  const std::string text(path);
  if (host == HostSystem::windows) {
    // Only something that exists and is not a folder gets selected; a missing path goes to
    // Explorer as it stands.
    const bool select = exists(text) && !is_dir(text);
    return start(explorer_command(text, select), text, "windows", "已打开 Win 文件位置");
  }
  if (host == HostSystem::macos) {
    // Needs a mapping that yields a URL. A path admitted only by an enabled root may have none and
    // then ends in the refusal below.
    if (auto url = library::windows_path_to_smb_url(path, mappings))
      return start({"open", *url}, *url, "smb", "已通过 SMB 打开 Win 路径");
  }
  return refuse("Win 路径需要在 Windows 软件版里打开");
}

OpenPathPlan plan_smb_url(std::string_view url, const std::vector<library::ShareMapping>& mappings,
                          HostSystem host) {
  if (!library::path_matches_smb_root(url, mappings)) return refuse(SMB_REFUSED);
  const std::string text(url);
  if (host == HostSystem::macos) return start({"open", text}, text, "smb", "已打开 SMB 路径");
  if (host == HostSystem::windows) {
    for (const auto& m : mappings) {
      // Testing one mapping at a time finds the first that covers the URL, because its Windows
      // root is needed for the target.
      if (!library::path_matches_smb_root(url, {m})) continue;
      const std::string root = library::strip_trailing(m.smb_root(), "/");
      const std::string whole = library::strip_trailing(url, "/");
      std::string rest = whole.size() > root.size() ? whole.substr(root.size()) : std::string();
      rest = library::replace_all(library::percent_decode(library::strip_both(rest, "/")), '/', '\\');
      std::string target = m.windows_root();
      // A URL naming the share itself leaves nothing here, so the Windows root is opened without
      // an added backslash.
      if (!rest.empty()) target += "\\" + rest;
      return start({"explorer.exe", target}, text, "smb", "已打开 SMB 路径");
    }
  }
  return refuse("当前系统不支持直接打开 SMB 路径");
}

OpenPathPlan plan_local_path(std::string_view requested,
                             const std::vector<library::ShareMapping>& mappings,
                             const std::vector<std::string>& enabled_roots, HostSystem host) {
  const std::string path = core::expand_user(requested);
  bool inside = false;
  for (const auto& r : enabled_roots) {
    // Windows roots belong to plan_windows_path and cannot admit a local path.
    if (r.empty() || library::is_windows_path(r)) continue;
    if (library::is_relative_to_path(path, r)) {
      inside = true;
      break;
    }
  }
  if (!inside) {
    // The converted path is handed to Explorer unresolved, so ".." must not walk it off the share.
    if (host == HostSystem::windows && !has_parent_segment(path)) {
      if (auto win = library::mac_path_to_windows_path(path, mappings))
        return start({"explorer.exe", *win}, *win, "windows", "已转换并打开 Win 路径");
    }
    return refuse(PATH_REFUSED);
  }
  // A missing file falls back to its folder, one level up only: with /lib/a/b.jpg gone, /lib/a is
  // opened; with /lib/a gone too, the answer is 404.
  const std::string target = exists(path) ? path : fs::path(path).parent_path().string();
  if (!exists(target)) {
    OpenPathPlan plan = refuse("路径不存在：" + target, 404);
    plan.target = target;
    return plan;
  }
  const bool folder = is_dir(target);
  std::vector<std::string> command;
  if (host == HostSystem::macos) {
    // With -R, Finder reveals the file in its folder instead of opening it in an application.
    command = folder ? std::vector<std::string>{"open", target}
                     : std::vector<std::string>{"open", "-R", target};
  } else if (host == HostSystem::windows) {
    // Without a mapping for the target, the local path is passed on unchanged.
    const std::string win = library::mac_path_to_windows_path(target, mappings).value_or(target);
    command = explorer_command(win, !folder);
  } else {
    command = {"xdg-open", target};
  }
  OpenPathPlan plan = start(std::move(command), target, "", "已打开文件位置");
  plan.target = target;
  return plan;
}

class PosixLauncher final : public PathLauncher {
 public:
  void start(const std::vector<std::string>& argv) override {
    core::start_process_detached(argv, OPEN_PATH_PROCESS_TIMEOUT_SEC);
  }
};

std::mutex launcher_lock;
std::shared_ptr<PathLauncher> launcher_override;

}  // namespace

// Backslashes become slashes first, so mixed separators are covered. Only a whole segment counts:
// a\..\b is caught, a/..b is not.
bool has_parent_segment(std::string_view path) {
  for (const auto& seg : core::split(library::replace_all(path, '\\', '/'), '/'))
    if (seg == "..") return true;
  return false;
}

OpenPathPlan plan_open_path(std::string_view path,
                            const std::vector<library::ShareMapping>& mappings,
                            const std::vector<std::string>& enabled_roots, HostSystem host) {
  if (library::is_windows_path(path)) {
    if (has_parent_segment(path)) return refuse(WIN_REFUSED);
    return plan_windows_path(path, mappings, enabled_roots, host);
  }
  if (library::is_smb_url(path)) {
    // Checks the decoded form as well, since %2e%2e shows no ".." until decoded and plan_smb_url
    // decodes the rest of the URL for Explorer.
    if (has_parent_segment(path) || has_parent_segment(library::percent_decode(path)))
      return refuse(SMB_REFUSED);
    return plan_smb_url(path, mappings, host);
  }
  return plan_local_path(path, mappings, enabled_roots, host);
}

// Fixed at compile time, whereas the planners take the host as an argument, so the branches for
// each host can be exercised on one machine.
HostSystem service_host_system() {
#if defined(_WIN32)
  return HostSystem::windows;
#elif defined(__APPLE__)
  return HostSystem::macos;
#else
  return HostSystem::other;
#endif
}

// The native launcher is built once, on the first call without an override. Callers get their own
// shared_ptr, so replacing the override does not destroy a launcher still in use.
std::shared_ptr<PathLauncher> path_launcher() {
  std::lock_guard lock(launcher_lock);
  if (launcher_override) return launcher_override;
  static const std::shared_ptr<PathLauncher> native = native_path_launcher();
  return native;
}

void set_path_launcher_for_tests(std::shared_ptr<PathLauncher> launcher) {
  std::lock_guard lock(launcher_lock);
  launcher_override = std::move(launcher);
}

#if !defined(_WIN32)
std::shared_ptr<PathLauncher> native_path_launcher() { return std::make_shared<PosixLauncher>(); }
#endif

}  // namespace zuno::service
