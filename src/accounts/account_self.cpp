// The endpoints with which users look after their own account: profile, password change, reset
// by SMS code, deleting the account.
#include "accounts/account_settings.hpp"
#include "accounts/accounts_api.hpp"
#include "accounts/request_util.hpp"
#include "accounts/sessions.hpp"
#include "accounts/sms_codes.hpp"
#include "accounts/users.hpp"
#include "core/text.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::accounts {
namespace {

// Lets signed-in users change their profile, replace their password or delete their account, and
// lets anyone with a valid SMS code set a new password. The stored record is changed inside a
// modify_users callback, which looks it up afresh, returns true after an edit and false when
// nothing is to change. The callback reports through captured variables, and the handler turns
// those into a response once modify_users has returned. Dropping sessions, updating the session's
// profile and logging come after a successful edit.
constexpr std::size_t NICKNAME_MAX_CHARS = 20;
constexpr std::size_t AVATAR_MAX_CHARS = 200000;

HttpResponse not_signed_in() { return core::error_response(401, "请先登录"); }

std::string string_member(const core::Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Measured with utf8_length rather than size(), both ends included: six Chinese characters count
// as 6 and pass, though they take 18 bytes.
bool new_password_length_ok(const std::string& password) {
  std::size_t n = core::utf8_length(password);
  return n >= 6 && n <= 30;
}

}  // namespace

HttpResponse handle_profile_update(const HttpRequest& request) {
  auto user = current_user(request);
  if (!user) return not_signed_in();
  core::Json body = read_json_object(request);
  const std::string key = user_store_key(*user);
  std::optional<HttpResponse> refusal;
  std::string nickname;
  std::string avatar;
  bool found = false;
  // The account may have been removed since current_user answered, so the record is looked up
  // again here; found stays false in that case and leads to the 404.
  modify_users([&](core::Json& store) {
    core::Json* record = find_user(store, key);
    if (!record) return false;
    found = true;
    // Edits go to a copy. A refused avatar returns after the new nickname was already set, and the
    // copy keeps that half-done change out of the store.
    core::Json changed = *record;
    // A member missing from the body keeps its stored value, while one sent as "" is stored as "".
    if (body.contains("nickname"))
      changed["nickname"] = core::utf8_prefix(core::trim(core::json_body_text(body, "nickname")), NICKNAME_MAX_CHARS);
    if (body.contains("avatar")) {
      std::string picture = core::json_body_text(body, "avatar");
      // An empty picture passes and clears the avatar; any other must start with "data:image/", so
      // a web address is refused.
      if (!picture.empty() && !picture.starts_with("data:image/")) {
        refusal = core::error_response(400, "头像格式不支持");
        return false;
      }
      if (core::utf8_length(picture) > AVATAR_MAX_CHARS) {
        refusal = core::error_response(400, "头像太大,请换一张或裁小一点");
        return false;
      }
      changed["avatar"] = picture;
    }
    *record = changed;
    // Read back from the merged record, so the session and the answer also carry the stored value
    // of a member the request left out.
    nickname = string_member(changed, "nickname");
    avatar = string_member(changed, "avatar");
    return true;
  });
  if (!found) return core::error_response(404, "账号不存在");
  if (refusal) return *refusal;
  if (!cloud_mode()) update_session_profile(session_token(request), nickname, avatar);
  settings::write_runtime_log("info", "profile_updated", "用户修改了资料",
                              {{"phone", string_member(*user, "phone")}, {"client", request.client_ip}});
  return core::json_response({{"ok", true}, {"nickname", nickname}, {"avatar", avatar}});
}

HttpResponse handle_change_password(const HttpRequest& request) {
  auto user = current_user(request);
  if (!user) return not_signed_in();
  core::Json body = read_json_object(request);
  const std::string old_password = core::json_body_text(body, "old_password");
  const std::string new_password = core::json_body_text(body, "new_password");
  if (!new_password_length_ok(new_password)) return core::error_response(400, "新密码需要 6-30 位");
  if (string_member(*user, "role") == "admin" && is_initial_admin_password(new_password))
    return core::error_response(400, "新密码不能是默认密码");
  const std::string key = user_store_key(*user);
  // Hashed before the store is opened for change; the work is spent even if the old password then
  // proves wrong.
  const std::string hash = password_hash(new_password);
  bool found = false;
  bool wrong_old = false;
  modify_users([&](core::Json& store) {
    core::Json* record = find_user(store, key);
    if (!record) return false;
    found = true;
    std::string stored = string_member(*record, "password_hash");
    // With no stored hash there is nothing to compare, so old_password is ignored and the account
    // gets its first password. With one, a mismatch leaves the record as it was.
    if (!stored.empty() && !verify_password(old_password, stored)) {
      wrong_old = true;
      return false;
    }
    (*record)["password_hash"] = hash;
    add_login_method(*record, "password");
    return true;
  });
  if (!found) return core::error_response(404, "账号不存在");
  if (wrong_old) return core::error_response(401, "当前密码不正确");
  // Whoever signed in with the old password is signed out; this session stays.
  drop_sessions_of_phone(string_member(*user, "phone"), session_token(request));
  forget_initial_admin_password_if_changed();
  settings::write_runtime_log("info", "password_changed", "用户修改了自己的密码",
                              {{"phone", string_member(*user, "phone")}, {"client", request.client_ip}});
  return core::json_response({{"ok", true}});
}

HttpResponse handle_reset_password(const HttpRequest& request) {
  core::Json body = read_json_object(request);
  const std::string phone = normalize_phone_value(body.contains("phone") ? body["phone"] : core::Json());
  const std::string code = core::trim(core::json_body_text(body, "code"));
  const std::string new_password = core::json_body_text(body, "new_password");
  if (!is_valid_phone(phone)) return core::error_response(400, "请输入 11 位手机号");
  if (!new_password_length_ok(new_password)) return core::error_response(400, "新密码需要 6-30 位");
  // Tested on a snapshot before the code is verified, so an unregistered phone gets this 404
  // whatever code it sends.
  if (!find_user(*users_snapshot(), phone))
    return core::error_response(404, "该手机号还未注册，请先在登录页注册账号");
  // An empty answer means the code was accepted; any other text is the message sent with the 401.
  std::string failure = verify_sms_code(phone, code);
  if (!failure.empty()) return core::error_response(401, failure);
  const std::string hash = password_hash(new_password);
  // The account can disappear between the snapshot test above and this edit, hence the second
  // lookup and the repeated 404.
  bool found = false;
  modify_users([&](core::Json& store) {
    core::Json* record = find_user(store, phone);
    if (!record) return false;
    found = true;
    (*record)["password_hash"] = hash;
    add_login_method(*record, "password");
    return true;
  });
  if (!found) return core::error_response(404, "该手机号还未注册，请先在登录页注册账号");
  // No token to keep is passed here, unlike in handle_change_password, so whoever resets the
  // password has to sign in with the new one.
  drop_sessions_of_phone(phone);
  forget_initial_admin_password_if_changed();
  settings::write_runtime_log("info", "password_reset", "用户通过短信验证码重置了密码",
                              {{"phone", phone}, {"client", request.client_ip}});
  return core::json_response({{"ok", true}});
}

HttpResponse handle_account_delete(const HttpRequest& request) {
  auto user = current_user(request);
  if (!user) return not_signed_in();
  const std::string key = user_store_key(*user);
  bool found = false;
  bool admin = false;
  std::string phone;
  modify_users([&](core::Json& store) {
    core::Json* record = find_user(store, key);
    if (!record) return false;
    found = true;
    // The role is taken from the stored record, not from the session's user object, so a promotion
    // made after sign-in also counts.
    if (record_role(*record) == "admin") {
      admin = true;
      return false;
    }
    // Must be copied out before the erase below, which destroys the object record points to. A
    // record without a phone falls back on its store key, so the session drop and the log still
    // have a value.
    phone = string_member(*record, "phone");
    if (phone.empty()) phone = key;
    store["users"].erase(key);
    return true;
  });
  if (!found) return core::error_response(404, "账号不存在");
  if (admin) return core::error_response(400, "管理员账号不能在这里注销");
  drop_sessions_of_phone(phone);
  settings::write_runtime_log("info", "account_deleted", "用户注销删号",
                              {{"phone", phone}, {"client", request.client_ip}});
  return core::json_response({{"ok", true}});
}

}  // namespace zuno::accounts
