// Child processes with an argument vector and a time limit, and the process exit.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zuno::core {

struct ProcessResult {
  bool started = false;    // false when the program could not be started
  bool timed_out = false;  // killed at the time limit
  int exit_code = -1;      // exit status, or -1 when killed by a signal or not started
  int signal = 0;          // the terminating signal, if any
};

// Runs argv[0] (searched on PATH when it has no "/") with the arguments, never through a shell.
// Standard input, output and error go to /dev/null. The child is killed (SIGKILL) when it runs
// longer than timeout_sec; a non-positive limit waits without limit. Never throws for a child
// that fails; throws core::Error(invalid_input) for an empty argv.
ProcessResult run_process(const std::vector<std::string>& argv, double timeout_sec);

// The absolute path of the running executable.
std::string current_executable_path();

// Flushes the standard streams and ends the process at once, without static destruction, so that
// detached threads never race it.
[[noreturn]] void exit_process(int code);

}  // namespace zuno::core
