// Placeholder until the command line lands.
#include "startup/cli.hpp"

namespace zuno::startup {
int run_main(int, char**) { return 2; }
}  // namespace zuno::startup
