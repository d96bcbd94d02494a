// The GET and POST tables. Rows read like the service's route list: path, how it matches, the
// gate, the handler, and for POST rows what the body must be. Account paths that are forwarded to
// the account center in cloud mode are decided by accounts::is_cloud_proxy_path before any row is
// looked at; they are marked "proxied" below.
#include "service/routes.hpp"

#include "accounts/accounts_api.hpp"
#include "core/error.hpp"
#include "index/error_log.hpp"
#include "service/app_state.hpp"
#include "service/diagnostics.hpp"
#include "service/endpoints.hpp"
#include "service/media_endpoints.hpp"
#include "service/static_files.hpp"
#include "settings/app_paths.hpp"
#include "settings/runtime_log.hpp"
#include "settings/zuno_version.hpp"

namespace zuno::service {
namespace {

using core::HttpRequest;
using core::HttpResponse;

// The thrown error is of kind internal, so SimilarImageHandler::answer() logs it and answers 500.
// The check sits here and not in the dispatcher, so rows that do not use the state, such as the
// pages and static files, still answer while it is null.
AppState& need(AppState* state) {
  if (!state) throw core::Error(core::ErrorKind::internal, "App state is not initialized");
  return *state;
}

// Adapters from the endpoint signatures to the table's.
template <HttpResponse (*F)(const HttpRequest&)>
HttpResponse account(AppState*, const HttpRequest& request) {
  // F is a template argument, not a stored value: each use in the tables makes a separate plain
  // function that fits RouteHandler, which lets the tables stay constexpr arrays of function
  // pointers. The state is dropped, so these rows do not depend on it being there.
  return F(request);
}
// The same adapter for endpoints that work on the service's state. need() throws before F is
// entered, so an endpoint receives a reference and has no null case to handle.
template <HttpResponse (*F)(AppState&, const HttpRequest&)>
HttpResponse service(AppState* state, const HttpRequest& request) {
  return F(need(state), request);
}

// Serves the catch-all rows at the end of both tables. Under /api/ the row's login gate is asked
// first, so a client without a session gets that refusal and not this 404.
HttpResponse not_found(AppState*, const HttpRequest&) {
  return core::error_response(404, "Not found");
}

HttpResponse index_page(AppState*, const HttpRequest&) {
  return core::text_response(render_index(settings::WEB_DIR));
}
// The page itself is open to anybody; what protects the accounts and the activity list is the
// admin gate on their own /api/ rows.
HttpResponse admin_page(AppState*, const HttpRequest&) {
  return core::text_response(render_admin_console(settings::WEB_DIR));
}
// Cuts the eight characters of "/static/", so "/static/app.js" asks for "app.js". The row's prefix
// match guarantees that the path is at least that long; on a row with a shorter path substr would
// throw std::out_of_range.
HttpResponse static_file(AppState*, const HttpRequest& request) {
  return handle_static(std::string_view(request.path).substr(std::string_view("/static/").size()),
                       settings::WEB_DIR);
}
HttpResponse favicon(AppState*, const HttpRequest&) {
  return handle_static("icon.png", settings::WEB_DIR);
}
// Runs when index_status_quick had nothing to give. That includes a null state, which need() turns
// into the error answer here.
HttpResponse index_status(AppState* state, const HttpRequest&) {
  return core::json_response(need(state).get_status());
}
// Answered from memory when they can be (files read before and unchanged; a status whose
// counts need no database read).
std::optional<LoopAnswer> static_file_quick(AppState*, const HttpRequest& request) {
  // The name is cut exactly as in static_file, so both look for the same file. When nothing comes
  // back, handle_quick() gives nothing either and the request is answered through handle() and
  // static_file.
  return handle_static_cached(std::string_view(request.path).substr(std::string_view("/static/").size()),
                              settings::WEB_DIR);
}
std::optional<LoopAnswer> favicon_quick(AppState*, const HttpRequest&) {
  return handle_static_cached("icon.png", settings::WEB_DIR);
}
std::optional<LoopAnswer> index_status_quick(AppState* state, const HttpRequest&) {
  // Gives nothing instead of calling need(): the request then goes through handle(), where
  // index_status raises the error and it is logged and answered in the usual way.
  if (!state) return std::nullopt;
  auto status = state->get_status_if_known();
  if (!status) return std::nullopt;
  return LoopAnswer{core::json_response(*status), nullptr};
}
HttpResponse version(AppState*, const HttpRequest&) {
  return core::json_response(settings::version_payload());
}
HttpResponse index_errors(AppState*, const HttpRequest&) {
  return core::json_response(index::read_index_errors());
}
// The row asks only for a login, so the difference between an administrator and an ordinary user
// is made here. The whole payload is replaced by its redacted form before it is turned into an
// answer.
HttpResponse runtime_logs(AppState*, const HttpRequest& request) {
  core::Json payload = settings::read_runtime_logs();
  if (!accounts::is_admin_user(request)) payload = settings::redact_runtime_logs_for_user(payload);
  return core::json_response(payload);
}
// The report is built in full first, and for ordinary users only its "runtime_logs" member is then
// swapped for the redacted form. Its other members go to every signed-in user as they are, so a
// new member meant for administrators needs its own check here.
HttpResponse diagnostics(AppState* state, const HttpRequest& request) {
  core::Json report = diagnostics_report(&need(state));
  if (!accounts::is_admin_user(request))
    report["runtime_logs"] = settings::redact_runtime_logs_for_user(report["runtime_logs"]);
  return core::json_response(report);
}
// Differs from reindex_new only in the mode text, but the table gates them differently: a full run
// needs an administrator, a run over new files any signed-in user. Keep mode and row in step when
// changing either.
HttpResponse reindex_full(AppState* state, const HttpRequest& request) {
  return handle_reindex(need(state), request, "full");
}
HttpResponse reindex_new(AppState* state, const HttpRequest& request) {
  return handle_reindex(need(state), request, "new");
}

using M = Match;
using G = Gate;
using B = Body;
namespace acc = accounts;

// What a colleague's machine is told by the rows that act on the server's own machine.
constexpr std::string_view REMOTE_PICK_FOLDER =
    "只有服务器本机可以弹出文件夹选择窗口；同事电脑请直接复制粘贴服务器路径";
// These texts are the `refusal` of their rows and go out as the 403 of gate_refusal. On
// own_machine rows the login is checked first, so a client elsewhere without a session is asked to
// sign in and does not see them.
constexpr std::string_view REMOTE_OPEN_PATH =
    "只有服务器本机可以直接打开文件位置；同事电脑请复制路径后在自己的电脑上打开";
constexpr std::string_view REMOTE_OPEN_URL = "只有服务器本机可以用系统浏览器打开链接";
constexpr std::string_view REMOTE_FDA_SETTINGS = "只有服务器本机可以打开系统设置";
// Used by the own_machine_open row, where no login is asked: here the client's address alone
// decides whether this text is sent.
constexpr std::string_view REMOTE_CLIENT_PREFS = "仅本机可修改本机偏好";

// Gates: none | login | password_change | admin | own_machine (login + this machine) |
// own_machine_open (this machine, no login). "proxied" rows go to the account center in cloud
// mode, which applies the same table.
// clang-format off
constexpr Route GET_ROUTES[] = {
    {"/",                    M::exact,  G::none,  index_page},
    {"/admin",               M::exact,  G::none,  admin_page},
    {"/admin/",              M::exact,  G::none,  admin_page},
    {"/static/",             M::prefix, G::none,  static_file, B::json, {}, static_file_quick},
    {"/favicon.ico",         M::exact,  G::none,  favicon, B::json, {}, favicon_quick},
    {"/api/auth-status",     M::exact,  G::none,  account<acc::handle_auth_status>},       // proxied
    {"/api/index-status",    M::exact,  G::none,  index_status, B::json, {}, index_status_quick},
    {"/api/version",         M::exact,  G::none,  version},
    {"/api/login-qr",        M::exact,  G::none,  account<acc::handle_login_qr>},          // proxied
    {"/api/update-check",    M::exact,  G::none,  service<handle_update_check>},
    {"/api/client-prefs",    M::exact,  G::none,  account<acc::handle_client_prefs_get>},  // other machines: empty prefs
    {"/api/users",           M::exact,  G::admin, account<acc::handle_list_users>},        // proxied
    {"/api/tutorial",        M::exact,  G::login, account<acc::handle_tutorial_get>},      // proxied
    {"/api/feedback",        M::exact,  G::login, account<acc::handle_feedback_list>},     // proxied; own tickets unless admin
    {"/api/startup",         M::exact,  G::login, service<handle_startup_status>},
    {"/api/auto-index",      M::exact,  G::login, service<handle_auto_index_status>},
    {"/api/stats",           M::exact,  G::login, service<handle_stats>},
    {"/api/folders",         M::exact,  G::login, service<handle_folders>},
    {"/api/scope-children",  M::exact,  G::login, service<handle_scope_children>},
    {"/api/index-errors",    M::exact,  G::login, index_errors},
    {"/api/runtime-logs",    M::exact,  G::login, runtime_logs},                           // redacted unless admin
    {"/api/admin-activity",  M::exact,  G::admin, account<acc::handle_admin_activity>},
    {"/api/diagnostics",     M::exact,  G::login, diagnostics},                            // logs redacted unless admin
    {"/api/thumb",           M::exact,  G::login, service<handle_thumb>},
    {"/api/preview",         M::exact,  G::login, service<handle_preview>},
    {"/api/original",        M::exact,  G::login, service<handle_original>},
    {"/api/result-places",   M::exact,  G::login, service<handle_result_places>},
    {"/api/",                M::prefix, G::login, not_found},
    {"",                     M::prefix, G::none,  not_found},
};

// Order matters, as in the GET table: find_route stops at the first match, so a new row must stand
// above the "/api/" row or it is never reached. A row that names no body expects JSON. G::none is
// final for a POST, whereas gate_refusal raises it to a login for a GET under /api/ that is not in
// PUBLIC_GET_PATHS.
constexpr Route POST_ROUTES[] = {
    {"/api/login",                M::exact,  G::none,             account<acc::handle_login>},              // proxied
    {"/api/reset-password",       M::exact,  G::none,             account<acc::handle_reset_password>},     // proxied
    {"/api/logout",               M::exact,  G::none,             account<acc::handle_logout>},             // proxied
    {"/api/user-update",          M::exact,  G::admin,            account<acc::handle_user_update>},        // proxied
    {"/api/user-create",          M::exact,  G::admin,            account<acc::handle_user_create>},        // proxied
    {"/api/startup",              M::exact,  G::admin,            service<handle_set_startup>},
    {"/api/auto-index",           M::exact,  G::admin,            service<handle_set_auto_index>},
    {"/api/client-prefs",         M::exact,  G::own_machine_open, account<acc::handle_client_prefs_set>, B::json, REMOTE_CLIENT_PREFS},
    {"/api/change-password",      M::exact,  G::password_change,  account<acc::handle_change_password>},    // proxied
    {"/api/profile",              M::exact,  G::login,            account<acc::handle_profile_update>},     // proxied
    {"/api/account-delete",       M::exact,  G::login,            account<acc::handle_account_delete>},     // proxied
    {"/api/open-fda-settings",    M::exact,  G::own_machine,      account<acc::handle_open_fda_settings>, B::json, REMOTE_FDA_SETTINGS},
    {"/api/open-url",             M::exact,  G::own_machine,      account<acc::handle_open_url>, B::json, REMOTE_OPEN_URL},
    {"/api/tutorial",             M::exact,  G::admin,            account<acc::handle_tutorial_update>},    // proxied
    {"/api/feedback",             M::exact,  G::login,            account<acc::handle_feedback_submit>},    // proxied
    {"/api/feedback-reply",       M::exact,  G::admin,            account<acc::handle_feedback_reply>},     // proxied
    {"/api/search",               M::exact,  G::login,            service<handle_search>, B::multipart},
    {"/api/query-preview",        M::exact,  G::login,            service<handle_query_preview>, B::multipart},
    {"/api/set-root",             M::exact,  G::admin,            service<handle_set_root>},
    {"/api/set-roots",            M::exact,  G::admin,            service<handle_set_roots>},
    {"/api/set-cache-root",       M::exact,  G::admin,            service<handle_set_cache_root>},
    {"/api/cache-probe",          M::exact,  G::admin,            service<handle_cache_probe>},
    {"/api/refresh-counts",       M::exact,  G::login,            service<handle_refresh_counts>},
    {"/api/pick-folder",          M::exact,  G::own_machine,      service<handle_pick_folder>, B::json, REMOTE_PICK_FOLDER},
    {"/api/open-path",            M::exact,  G::own_machine,      service<handle_open_path>, B::json, REMOTE_OPEN_PATH},
    {"/api/ignore-index-error",   M::exact,  G::admin,            service<handle_ignore_index_error>},
    {"/api/unignore-index-error", M::exact,  G::admin,            service<handle_unignore_index_error>},
    {"/api/reindex",              M::exact,  G::admin,            reindex_full},
    {"/api/reindex-new",          M::exact,  G::login,            reindex_new},
    {"/api/stop-index",           M::exact,  G::admin,            service<handle_stop_index>},
    {"/api/",                     M::prefix, G::login,            not_found, B::none},
    {"",                          M::prefix, G::none,             not_found, B::none},
};
// clang-format on

}  // namespace

// The span looks at an array that lives as long as the program, so it and pointers to its rows may
// be kept.
std::span<const Route> get_routes() { return GET_ROUTES; }
std::span<const Route> post_routes() { return POST_ROUTES; }

// A linear scan in table order. "/api/thumbs" equals no exact row and is caught by the "/api/"
// prefix, which asks for a login and then answers 404; "/other" falls through to the "" row, since
// every path starts with empty text.
const Route* find_route(std::string_view method, std::string_view path) {
  std::span<const Route> table;
  // The comparison is case-sensitive, so "get" finds no table and gives null.
  if (method == "GET") table = GET_ROUTES;
  else if (method == "POST") table = POST_ROUTES;
  else return nullptr;
  // The loop must bind by reference: the address returned is that of the row in the table, and the
  // address of a copy would dangle.
  for (const auto& route : table)
    if (route.matches(path)) return &route;
  // Not reached while both tables end with the "" prefix row. The dispatcher still tests for null
  // and would answer 404.
  return nullptr;
}

}  // namespace zuno::service
