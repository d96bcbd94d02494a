// The `index` command: a full index run over one folder with printed progress.
#pragma once

#include <string>

namespace zuno::index {

// Runs a full index run over `root` on the database `db_path` ("" = default database), printing
// progress lines and the result message on standard output. Returns the exit status: 0 done,
// 1 when the run fails (its message on standard error).
int run_cli_index(const std::string& root, const std::string& db_path);

}  // namespace zuno::index
