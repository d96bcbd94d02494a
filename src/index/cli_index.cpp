// The `index` command: one full run over the folder given on the command line.
#include "index/cli_index.hpp"

#include <iostream>
#include <mutex>

#include "core/index_progress.hpp"
#include "index/index_run.hpp"

namespace zuno::index {

int run_cli_index(const std::string& root, const std::string& db_path) {
  // Scan payloads arrive from several scan threads at once; lines must not interleave.
  std::mutex out_mutex;
  auto report = [&](const core::Json& record) {
    // The run's result comes through here last as well; it is printed once, below.
    if (record.is_object() && record.value("running", true) == false) return;
    if (!core::should_print_progress(record)) return;
    std::lock_guard lock(out_mutex);
    core::print_index_progress(record, std::cout);
  };
  try {
    core::Json result = index_library(root, db_path, report);
    std::lock_guard lock(out_mutex);
    std::cout << result.value("message", std::string()) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

}  // namespace zuno::index
