// Opening a result's folder on the service machine: which paths may be opened (only inside the
// enabled libraries and their shares), what is started for each system, and the launcher that
// starts it (replaceable in tests so that nothing is ever opened there).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/os_probe.hpp"
#include "library/share_mappings.hpp"

namespace zuno::service {

// Started programs are left running; this limit only ends one that hangs.
inline constexpr double OPEN_PATH_PROCESS_TIMEOUT_SEC = 120;

// The decision for one requested path. `status` 200 means `command` is to be started and the
// answer is `opened` (+ `mode` when not empty) with `log_message`; otherwise `error` is answered
// with `status` (400 refused, 404 missing target) and nothing is started.
struct OpenPathPlan {
  int status = 200;
  std::string error;
  std::vector<std::string> command;
  std::string opened;
  std::string mode;  // "windows", "smb" or ""
  std::string log_message;
  std::string target;  // the local target (for the logs of a missing or failed open)
};

// True when a segment of the path (split at "/" and "\") is "..".
bool has_parent_segment(std::string_view path);

// `path` is the trimmed request text; `enabled_roots` the paths of the enabled roots.
OpenPathPlan plan_open_path(std::string_view path,
                            const std::vector<library::ShareMapping>& mappings,
                            const std::vector<std::string>& enabled_roots,
                            library::HostSystem host);

// The system this service runs on.
library::HostSystem service_host_system();

class PathLauncher {
 public:
  virtual ~PathLauncher() = default;
  // Starts the program without a shell and without waiting; throws core::Error with the reason
  // when it cannot be started.
  virtual void start(const std::vector<std::string>& argv) = 0;
};
std::shared_ptr<PathLauncher> path_launcher();
// Tests only: nullptr restores the real launcher.
void set_path_launcher_for_tests(std::shared_ptr<PathLauncher> launcher);
// The real launcher of this system (defined once per operating system).
std::shared_ptr<PathLauncher> native_path_launcher();

}  // namespace zuno::service
