// The `search` command: fingerprint one file and print the ranking.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zuno::search {

// Returns the exit status: 0 (results printed, possibly none), 1 when the query cannot be opened
// or fingerprinted (the error text on standard error).
// One output line: "01.  93.2%  /path" (rank of two digits at least, score in five places).
std::string format_cli_result_line(int rank, double score, std::string_view path);
// What a crop hit's line ends with: "  [局部 x=120 y=340 600×300]" (the box in the picture's
// own pixels).
std::string format_cli_crop_box(const core::Json& box);

int run_cli_search(const std::string& image_path, int limit, const std::string& db_path);

}  // namespace zuno::search
