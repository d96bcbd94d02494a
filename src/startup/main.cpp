// Process entry point.
#include "startup/cli.hpp"

int main(int argc, char** argv) { return zuno::startup::run_main(argc, argv); }
