// Placeholder until index runs land.
#include "index/cli_index.hpp"

#include <iostream>

namespace zuno::index {
int run_cli_index(const std::string&, const std::string&) {
  std::cerr << "index: not available in this build\n";
  return 1;
}
}  // namespace zuno::index
