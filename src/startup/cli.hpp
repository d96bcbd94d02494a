// The command line: worker check, settings, argument parsing and the four commands.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zuno::startup {

inline constexpr int USAGE_EXIT = 2;
// The greatest output width of a render child when the caller names none (or no number).
inline constexpr int DEFAULT_AI_WORKER_WIDTH = 800;
// The library folder when --root names none: no folder at all.
inline constexpr const char* DEFAULT_ROOT = "";

struct AiWorkerRequest {
  std::string input;
  std::string output;
  int max_width = DEFAULT_AI_WORKER_WIDTH;
};

// The render-child request when `args` (without the program name) start with the worker flag and
// at least two more arguments; a fourth made only of decimal digits is the width.
std::optional<AiWorkerRequest> ai_worker_request(const std::vector<std::string>& args);

// The arguments to parse: a packaged start without any gets the desktop application on all
// interfaces, port 8770.
std::vector<std::string> default_arguments(std::vector<std::string> args, bool frozen);

struct CommandLine {
  std::string command;  // "index", "serve", "app" or "search"
  std::string root = DEFAULT_ROOT;
  std::string db;  // DATA_DIR/image_index.sqlite3 unless --db names another
  std::string host;
  int port = 0;
  std::string image;
  int limit = 10;
};

struct ParseOutcome {
  std::optional<CommandLine> command;  // empty when help was shown or the line was wrong
  int exit_status = 0;                 // 0 after help, USAGE_EXIT after a usage message
};

// Parses the arguments (without the program name). Help goes to `out`, usage messages to `err`.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err);

// Runs the whole start-up order and the chosen command, then ends the process with its status.
int run_main(int argc, char** argv);

}  // namespace zuno::startup
