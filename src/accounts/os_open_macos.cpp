// macOS: `open` for web addresses and for the privacy settings, started without a shell.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <thread>

#include "accounts/os_open.hpp"
#include "core/error.hpp"
#include "core/process.hpp"

extern char** environ;

namespace zuno::accounts {

void system_open_in_browser(const std::string& url) {
  core::ProcessResult r = core::run_process({"/usr/bin/open", url}, 15);
  if (!r.started) throw core::Error(core::ErrorKind::unavailable, "无法启动 open");
  if (r.exit_code != 0)
    throw core::Error(core::ErrorKind::io, "open 退出码 " + std::to_string(r.exit_code));
}

bool has_full_disk_access_settings() { return true; }

void open_full_disk_access_settings() {
  const std::string address =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFilesystem";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "/usr/bin/open";
  char* argv[] = {program.data(), const_cast<char*>(address.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw core::Error(core::ErrorKind::unavailable, std::strerror(rc));
  // Not waited for by the request; a detached reaper keeps it from lingering as a zombie.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
}

}  // namespace zuno::accounts
