// posix_spawn-based child processes with a kill at the time limit.
#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "core/error.hpp"

// Runs a child to its end with all three standard streams on /dev/null, and also finds this
// program's own path and ends the process. run_process spawns, then alternates a non-blocking
// waitpid with short sleeps until the child ends or the limit passes. The spawn actions and
// attributes are needed just for the start and are destroyed before the outcome is looked at.
extern char** environ;

namespace zuno::core {

ProcessResult run_process(const std::vector<std::string>& argv, double timeout_sec) {
  if (argv.empty()) throw Error(ErrorKind::invalid_input, "empty command");
  ProcessResult result;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Default signal handling in the child, whatever the parent ignores.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  bool has_slash = argv[0].find('/') != std::string::npos;
  int rc = has_slash ? posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ)
                     : posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number. The caller sees a failed start through the result, not
  // as an exception.
  if (rc != 0) return result;
  result.started = true;

  using clock = std::chrono::steady_clock;
  // Limits beyond a year (or infinite) would overflow the clock; they mean "no limit" anyway.
  if (!(timeout_sec < 365.0 * 86400)) timeout_sec = 0;
  auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                     std::chrono::duration<double>(timeout_sec > 0 ? timeout_sec : 0));
  auto pause = std::chrono::milliseconds(1);
  int status = 0;
  while (true) {
    // Comes before the deadline test, so a child that has just ended is not reported as timed out.
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return result;
    if (timeout_sec > 0 && clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child, which would otherwise remain a zombie.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result.timed_out = true;
      result.signal = SIGKILL;
      return result;
    }
    std::this_thread::sleep_for(pause);
    // Doubles from 1 ms up to 32 ms, where 32 < 20 fails and the pause stays.
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::string current_executable_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the length has to come from n.
  return std::string(buf, static_cast<std::size_t>(n));
}

// _Exit runs no destructors or atexit handlers and need not flush, so buffered output has to be
// written out first.
void exit_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace zuno::core
