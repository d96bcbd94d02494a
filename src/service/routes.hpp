// The route tables: every GET and POST path the service answers, in matching order, with the
// login gate of each row. The dispatcher (request_handler) follows them.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "core/http_types.hpp"
#include "service/http_server.hpp"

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

// Who may call a row. Every gate but `none` and `own_machine_open` needs a signed-in session;
// a session that still has to replace the initial administrator password passes only
// `password_change` (the others answer 403 with code must_change_password).
enum class Gate {
  none,              // anybody (a handler may still narrow what it answers)
  login,             // require_auth: 401 "请先登录" without a valid session
  password_change,   // login, also while the initial administrator password is unchanged
  admin,             // require_admin: 403 "需要管理员权限" for ordinary users
  own_machine,       // login, and the client is the server's own machine (is_local_client)
  own_machine_open,  // no login, but the client is the server's own machine
};

// What a POST row reads from its body; anything else declared is refused with 415.
enum class Body {
  none,       // read nothing (the rows for unknown paths)
  json,       // Content-Type application/json (a request without a body may omit it)
  multipart,  // Content-Type multipart/form-data
};

// `state` is null only while the service is being created; handlers that need it fail with
// "App state is not initialized".
using RouteHandler = core::HttpResponse (*)(AppState* state, const core::HttpRequest& request);
// The same answer as the row's handler when it can be given at once, without waiting on disk,
// network or a lock that long work holds; nothing when the handler has to run.
using QuickHandler = std::optional<LoopAnswer> (*)(AppState* state,
                                                   const core::HttpRequest& request);

struct Route {
  std::string_view path;
  Match match;
  Gate gate;
  RouteHandler handler;
  Body body = Body::json;
  // The 403 text of an own_machine row for a client on another machine.
  std::string_view refusal = {};
  // Only on rows open to anybody (the gate is never skipped).
  QuickHandler quick = nullptr;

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
