// Process entry point.
#include "core/memory.hpp"
#include "startup/cli.hpp"

int main(int argc, char** argv) {
  // Comes first, so the tuning precedes whatever run_main allocates.
  zuno::core::tune_allocator();
  return zuno::startup::run_main(argc, argv);
}
