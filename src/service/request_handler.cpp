// Dispatch of one request: cross-site refusal, cloud forwarding, gate, body type, handler, error
// answers, safety headers.
#include "service/request_handler.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>

#include "accounts/accounts_api.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/memory.hpp"
#include "core/net.hpp"
#include "service/request_guards.hpp"
#include "service/routes.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::service {

namespace {

bool is_public_get(std::string_view path) {
  return std::find(PUBLIC_GET_PATHS.begin(), PUBLIC_GET_PATHS.end(), path) != PUBLIC_GET_PATHS.end();
}

// The row's gate, or nothing when the caller may go on.
std::optional<core::HttpResponse> gate_refusal(const Route& route,
                                               const core::HttpRequest& request) {
  Gate gate = route.gate;
  // Everything under /api/ asks for a login, unless it is one of the public GET paths or a POST
  // path the table opens.
  if (gate == Gate::none && request.method == "GET" && request.path.starts_with("/api/") &&
      !is_public_get(request.path))
    gate = Gate::login;
  switch (gate) {
    case Gate::none:
      return std::nullopt;
    case Gate::login:
      return accounts::check_access(request, accounts::Access::signed_in);
    case Gate::password_change:
      return accounts::check_access(request, accounts::Access::password_change);
    case Gate::admin:
      return accounts::check_access(request, accounts::Access::admin);
    case Gate::own_machine:
      if (auto denied = accounts::check_access(request, accounts::Access::signed_in)) return denied;
      [[fallthrough]];
    case Gate::own_machine_open:
      if (core::is_local_client(request.client_ip)) return std::nullopt;
      return core::error_response(
          403, route.refusal.empty() ? "只有服务器本机可以执行此操作" : route.refusal);
  }
  return std::nullopt;
}

}  // namespace

SimilarImageHandler::SimilarImageHandler(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

void SimilarImageHandler::log_message(const std::string& client_ip, const std::string& message) {
  static std::mutex lock;
  // The time's text is made once a second per thread: the conversion takes the C library's
  // time-zone lock.
  thread_local std::time_t made_for = -1;
  thread_local char when[32] = {};
  const std::time_t t = std::time(nullptr);
  if (t != made_for) {
    made_for = t;
    std::tm tm = core::local_tm(t);
    std::strftime(when, sizeof when, "%d/%b/%Y %H:%M:%S", &tm);
  }
  std::string line = client_ip + " - - [" + when + "] " + message + "\n";
  std::lock_guard guard(lock);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::optional<core::HttpResponse> SimilarImageHandler::refusal(
    const core::HttpRequest& request) const {
  if (auto refused = cross_site_refusal(request)) return refused;
  const Route* route = find_route(request.method, request.path);
  if (!route) return std::nullopt;
  // Forwarded paths: the center applies its own gate; the body type is checked here so that
  // nothing this service would refuse is forwarded.
  if (!(accounts::cloud_mode() && accounts::is_cloud_proxy_path(request.path)))
    if (auto denied = gate_refusal(*route, request)) return denied;
  return content_type_refusal(*route, request);
}

core::HttpResponse SimilarImageHandler::dispatch(const core::HttpRequest& request) const {
  if (auto refused = refusal(request)) return *refused;
  if (accounts::cloud_mode() && accounts::is_cloud_proxy_path(request.path))
    return accounts::proxy_to_cloud(request);
  const Route* route = find_route(request.method, request.path);
  if (!route) return core::error_response(404, "Not found");
  // Every POST but the picture uploads carries JSON: one nested past the limit is refused here,
  // also for handlers that never read it (answered 400 below); handlers judge the rest themselves.
  if (request.method == "POST" && route->body != Body::multipart &&
      !core::json_nesting_within(request.body))
    throw core::Error(core::ErrorKind::invalid_input, std::string(core::JSON_TOO_DEEP_MESSAGE));
  return route->handler(state_.get(), request);
}

core::HttpResponse SimilarImageHandler::handle(const core::HttpRequest& request) const {
  core::HttpResponse response = answer(request);
  add_security_headers(response);
  // Searches, pictures and sign-ins leave freed memory in the heaps of whichever threads served
  // them; it goes back to the system once the requests pause.
  core::release_free_memory_soon();
  return response;
}

std::optional<LoopAnswer> SimilarImageHandler::handle_quick(
    const core::HttpRequest& request) const {
  try {
    if (request.method != "GET") return std::nullopt;
    if (accounts::cloud_mode() && accounts::is_cloud_proxy_path(request.path)) return std::nullopt;
    const Route* route = find_route(request.method, request.path);
    if (!route || !route->quick || route->gate != Gate::none) return std::nullopt;
    if (refusal(request)) return std::nullopt;  // handle() gives the refusal
    auto answer = route->quick(state_.get(), request);
    if (answer) add_security_headers(answer->response);
    return answer;
  } catch (...) {
    return std::nullopt;  // handle() answers it, errors included
  }
}

core::HttpResponse SimilarImageHandler::answer(const core::HttpRequest& request) const {
  if (request.method != "GET" && request.method != "POST")
    return core::error_response(501, "Unsupported method (" + request.method + ")");
  try {
    return dispatch(request);
  } catch (const core::Error& error) {
    // Bad request data is the client's fault: answered with its message, nothing logged.
    if (error.kind() == core::ErrorKind::invalid_input) return core::error_response(400, error.what());
    return server_fault(request, error);
  } catch (const std::exception& error) {
    return server_fault(request, error);
  } catch (...) {
    return core::error_response(500, "Internal error");
  }
}

core::HttpResponse SimilarImageHandler::server_fault(const core::HttpRequest& request,
                                                     const std::exception& error) {
  const char* event = request.method == "GET" ? "http_get_error" : "http_post_error";
  std::string trace;
  if (auto* e = dynamic_cast<const core::Error*>(&error)) trace = e->stack_trace();
  std::cerr << trace << core::exception_type_name(error) << ": " << error.what() << std::endl;
  settings::write_exception_log(event, error,
                                core::Json{{"path", request.path}, {"client", request.client_ip}});
  return core::error_response(500, error.what());
}

}  // namespace zuno::service
