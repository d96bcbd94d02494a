// The diagnostics report: version, data folders, the index error listing and the runtime-log tail,
// plus the service's locations and index status when a service state is given.
#pragma once

#include "core/json.hpp"

namespace zuno::service {

class AppState;

// {app, update, generated_at, pid, frozen, app_dir, data_dir, runtime_log, index_errors,
// runtime_logs} and, with a state, {db_path, cache_root, roots, roots_available, missing_roots,
// index_status}. Never throws for damaged log or error files.
core::Json diagnostics_report(const AppState* state);

}  // namespace zuno::service
