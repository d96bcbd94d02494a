// The command line: worker check, settings, argument parsing and the four commands.
#pragma once

namespace zuno::startup {

// Runs the whole start-up order and the chosen command; returns (or exits with) its status.
int run_main(int argc, char** argv);

}  // namespace zuno::startup
