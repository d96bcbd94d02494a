// The login gate, the authentication status, logout and the accounts' start-up.
#include <optional>

#include "accounts/account_settings.hpp"
#include "accounts/accounts_api.hpp"
#include "accounts/cloud.hpp"
#include "accounts/request_util.hpp"
#include "accounts/sessions.hpp"
#include "accounts/users.hpp"

namespace zuno::accounts {
namespace {

// Decides who is calling and what they may do. The session token is resolved to a user either by
// the account center or by the local session table, and the access checks and the status answer
// build on that one lookup. Checks return nothing when the request may go on, or the finished
// refusal that the handler must send back. Start-up prepares the initial administrator password
// and loads the saved sessions.
std::string string_member(const core::Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The caller's user and, in cloud mode, whether the center says the initial administrator
// password is still in use.
struct Caller {
  std::optional<core::Json> user;
  bool center_must_change = false;
};

Caller caller(const HttpRequest& request) {
  const std::string token = session_token(request);
  if (cloud_mode()) {
    core::Json info = cloud_auth_info(token);
    auto auth = info.find("authenticated");
    // Every failed test returns an empty Caller, so an outage without a usable cached answer looks
    // the same as being signed out.
    if (auth == info.end() || !core::json_truthy(*auth)) return {};
    auto user = info.find("user");
    if (user == info.end() || !user->is_object()) return {};
    auto must = info.find("must_change_password");
    return {*user, must != info.end() && core::json_truthy(*must)};
  }
  SessionUser found = lookup_session(token);
  if (found.state != SessionLookup::live) return {};
  return {std::move(found.user), false};
}

// Only administrators have an initial password; their record (or, in cloud mode, the center)
// tells whether it is still in use.
bool must_change_password(const Caller& who) {
  // Needs a caller with a user, as it is dereferenced below. A yes from the center settles it;
  // otherwise the local record decides, and having no record counts as no.
  if (who.center_must_change) return true;
  // Keep this snapshot in a variable while the record is in use, because the record pointer refers
  // into it.
  auto store = users_snapshot();
  const core::Json* record = find_user(*store, user_store_key(*who.user));
  return record && admin_password_is_default(*record);
}

}  // namespace

void init_accounts() {
  prepare_initial_admin_password();
  load_sessions();
}

std::string create_session(const core::Json& public_user) { return create_session_token(public_user); }

std::optional<core::Json> current_user(const HttpRequest& request) { return caller(request).user; }

bool is_admin_user(const HttpRequest& request) {
  auto user = current_user(request);
  return user && string_member(*user, "role") == "admin";
}

std::optional<HttpResponse> require_auth(const HttpRequest& request) {
  if (current_user(request)) return std::nullopt;
  return core::error_response(401, "请先登录");
}

std::optional<HttpResponse> require_admin(const HttpRequest& request) {
  return check_access(request, Access::admin);
}

std::optional<HttpResponse> check_access(const HttpRequest& request, Access need) {
  // Looked up once, so the user and the center's password flag come from the same answer.
  Caller who = caller(request);
  if (!who.user) return core::error_response(401, "请先登录");
  const bool admin = string_member(*who.user, "role") == "admin";
  // The role is tested before the password, so an ordinary user asking for an administrator action
  // hears about the missing right, not about a password.
  if (need == Access::admin && !admin) return core::error_response(403, "需要管理员权限");
  // An administrator still on the initial password must get through for password_change, or the
  // password could never be changed. Ordinary users have no such step and pass here.
  if (need == Access::password_change || !admin) return std::nullopt;
  if (must_change_password(who))
    return need == Access::admin
               ? core::error_response(403, "请先修改默认管理员密码，再进行管理操作",
                                      "must_change_password")
               : core::error_response(403, "请先修改默认管理员密码", "must_change_password");
  return std::nullopt;
}

HttpResponse handle_auth_status(const HttpRequest& request) {
  auto user = current_user(request);
  if (!user) {
    // Kicked sessions are looked up only in local mode and only once the token has no live
    // session. The extra flag lets the client tell being kicked from never having signed in.
    if (!cloud_mode() && take_kicked_session(session_token(request)))
      return core::json_response({{"authenticated", false}, {"kicked", true}});
    return core::json_response({{"authenticated", false}});
  }
  core::Json shown = *user;
  auto store = users_snapshot();
  const core::Json* record = find_user(*store, user_store_key(*user));
  // The stored record's nickname and avatar replace those in the session's user; without a record
  // the user is shown as found.
  if (record) {
    shown["nickname"] = string_member(*record, "nickname");
    shown["avatar"] = string_member(*record, "avatar");
  }
  core::Json answer{{"authenticated", true}, {"user", shown}};
  if (string_member(*user, "role") == "admin")
    answer["must_change_password"] = record != nullptr && admin_password_is_default(*record);
  return core::json_response(answer);
}

HttpResponse handle_logout(const HttpRequest& request) {
  drop_session(session_token(request));
  // Max-Age=0 makes the browser delete the cookie. Name and path must match those it was set with,
  // or the browser would keep the old one.
  return core::json_response({{"ok", true}}, 200,
                             {{"Set-Cookie", "zuno_session=; Path=/; Max-Age=0; SameSite=Strict"}});
}

}  // namespace zuno::accounts
