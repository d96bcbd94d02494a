// The diagnostics report.
#include "service/diagnostics.hpp"

#include <unistd.h>

#include "core/clock.hpp"
#include "index/error_log.hpp"
#include "library/roots.hpp"
#include "service/app_state.hpp"
#include "settings/app_paths.hpp"
#include "settings/data_dir.hpp"
#include "settings/runtime_log.hpp"
#include "settings/update_check.hpp"
#include "settings/zuno_version.hpp"

namespace zuno::service {

// Gathers one JSON snapshot from the settings, index and library helpers. The members about the
// program and its data folders are filled in on every call, those about locations and index status
// only when a state is passed, so a null state gives a shorter report and not an error. The state
// is only read, one getter after another, so its members can come from slightly different moments.
core::Json diagnostics_report(const AppState* state) {
  core::Json report = core::Json::object();
  report["app"] = settings::version_payload();
  const std::string manifest_url = settings::configured_update_manifest_url();
  report["update"] = core::Json{{"configured", !manifest_url.empty()},
                                {"manifest_url", manifest_url},
                                {"platform", settings::current_update_platform_key()}};
  report["generated_at"] = core::local_time_text(core::unix_now());
  report["pid"] = static_cast<long long>(::getpid());
  report["frozen"] = settings::IS_FROZEN;
  report["app_dir"] = settings::app_dir().string();
  report["data_dir"] = settings::data_dir().string();
  report["runtime_log"] = settings::runtime_log_path().string();
  report["index_errors"] = index::read_index_errors(20);
  report["runtime_logs"] = settings::read_runtime_logs(80);
  if (state) {
    // One copy feeds the missing list, the payload and the availability flag, so all three
    // describe the same roots even if set_roots runs meanwhile.
    const auto roots = state->get_roots();
    core::Json missing = core::Json::array();
    for (const auto& path : library::missing_enabled_roots(roots)) missing.push_back(path);
    report["db_path"] = state->db_path();
    report["cache_root"] = state->location_state().get_cache_root();
    report["roots"] = library::roots_payload(roots);
    report["roots_available"] = library::roots_available(roots);
    report["missing_roots"] = std::move(missing);
    report["index_status"] = state->get_status();
  }
  return report;
}

}  // namespace zuno::service
