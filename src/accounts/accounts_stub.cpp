// Stand-in for the accounts until they are built: an in-memory session table so the service can
// be exercised, and "Not found" for every account endpoint.
#include <map>
#include <mutex>
#include <shared_mutex>

#include "accounts/accounts_api.hpp"
#include "core/crypto.hpp"

namespace zuno::accounts {
namespace {

// Answers the login gate from a map of tokens to user objects held in memory, and gives 404 for
// the account endpoints. create_session writes under an exclusive lock and current_user reads
// under a shared one; the other gate functions go through current_user and take no lock
// themselves. Sessions do not expire and nothing here removes one, so they last until the process
// ends.
std::shared_mutex sessions_lock;
std::map<std::string, core::Json> sessions;

HttpResponse not_found() { return core::error_response(404, "Not found"); }

}  // namespace

void init_accounts() {}

// Each call stores the user under a new random token and leaves earlier sessions of the same user
// in place.
std::string create_session(const core::Json& public_user) {
  std::string token = core::random_token(32);
  std::unique_lock lock(sessions_lock);
  sessions[token] = public_user;
  return token;
}

// Answers a copy, made while the shared lock is held, so the caller's object does not depend on
// the map afterwards.
std::optional<core::Json> current_user(const HttpRequest& request) {
  std::shared_lock lock(sessions_lock);
  auto it = sessions.find(request.session_token);
  if (request.session_token.empty() || it == sessions.end()) return std::nullopt;
  return it->second;
}

// A user object without a role reads as "" and is no administrator. It has to be a JSON object,
// since value() throws on other types.
bool is_admin_user(const HttpRequest& request) {
  auto user = current_user(request);
  return user && user->value("role", "") == "admin";
}

std::optional<HttpResponse> require_auth(const HttpRequest& request) {
  if (current_user(request)) return std::nullopt;
  return core::error_response(401, "请先登录");
}

// The order sets the status: no session gives 401, a session of an ordinary user 403. The session
// is looked up twice, each time under its own lock.
std::optional<HttpResponse> require_admin(const HttpRequest& request) {
  if (auto denied = require_auth(request)) return denied;
  if (is_admin_user(request)) return std::nullopt;
  return core::error_response(403, "需要管理员权限");
}

// Account-center mode is fixed to off here and no path counts as a proxy path; proxy_to_cloud
// called anyway answers 404.
bool cloud_mode() { return false; }
bool is_cloud_proxy_path(std::string_view) { return false; }
HttpResponse proxy_to_cloud(const HttpRequest&) { return not_found(); }

// From here on the request is ignored and no session is checked, so a signed-out caller also gets
// 404 rather than 401.
HttpResponse handle_auth_status(const HttpRequest&) { return not_found(); }
HttpResponse handle_login_qr(const HttpRequest&) { return not_found(); }
HttpResponse handle_client_prefs_get(const HttpRequest&) { return not_found(); }
HttpResponse handle_list_users(const HttpRequest&) { return not_found(); }
HttpResponse handle_tutorial_get(const HttpRequest&) { return not_found(); }
HttpResponse handle_feedback_list(const HttpRequest&) { return not_found(); }
HttpResponse handle_admin_activity(const HttpRequest&) { return not_found(); }
HttpResponse handle_login(const HttpRequest&) { return not_found(); }
HttpResponse handle_reset_password(const HttpRequest&) { return not_found(); }
HttpResponse handle_logout(const HttpRequest&) { return not_found(); }
HttpResponse handle_user_update(const HttpRequest&) { return not_found(); }
HttpResponse handle_user_create(const HttpRequest&) { return not_found(); }
HttpResponse handle_client_prefs_set(const HttpRequest&) { return not_found(); }
HttpResponse handle_change_password(const HttpRequest&) { return not_found(); }
HttpResponse handle_profile_update(const HttpRequest&) { return not_found(); }
HttpResponse handle_account_delete(const HttpRequest&) { return not_found(); }
HttpResponse handle_open_fda_settings(const HttpRequest&) { return not_found(); }
HttpResponse handle_open_url(const HttpRequest&) { return not_found(); }
HttpResponse handle_tutorial_update(const HttpRequest&) { return not_found(); }
HttpResponse handle_feedback_submit(const HttpRequest&) { return not_found(); }
HttpResponse handle_feedback_reply(const HttpRequest&) { return not_found(); }

}  // namespace zuno::accounts
