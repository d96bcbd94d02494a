// The `search` command: fingerprint one file and print the ranking.
#pragma once

#include <string>
#include <string_view>

namespace zuno::search {

// Returns the exit status: 0 (results printed, possibly none), 1 when the query cannot be opened
// or fingerprinted (the error text on standard error).
// One output line: "01.  93.2%  /path" (rank of two digits at least, score in five places).
std::string format_cli_result_line(int rank, double score, std::string_view path);

int run_cli_search(const std::string& image_path, int limit, const std::string& db_path);

}  // namespace zuno::search
