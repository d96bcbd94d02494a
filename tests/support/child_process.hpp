// A child process for tests that drive the `zuno` executable while it keeps running: its output
// goes to files, its environment is this process's with changes, and it is killed if the test
// leaves it running.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zuno::testing {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::string>> set_env;
    std::vector<std::string> unset_env;
    std::filesystem::path stdout_file;  // empty: /dev/null
    std::filesystem::path stderr_file;  // empty: /dev/null
  };

  // Starts argv[0] (a path) with the arguments; throws std::runtime_error when it cannot start.
  ChildProcess(const std::vector<std::string>& argv, const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the child has ended within `seconds` (-1 when a signal ended it);
  // nothing while it still runs.
  std::optional<int> wait_for(double seconds);
  void send_signal(int signal);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace zuno::testing
