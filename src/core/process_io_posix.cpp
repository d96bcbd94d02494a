// posix_spawn children with captured output, and detached children reaped in the background.
#include "core/process_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/error.hpp"
#include "core/text.hpp"

// Starts child processes with posix_spawn and looks programs up on PATH. Both starters build a
// SpawnSetup, add their own redirections to its file actions and then call spawn. The capturing
// one reads the two pipes until both end or time runs out, then lets wait_child use what is left
// of the limit. The detached one returns at once and leaves reaping to a background thread. An
// empty argv must be refused before SpawnSetup is used, because spawn looks into args[0].
extern char** environ;

namespace zuno::core {
namespace {

constexpr std::size_t CAPTURE_MAX = 1 << 20;

// Owns the spawn attributes and file actions for one start. The pointers in args refer to the
// caller's strings, so argv must outlive this object and stay unchanged.
struct SpawnSetup {
  std::vector<char*> args;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;

  explicit SpawnSetup(const std::vector<std::string>& argv) {
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    // The child would otherwise inherit the signal mask of the thread that spawns it, and signals
    // blocked there would stay blocked.
    posix_spawnattr_setsigmask(&attr, &none);
    // Without these flags the signal sets stored above are ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // Returns 0 or an error number; errno is not the channel here. A name with a slash is used as a
  // path, and a bare name is searched on PATH.
  int spawn(pid_t& pid) {
    const bool has_slash = std::strchr(args[0], '/') != nullptr;
    return has_slash ? posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ)
                     : posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  }
};

void fill_status(ProcessResult& result, int status) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

// Waits for the child, killing it at the deadline (no limit when timeout_sec <= 0).
void wait_child(pid_t pid, double timeout_sec, ProcessResult& result) {
  using clock = std::chrono::steady_clock;
  // Written as a negation so that NaN also ends up as no limit. Very large values must not reach
  // the duration cast below, where they could overflow the clock's integer.
  if (!(timeout_sec < 365.0 * 86400)) timeout_sec = 0;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(std::max(timeout_sec, 0.0)));
  auto pause = std::chrono::milliseconds(1);
  int status = 0;
  while (true) {
    // Checked before the deadline, so a child that has already ended keeps its real status even if
    // the limit has passed too.
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return;
    if (timeout_sec > 0 && clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // SIGKILL only ends the child; it stays a zombie until this blocking wait collects it.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result.timed_out = true;
      result.signal = SIGKILL;
      return;
    }
    std::this_thread::sleep_for(pause);
    // Short children are noticed quickly and long ones cost few wakeups: the pause goes 1, 2, 4,
    // 8, 16, 32, 64 ms and then stays at 64.
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
  fill_status(result, status);
}

}  // namespace

CapturedProcess run_process_capture(const std::vector<std::string>& argv, double timeout_sec) {
  if (argv.empty()) throw Error(ErrorKind::invalid_input, "empty command");
  CapturedProcess captured;
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the original pipe ends out of the executed program; the copies that dup2 makes
  // on 1 and 2 stay open there.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return captured;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return captured;
  }
  SpawnSetup setup(argv);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
  pid_t pid = 0;
  const int rc = setup.spawn(pid);
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return captured;
  }
  captured.result.started = true;

  using clock = std::chrono::steady_clock;
  const bool limited = timeout_sec > 0 && timeout_sec < 365.0 * 86400;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(limited ? timeout_sec : 0));
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&captured.out, &captured.err};
  int open_count = 2;
  bool killed = false;
  char buf[8192];
  while (open_count > 0) {
    int wait_ms = 200;
    if (limited) {
      // Truncated to whole milliseconds, so less than 1 ms left counts as expired. With 450 ms
      // left, the poll waits at most 200.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0) {
        kill(pid, SIGKILL);
        killed = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 200));
    }
    int n = poll(fds, 2, wait_ms);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, and the cleanup after the loop closes just those still
        // open.
        fds[i].fd = -1;
        // Past the cap, output is still read but dropped, since a full pipe would block the child.
        // With 1,048,000 bytes held and 8192 read, 576 are kept.
        --open_count;
      } else if (sinks[i]->size() < CAPTURE_MAX) {
        sinks[i]->append(buf, std::min<std::size_t>(static_cast<std::size_t>(got),
                                                    CAPTURE_MAX - sinks[i]->size()));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (killed) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    captured.result.timed_out = true;
    captured.result.signal = SIGKILL;
    return captured;
  }
  double left = 0;
  // Both streams have ended, but the child may still run. The floor matters because wait_child
  // takes 0 or less as no limit: a deadline missed by 20 ms becomes 0.001 s, not an endless wait.
  if (limited)
    left = std::max(0.001, std::chrono::duration<double>(deadline - clock::now()).count());
  wait_child(pid, left, captured.result);
  return captured;
}

void start_process_detached(const std::vector<std::string>& argv, double timeout_sec) {
  if (argv.empty()) throw Error(ErrorKind::invalid_input, "empty command");
  SpawnSetup setup(argv);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                     0);
  pid_t pid = 0;
  const int rc = setup.spawn(pid);
  // For a missing program "foo", rc is 2 and the text reads "[Errno 2] No such file or directory:
  // 'foo'".
  if (rc != 0) throw Error(ErrorKind::io, std::string("[Errno ") + std::to_string(rc) + "] " +
                                              std::strerror(rc) + ": '" + argv[0] + "'");
  // The thread holds copies of pid and limit, as the caller's frame will be gone. Its wait reaps
  // the child, so no zombie is left while this process runs.
  std::thread([pid, timeout_sec] {
    ProcessResult ignored;
    wait_child(pid, timeout_sec, ignored);
  }).detach();
}

std::optional<std::string> find_executable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto runnable = [](const std::string& p) {
    // Directories usually carry the execute bit as well, hence the test for a regular file.
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return runnable(p) ? std::optional<std::string>(p) : std::nullopt;
  }
  const char* env_path = std::getenv("PATH");
  for (const auto& dir : split(env_path ? env_path : "/usr/bin:/bin", ':')) {
    // An empty PATH entry means the current folder: "/a::/b" with name "x" tries "/a/x", "./x" and
    // "/b/x".
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (runnable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace zuno::core
