// The probe on macOS: the mount table printed by /sbin/mount, read with a time limit.
#include "library/os_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

extern char** environ;

namespace zuno::library {

namespace {

constexpr double MOUNT_TIMEOUT_SEC = 5.0;

// Runs a program without a shell and returns what it printed on standard output, or nullopt
// when it cannot start, fails, or outlives the time limit (then it is killed).
std::optional<std::string> capture_output(const char* program, double timeout_sec) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  // Both ends close-on-exec, so a child another thread spawns meanwhile cannot hold the write end
  // open and keep this read waiting until the limit; the dup onto stdout drops the flag.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return std::nullopt;
  }

  std::string output;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_sec));
  char buffer[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      if (ready < 0) break;
      continue;
    }
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

class MacProbe final : public OsProbe {
 public:
  HostSystem system() const override { return HostSystem::macos; }
  std::optional<int> drive_type(const std::string&) override { return std::nullopt; }
  NetConnection network_connection(const std::string&) override { return {}; }
  std::optional<std::string> mount_output() override {
    return capture_output("/sbin/mount", MOUNT_TIMEOUT_SEC);
  }
};

}  // namespace

std::shared_ptr<OsProbe> native_os_probe() {
  static const std::shared_ptr<OsProbe> probe = std::make_shared<MacProbe>();
  return probe;
}

}  // namespace zuno::library
