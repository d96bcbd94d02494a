// POST /api/login: asking for an SMS code, SMS-code login, password login, registration and the
// administrator login.
#include <functional>
#include <iostream>
#include <optional>

#include "accounts/account_settings.hpp"
#include "accounts/accounts_api.hpp"
#include "accounts/login_activity.hpp"
#include "accounts/login_throttle.hpp"
#include "accounts/request_util.hpp"
#include "accounts/sessions.hpp"
#include "accounts/sms_codes.hpp"
#include "accounts/users.hpp"
#include "core/text.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::accounts {
namespace {

struct LoginInput {
  std::string method;
  std::string phone;
  std::string password;
  std::string code;
  bool remember = false;
  std::string client;
  long long now = 0;
};

HttpResponse refuse(int status, const std::string& message) {
  return core::error_response(status, message);
}

// Failures are written once per address and minute, the rest counted into one summary: a flood
// of guesses must not rotate the real records out of the log.
void log_login_failed(const LoginInput& in, const char* message) {
  settings::write_runtime_log_coalesced(
      "warning", "login_failed", message, in.client,
      {{"method", in.method}, {"phone", in.phone}, {"client", in.client}});
}

// The account a throttle counts: the phone, or "admin" for an administrator login without one.
std::string throttle_account(const LoginInput& in) {
  return in.method == "admin" && in.phone.empty() ? std::string("admin") : in.phone;
}

// The limits of this attempt; a refusal is logged like a failure (coalesced), so a lockout shows.
std::optional<HttpResponse> throttled(const LoginInput& in) {
  auto locked = check_login_attempt(in.client, throttle_account(in));
  if (locked) {
    auto answer = core::json_parse(locked->body);
    settings::write_runtime_log_coalesced(
        "warning", "login_locked", "登录尝试被限制", in.client,
        {{"method", in.method},
         {"phone", in.phone},
         {"error", answer ? core::json_member_text(*answer, "error") : std::string()},
         {"client", in.client}});
  }
  return locked;
}

void count_failure(const LoginInput& in, bool count_account = true) {
  record_login_attempt_failure(in.client, throttle_account(in), count_account);
}

core::Json new_user_record(const std::string& phone, const char* role, long long now,
                           std::initializer_list<const char*> methods) {
  core::Json record = core::Json::object();
  record["phone"] = phone;
  record["role"] = role;
  record["created_at"] = now;
  record["login_methods"] = core::Json::array();
  for (const char* m : methods) record["login_methods"].push_back(m);
  return record;
}

core::Json new_admin_record(const std::string& phone, long long now,
                            std::initializer_list<const char*> methods) {
  core::Json record = new_user_record(phone, "admin", now, methods);
  record["password_hash"] = password_hash(account_settings()->admin_password);
  return record;
}

bool has_password(const core::Json* record) {
  if (!record) return false;
  auto it = record->find("password_hash");
  return it != record->end() && it->is_string() && !it->get<std::string>().empty();
}

// The record change of the chosen way in, applied to the store as read under the write lock; it
// answers false when there is no record to sign in with.
using RecordChange = std::function<bool(core::Json& users, long long now)>;

// The common success steps: disabled check, counters cleared, last login written, session,
// log, activity, and the answer with the cookie.
HttpResponse finish_login(const HttpRequest& request, const LoginInput& in,
                          const RecordChange& change) {
  core::Json record;
  bool disabled = false;
  // Whether the way in changed the record itself (a new account, a password): that must be
  // stored, while the login time alone is worth a try only.
  bool record_changed = false;
  try {
    modify_users([&](core::Json& store) {
      core::Json& users = store["users"];
      const core::Json before = users.contains(in.phone) ? users[in.phone] : core::Json();
      if (!change(users, in.now)) return false;
      core::Json* found = find_user(store, in.phone);
      if (!found) return false;
      record_changed = *found != before;
      auto d = found->find("disabled");
      if (d != found->end() && core::json_truthy(*d)) {
        disabled = true;
        return false;
      }
      (*found)["last_login_at"] = in.now;
      record = *found;
      return true;
    });
  } catch (const std::exception& error) {
    if (record_changed || record.is_null()) throw;
    // A full disk must not keep anybody out: the session lives in memory, and this login's time
    // is simply not kept. The log is likely on the same disk, so the console hears of it too.
    std::cerr << "登录时间保存失败：" << error.what() << std::endl;
    settings::write_runtime_log(
        "warning", "last_login_save_failed", "登录时间保存失败",
        {{"phone", in.phone}, {"error", error.what()}, {"client", in.client}});
  }
  if (disabled) return refuse(403, "该账号已被禁用，请加客服微信");
  if (record.is_null()) return refuse(401, "该手机号还未注册，请点「注册账号」");
  clear_login_attempt_failures(in.client, throttle_account(in));
  const std::string token = create_session_token(record);
  core::Json user = public_user(record);
  const std::string role = user["role"].get<std::string>();
  settings::write_runtime_log("info", "login_success", "登录成功",
                              {{"method", in.method},
                               {"phone", user["phone"]},
                               {"role", role},
                               {"provider", user["provider"]},
                               {"client", in.client}});
  if (role != "admin") {
    try {
      record_login_activity(user["phone"].get<std::string>(), in.client, in.now,
                            request.header("X-Zuno-Device").value_or(""));
    } catch (const std::exception&) {
    }
  }
  core::Json answer{{"ok", true}, {"user", user}};
  if (role == "admin") answer["must_change_password"] = admin_password_is_default(record);
  const long long ttl = account_settings()->session_ttl_seconds;
  std::string cookie = "zuno_session=" + token + "; Path=/; ";
  if (in.remember) cookie += "Max-Age=" + std::to_string(ttl) + "; ";
  cookie += "HttpOnly; SameSite=Strict";
  return core::json_response(answer, 200, {{"Set-Cookie", cookie}});
}

// Inserts `record` under the phone unless a record is already there.
RecordChange insert_if_missing(const std::string& phone, core::Json record) {
  return [phone, record](core::Json& users, long long) {
    if (!users.contains(phone) || !users[phone].is_object()) users[phone] = record;
    return true;
  };
}

bool keep_record(core::Json&, long long) { return true; }

HttpResponse send_code(const LoginInput& in) {
  if (!is_valid_phone(in.phone)) return refuse(400, "请输入 11 位手机号");
  SmsSendResult sent = send_sms_code(in.phone, in.client);
  if (!sent.message.empty()) {
    settings::write_runtime_log_coalesced(
        "warning", "sms_send_failed", "短信验证码发送失败", in.client,
        {{"phone", in.phone}, {"error", sent.message}, {"client", in.client}});
    return refuse(sent.status, sent.message);
  }
  settings::write_runtime_log("info", "sms_sent", "短信验证码已发送",
                              {{"phone", in.phone}, {"client", in.client}});
  return core::json_response({{"ok", true}});
}

HttpResponse phone_code_login(const HttpRequest& request, const LoginInput& in) {
  if (!is_valid_phone(in.phone)) return refuse(400, "请输入 11 位手机号");
  if (auto locked = throttled(in)) return *locked;
  std::string failure = verify_sms_code(in.phone, in.code);
  if (!failure.empty()) {
    count_failure(in);
    log_login_failed(in, "验证码登录失败");
    return refuse(401, failure);
  }
  return finish_login(
      request, in,
      insert_if_missing(in.phone, new_user_record(in.phone, "user", in.now, {"phone_code"})));
}

HttpResponse password_login(const HttpRequest& request, const LoginInput& in,
                            const core::Json& store) {
  if (!is_valid_phone(in.phone)) return refuse(400, "请输入 11 位手机号");
  if (core::utf8_length(in.password) < 6) return refuse(400, "密码至少 6 位");
  if (auto locked = throttled(in)) return *locked;
  const core::Json* record = find_user(store, in.phone);
  if (!record && is_admin_phone(in.phone) && is_initial_admin_password(in.password))
    return finish_login(
        request, in, insert_if_missing(in.phone, new_admin_record(in.phone, in.now, {"password"})));
  // Until the administrator's first sign-in the number has no record yet; it is no unregistered
  // number, so a wrong password is answered as one.
  if (!record && is_admin_phone(in.phone)) {
    count_failure(in);
    log_login_failed(in, "密码登录失败");
    return refuse(401, "手机号或密码不正确");
  }
  // Not a guess at a password, but a spray learns from it which phones exist: the address counts.
  if (!record) {
    record_address_failure(in.client);
    return refuse(401, "该手机号还未注册，请点「注册账号」");
  }
  if (!has_password(record)) {
    record_address_failure(in.client);
    return refuse(401, "该账号还没设过密码，请用验证码登录，或点「忘记密码」设置密码");
  }
  if (!verify_password(in.password, (*record)["password_hash"].get<std::string>())) {
    count_failure(in);
    log_login_failed(in, "密码登录失败");
    return refuse(401, "手机号或密码不正确");
  }
  return finish_login(request, in, keep_record);
}

HttpResponse register_login(const HttpRequest& request, const LoginInput& in,
                            const core::Json& store) {
  if (!is_valid_phone(in.phone)) return refuse(400, "请输入 11 位手机号");
  const std::size_t length = core::utf8_length(in.password);
  if (length < 6 || length > 30) return refuse(400, "密码需要 6-30 位");
  if (auto locked = throttled(in)) return *locked;
  if (has_password(find_user(store, in.phone)))
    return refuse(409, "该手机号已注册，请直接登录或用「忘记密码」找回");
  std::string failure = verify_sms_code(in.phone, in.code);
  if (!failure.empty()) {
    count_failure(in);
    settings::write_runtime_log_coalesced(
        "warning", "register_failed", "注册验证码校验失败", in.client,
        {{"phone", in.phone}, {"error", failure}, {"client", in.client}});
    return refuse(401, failure);
  }
  settings::write_runtime_log("info", "register_success", "新账号注册成功",
                              {{"phone", in.phone}, {"client", in.client}});
  const std::string hash = password_hash(in.password);
  const std::string phone = in.phone;
  return finish_login(request, in, [phone, hash](core::Json& users, long long now) {
    if (!users.contains(phone) || !users[phone].is_object())
      users[phone] = new_user_record(phone, "user", now, {});
    core::Json& record = users[phone];
    record["password_hash"] = hash;
    add_login_method(record, "password");
    return true;
  });
}

HttpResponse admin_login(const HttpRequest& request, const LoginInput& in, const core::Json& store) {
  if (auto locked = throttled(in)) return *locked;
  if (!is_admin_phone(in.phone)) {
    // A made-up phone is no account to lock; the pair and the address count it.
    count_failure(in, find_user(store, in.phone) != nullptr);
    log_login_failed(in, "管理员手机号不正确");
    return refuse(401, "管理员手机号不正确");
  }
  const core::Json* record = find_user(store, in.phone);
  if (!record) {
    if (!is_initial_admin_password(in.password)) {
      count_failure(in);
      log_login_failed(in, "管理员密码不正确");
      return refuse(401, "管理员密码不正确");
    }
    return finish_login(
        request, in,
        insert_if_missing(in.phone, new_admin_record(in.phone, in.now, {"admin", "password"})));
  }
  if (record_role(*record) != "admin") {
    count_failure(in);
    log_login_failed(in, "非管理员账号尝试管理员登录被拒");
    return refuse(401, "管理员密码不正确");
  }
  auto stored = record->find("password_hash");
  if (stored == record->end() || !stored->is_string() ||
      !verify_password(in.password, stored->get<std::string>())) {
    count_failure(in);
    log_login_failed(in, "管理员密码不正确");
    return refuse(401, "管理员密码不正确");
  }
  return finish_login(request, in, keep_record);
}

}  // namespace

HttpResponse handle_login(const HttpRequest& request) {
  core::Json body = read_json_object(request);
  LoginInput in;
  in.method = core::trim(core::json_body_text(body, "method"));
  in.phone = normalize_phone_value(body.contains("phone") ? body["phone"] : core::Json());
  in.password = core::json_body_text(body, "password");
  in.code = core::trim(core::json_body_text(body, "code"));
  in.remember = body.contains("remember") && core::json_truthy(body["remember"]);
  in.client = request.client_ip;
  in.now = static_cast<long long>(accounts_now());
  if (in.method == "send_code") return send_code(in);
  auto store = users_snapshot();
  if (in.method == "phone_code") return phone_code_login(request, in);
  if (in.method == "password") return password_login(request, in, *store);
  if (in.method == "register") return register_login(request, in, *store);
  if (in.method == "admin") return admin_login(request, in, *store);
  return refuse(400, "未知登录方式");
}

}  // namespace zuno::accounts
