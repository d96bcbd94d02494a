// What the service layer needs of the accounts: start-up, the login gate, the account-center
// forwarding and the account endpoints. Every function is thread-safe; endpoints take the plain
// request value and answer a plain response, so they can be called without a socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/http_types.hpp"
#include "core/json.hpp"

namespace zuno::accounts {

using core::HttpRequest;
using core::HttpResponse;

// Server start-up: loads the stored sessions and prepares the administrator account.
void init_accounts();

// Creates a session for the public user object and answers its token (the two-session cap of
// ordinary accounts applies). Tests sign in through it.
std::string create_session(const core::Json& public_user);

// The gate. current_user: the public user object of the request's session, or nothing.
std::optional<core::Json> current_user(const HttpRequest& request);
bool is_admin_user(const HttpRequest& request);
// nullopt when the request may go on; otherwise the answer to send (401 "请先登录", …).
std::optional<HttpResponse> require_auth(const HttpRequest& request);
std::optional<HttpResponse> require_admin(const HttpRequest& request);

// What a route asks of its caller (the service's route table names one per row).
enum class Access {
  // A session; one that still has to replace the initial administrator password gets 403
  // "请先修改默认管理员密码" with code must_change_password.
  signed_in,
  // A session, also one that still has the initial administrator password (change-password).
  password_change,
  // require_admin.
  admin,
};
// nullopt when the request may go on; otherwise the refusal to send (401, 403).
std::optional<HttpResponse> check_access(const HttpRequest& request, Access need);

// Account-center mode: when cloud_mode() is on, a path of CLOUD_PROXY_PATHS is answered by
// proxy_to_cloud and nothing else.
bool cloud_mode();
bool is_cloud_proxy_path(std::string_view path);
HttpResponse proxy_to_cloud(const HttpRequest& request);

// GET endpoints.
HttpResponse handle_auth_status(const HttpRequest& request);
HttpResponse handle_login_qr(const HttpRequest& request);
HttpResponse handle_client_prefs_get(const HttpRequest& request);
HttpResponse handle_list_users(const HttpRequest& request);
HttpResponse handle_tutorial_get(const HttpRequest& request);
HttpResponse handle_feedback_list(const HttpRequest& request);
HttpResponse handle_admin_activity(const HttpRequest& request);  // checks require_admin itself

// POST endpoints.
HttpResponse handle_login(const HttpRequest& request);
HttpResponse handle_reset_password(const HttpRequest& request);
HttpResponse handle_logout(const HttpRequest& request);
HttpResponse handle_user_update(const HttpRequest& request);
HttpResponse handle_user_create(const HttpRequest& request);
HttpResponse handle_client_prefs_set(const HttpRequest& request);
HttpResponse handle_change_password(const HttpRequest& request);
HttpResponse handle_profile_update(const HttpRequest& request);
HttpResponse handle_account_delete(const HttpRequest& request);
HttpResponse handle_open_fda_settings(const HttpRequest& request);
HttpResponse handle_open_url(const HttpRequest& request);
HttpResponse handle_tutorial_update(const HttpRequest& request);
HttpResponse handle_feedback_submit(const HttpRequest& request);
HttpResponse handle_feedback_reply(const HttpRequest& request);

}  // namespace zuno::accounts
