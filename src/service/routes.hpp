// The route tables: every GET and POST path the service answers, in matching order, with the
// login gate of each row. The dispatcher (request_handler) follows them.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "core/http_types.hpp"

namespace zuno::service {

class AppState;

// GET requests for these need no login.
inline constexpr std::array<std::string_view, 6> PUBLIC_GET_PATHS = {
    "/api/version",  "/api/login-qr",    "/api/auth-status",
    "/api/client-prefs", "/api/index-status", "/api/update-check"};

enum class Match {
  exact,   // the path equals the row's path
  prefix,  // the path starts with it ("/static/", "/api/", "" for every path)
};

enum class Gate {
  none,   // anybody (handlers that need more test it themselves)
  login,  // require_auth: 401 "请先登录" without a valid session
  admin,  // require_auth, then require_admin
};

// `state` is null only while the service is being created; handlers that need it fail with
// "App state is not initialized".
using RouteHandler = core::HttpResponse (*)(AppState* state, const core::HttpRequest& request);

struct Route {
  std::string_view path;
  Match match;
  Gate gate;
  RouteHandler handler;

  bool matches(std::string_view request_path) const {
    return match == Match::exact ? request_path == path : request_path.starts_with(path);
  }
};

// The tables, first match wins; each ends with the rows for unknown /api/ paths (login, then
// 404) and for every other path (404).
std::span<const Route> get_routes();
std::span<const Route> post_routes();

// The row that answers a request of that method and path (GET or POST); never null for those.
const Route* find_route(std::string_view method, std::string_view path);

}  // namespace zuno::service
