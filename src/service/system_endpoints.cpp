// The update check and launch at login, as the settings page reaches them.
#include <mutex>

#include "accounts/accounts_api.hpp"
#include "core/error.hpp"
#include "service/app_state.hpp"
#include "service/endpoints.hpp"
#include "service/http_body.hpp"
#include "settings/launch_at_login.hpp"
#include "settings/runtime_log.hpp"
#include "settings/update_check.hpp"

namespace zuno::service {
namespace {

// Answers the update check and reads or changes launch at login. The listening host is stored here
// under bind_lock; both startup handlers check authorization first, then pair that host with the
// request's own server port and pass both to the settings code, whose result becomes the JSON
// answer.
std::mutex bind_lock;
std::string bound_host;

}  // namespace

void set_startup_bind_host(const std::string& host) {
  std::lock_guard lock(bind_lock);
  bound_host = host;
}

std::pair<std::string, int> startup_host_port(const HttpRequest& request) {
  std::string host;
  {
    std::lock_guard lock(bind_lock);
    host = bound_host;
  }
  if (host.empty() || host == "::") host = "0.0.0.0";
  return {host, request.server_port};
}

HttpResponse handle_update_check(AppState&, const HttpRequest&) {
  return core::json_response(settings::update_check_payload());
}

HttpResponse handle_startup_status(AppState&, const HttpRequest& request) {
  if (auto refused = accounts::require_auth(request)) return *refused;
  const auto [host, port] = startup_host_port(request);
  return core::json_response(settings::read_startup_status(host, port));
}

HttpResponse handle_set_startup(AppState&, const HttpRequest& request) {
  if (auto refused = accounts::require_auth(request)) return *refused;
  // A body that is not JSON is answered by the generic 500.
  const core::Json body = read_json_body(request);
  // A missing "enabled" is read as null, so json_truthy decides that case too.
  const bool enabled = core::json_truthy(body.value("enabled", core::Json(nullptr)));
  const auto [host, port] = startup_host_port(request);
  core::Json status;
  try {
    status = settings::set_startup_enabled(enabled, host, port);
  } catch (const core::Error& e) {
    // Only core::Error becomes a 400 with its message; other exceptions leave the handler.
    return core::error_response(400, e.what());
  }
  // Reached only after the change succeeded, so a refused one leaves no "startup_updated" entry.
  settings::write_runtime_log("info", "startup_updated", "开机启动设置已更新",
                              {{"enabled", status.value("enabled", false)},
                               {"launch_agent", status.value("path", core::Json(nullptr))},
                               {"client", request.client_ip}});
  return core::json_response(status);
}

}  // namespace zuno::service
