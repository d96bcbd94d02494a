// Child processes beyond run_process: one whose output is kept (dialogs that print their answer)
// and one that is started and left to run (opening a folder in the file manager).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"

namespace zuno::core {

struct CapturedProcess {
  ProcessResult result;
  std::string out;  // standard output (at most 1 MiB kept)
  std::string err;  // standard error (at most 1 MiB kept)
};

// Runs argv (never through a shell) with standard input from /dev/null, keeping its output; the
// child is killed at the time limit. Never throws for a child that fails; throws
// core::Error(invalid_input) for an empty argv.
CapturedProcess run_process_capture(const std::vector<std::string>& argv, double timeout_sec);

// Starts argv (never through a shell) with all output discarded and returns at once; a
// background thread reaps the child and kills it at the time limit. Throws core::Error(io) with
// the system's reason when the program cannot be started.
void start_process_detached(const std::vector<std::string>& argv, double timeout_sec);

// The full path of an executable found on PATH (or the name itself when it holds a "/" and is
// executable); nothing when there is none.
std::optional<std::string> find_executable(std::string_view name);

}  // namespace zuno::core
