// Keep-awake on macOS: one `caffeinate -i -w <pid>` child per process. The -w ties the child to
// this process, so it ends by itself when the program exits or crashes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "core/error.hpp"
#include "settings/keep_awake.hpp"

extern char** environ;

namespace zuno::settings {
namespace {

std::mutex g_keep_awake_lock;
pid_t g_child = -1;

bool child_running() {
  if (g_child <= 0) return false;
  int status = 0;
  pid_t r = waitpid(g_child, &status, WNOHANG);
  if (r == 0) return true;  // still running
  g_child = -1;             // ended (reaped now) or not ours any more
  return false;
}

}  // namespace

void keep_awake_start() {
  std::lock_guard lock(g_keep_awake_lock);
  if (child_running()) return;
  std::string pid = std::to_string(getpid());
  const char* argv[] = {"/usr/bin/caffeinate", "-i", "-w", pid.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t child = -1;
  int rc = posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "%skeep-awake: caffeinate could not be started (%d)\n",
                 core::capture_stack_trace().c_str(), rc);
    return;
  }
  g_child = child;
}

void keep_awake_stop() {
  std::lock_guard lock(g_keep_awake_lock);
  if (g_child <= 0) return;
  kill(g_child, SIGTERM);
  int status = 0;
  waitpid(g_child, &status, 0);
  g_child = -1;
}

}  // namespace zuno::settings
