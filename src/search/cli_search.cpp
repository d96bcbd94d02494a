// Placeholder until search lands.
#include "search/cli_search.hpp"

#include <iostream>

namespace zuno::search {
int run_cli_search(const std::string&, int, const std::string&) {
  std::cerr << "search: not available in this build\n";
  return 1;
}
}  // namespace zuno::search
