// The `search` command: fingerprint one file and print the ranking.
#pragma once

#include <string>

namespace zuno::search {

// Returns the exit status: 0 (results printed, possibly none), 1 when the query cannot be opened
// or fingerprinted (the error text on standard error).
int run_cli_search(const std::string& image_path, int limit, const std::string& db_path);

}  // namespace zuno::search
