// Dispatch of one request: cloud forwarding, gate, handler, error answers.
#include "service/request_handler.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>

#include "accounts/accounts_api.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "service/routes.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::service {

namespace {

bool is_public_get(std::string_view path) {
  return std::find(PUBLIC_GET_PATHS.begin(), PUBLIC_GET_PATHS.end(), path) != PUBLIC_GET_PATHS.end();
}

}  // namespace

SimilarImageHandler::SimilarImageHandler(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

void SimilarImageHandler::log_message(const std::string& client_ip, const std::string& message) {
  static std::mutex lock;
  std::time_t t = std::time(nullptr);
  std::tm tm = core::local_tm(t);
  char when[32];
  std::strftime(when, sizeof when, "%d/%b/%Y %H:%M:%S", &tm);
  std::string line = client_ip + " - - [" + when + "] " + message + "\n";
  std::lock_guard guard(lock);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

core::HttpResponse SimilarImageHandler::dispatch(const core::HttpRequest& request) const {
  if (accounts::cloud_mode() && accounts::is_cloud_proxy_path(request.path))
    return accounts::proxy_to_cloud(request);
  const Route* route = find_route(request.method, request.path);
  if (!route) return core::error_response(404, "Not found");
  Gate gate = route->gate;
  // Everything under /api/ asks for a login, unless it is one of the public GET paths or a POST
  // path the table opens.
  if (gate == Gate::none && request.method == "GET" && request.path.starts_with("/api/") &&
      !is_public_get(request.path))
    gate = Gate::login;
  if (gate == Gate::login || gate == Gate::admin) {
    if (auto denied = accounts::require_auth(request)) return *denied;
  }
  if (gate == Gate::admin) {
    if (auto denied = accounts::require_admin(request)) return *denied;
  }
  return route->handler(state_.get(), request);
}

core::HttpResponse SimilarImageHandler::handle(const core::HttpRequest& request) const {
  if (request.method != "GET" && request.method != "POST")
    return core::error_response(501, "Unsupported method (" + request.method + ")");
  try {
    return dispatch(request);
  } catch (const std::exception& error) {
    const char* event = request.method == "GET" ? "http_get_error" : "http_post_error";
    std::string trace;
    if (auto* e = dynamic_cast<const core::Error*>(&error)) trace = e->stack_trace();
    std::cerr << trace << core::exception_type_name(error) << ": " << error.what() << std::endl;
    settings::write_exception_log(event, error,
                                  core::Json{{"path", request.path}, {"client", request.client_ip}});
    return core::error_response(500, error.what());
  } catch (...) {
    return core::error_response(500, "Internal error");
  }
}

}  // namespace zuno::service
