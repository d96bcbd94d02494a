// posix_spawn with redirected output and an edited environment.
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

// The parent's environment, a null-terminated array of NAME=value strings that the constructor
// filters and extends for the child.
extern char** environ;

namespace zuno::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool drop = std::find(options.unset_env.begin(), options.unset_env.end(), name) !=
                options.unset_env.end();
    // An inherited entry that is about to be set again is dropped too, so the child does not see
    // the same name twice.
    for (const auto& [key, value] : options.set_env) drop = drop || key == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [key, value] : options.set_env) env.push_back(key + "=" + value);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  // These pointers refer into the strings of env, so env must not change from here until the
  // spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string out = options.stdout_file.empty() ? "/dev/null" : options.stdout_file.string();
  std::string err = options.stderr_file.empty() ? "/dev/null" : options.stderr_file.string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn does not search PATH, so argv[0] must be a path. It returns the error number
  // instead of setting errno.
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  // A set status means the child was already reaped and its pid may belong to another process, so
  // it must not be signalled.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
}

std::optional<int> ChildProcess::wait_for(double seconds) {
  // A child can be reaped once, so later calls answer from the stored status.
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int raw = 0;
    // WNOHANG makes this a poll. It comes before the deadline check, so wait_for(0) still looks
    // once.
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ChildProcess::send_signal(int signal) {
  // Does nothing once wait_for has seen the child end.
  if (!status_ && pid_ > 0) ::kill(pid_, signal);
}

}  // namespace zuno::testing
