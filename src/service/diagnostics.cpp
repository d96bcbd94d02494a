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
#include "settings/config.hpp"
#include "settings/env.hpp"
#include <sys/utsname.h>
#include "core/text.hpp"
#include "settings/zuno_version.hpp"

namespace zuno::service {
namespace {

// Where the update check would look, and for which platform.
core::Json update_block() {
  std::string url = settings::env_text_now("ZUNO_UPDATE_MANIFEST_URL");
  if (url.empty()) {
    core::Json config = settings::read_config();
    if (auto it = config.find("updates"); it != config.end() && it->is_object()) {
      if (auto m = it->find("manifest_url"); m != it->end() && m->is_string())
        url = core::trim(m->get<std::string>());
    }
    if (url.empty())
      if (auto m = config.find("update_manifest_url"); m != config.end() && m->is_string())
        url = core::trim(m->get<std::string>());
  }
  if (url.empty()) url = core::trim(settings::APP_UPDATE_MANIFEST_URL);
  std::string machine;
  utsname info{};
  if (::uname(&info) == 0) machine = core::ascii_lower(info.machine);
  const std::string os(settings::platform_id());
  const bool arm = machine == "arm64" || machine == "aarch64";
  std::string platform;
  if (os == "darwin") platform = arm ? "macos_arm64" : "macos_x64";
  else if (os == "win32") platform = arm ? "windows_arm64" : "windows_x64";
  else platform = os + "_" + (machine.empty() ? std::string("unknown") : machine);
  return core::Json{{"configured", !url.empty()}, {"manifest_url", url}, {"platform", platform}};
}

}  // namespace

core::Json diagnostics_report(const AppState* state) {
  core::Json report = core::Json::object();
  report["app"] = settings::version_payload();
  report["update"] = update_block();
  report["generated_at"] = core::local_time_text(core::unix_now());
  report["pid"] = static_cast<long long>(::getpid());
  report["frozen"] = settings::IS_FROZEN;
  report["app_dir"] = settings::app_dir().string();
  report["data_dir"] = settings::data_dir().string();
  report["runtime_log"] = settings::runtime_log_path().string();
  report["index_errors"] = index::read_index_errors(20);
  report["runtime_logs"] = settings::read_runtime_logs(80);
  if (state) {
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
