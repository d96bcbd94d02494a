// The administrator's endpoints: the user list with login activity, user updates, creating
// accounts, the activity timeline.
#include <algorithm>
#include <set>
#include <vector>

#include "accounts/account_settings.hpp"
#include "accounts/accounts_api.hpp"
#include "accounts/login_activity.hpp"
#include "accounts/request_util.hpp"
#include "accounts/sessions.hpp"
#include "accounts/users.hpp"
#include "core/text.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::accounts {
namespace {

// Lets an administrator list, change and create accounts and see a timeline of account events.
// Each handler passes require_admin before doing anything else. Lists are built from a snapshot of
// the user store joined with the login activity, while changes run inside a modify_users callback
// that reports refusals through captured variables. Sessions are dropped and log entries written
// only after the callback has succeeded, so a refused request leaves no trace in either.
constexpr std::size_t CUST_NAME_MAX_CHARS = 20;
constexpr std::size_t NOTE_MAX_CHARS = 500;
constexpr std::size_t ADMIN_ACTIVITY_LIMIT = 500;
constexpr int ADMIN_ACTIVITY_LOG_LINES = 200;

// A value that is not an object reads as "", so this can be used on log entries of unknown shape.
std::string string_member(const core::Json& object, const char* name) {
  if (!object.is_object()) return "";
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Fractions are cut off: 1700000000.9 gives 1700000000. A missing or non-numeric member gives 0,
// which callers treat as no known time.
long long whole_member(const core::Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return 0;
  return static_cast<long long>(it->get<double>());
}

bool is_disabled(const core::Json& record) {
  auto it = record.find("disabled");
  return it != record.end() && core::json_truthy(*it);
}

// Clearing a field removes its member instead of storing ""; string_member reads both the same
// way.
void set_or_erase(core::Json& record, const char* name, const std::string& value) {
  if (value.empty())
    record.erase(name);
  else
    record[name] = value;
}

}  // namespace

HttpResponse handle_list_users(const HttpRequest& request) {
  if (auto denied = require_admin(request)) return *denied;
  // The snapshot, the login activity and the time are each taken once, so the rows are all
  // measured against the same moment and the activity is not read again per user.
  auto store = users_snapshot();
  const core::Json activity = read_login_activity();
  const long long now = static_cast<long long>(accounts_now());
  // Keeps the sort key beside the finished row, so the comparison need not look into the JSON.
  struct Entry {
    long long last_login_at;
    core::Json value;
  };
  std::vector<Entry> entries;
  for (const auto& [key, record] : store->at("users").items()) {
    if (!record.is_object()) continue;
    const std::string phone = string_member(record, "phone");
    const std::string role = record_role(record);
    const bool admin = role == "admin";
    // Rows are filled member by member rather than copied from the record, which keeps
    // password_hash out of the answer. A new record member shows up here only when added by hand.
    core::Json e = core::Json::object();
    e["key"] = key;
    e["phone"] = phone;
    e["provider"] = string_member(record, "provider");
    e["role"] = role;
    e["disabled"] = is_disabled(record);
    e["created_at"] = whole_member(record, "created_at");
    e["last_login_at"] = whole_member(record, "last_login_at");
    auto methods = record.find("login_methods");
    e["login_methods"] = methods != record.end() && methods->is_array() ? *methods : core::Json::array();
    e["relation"] = string_member(record, "relation");
    e["cust_name"] = string_member(record, "cust_name");
    e["note"] = string_member(record, "note");
    // Administrators get zeros and an empty list without their activity being examined.
    e["ip_diversity_7d"] = admin ? 0 : login_ip_diversity(phone, now, &activity);
    e["device_diversity_7d"] = admin ? 0 : login_device_diversity(phone, now, &activity);
    e["login_ips"] = admin ? core::Json::array() : login_ip_detail(phone, now, &activity);
    // Braces evaluate from left to right, so the timestamp is read from e before e is moved from.
    // Keep this order if the struct changes.
    entries.push_back({e["last_login_at"].get<long long>(), std::move(e)});
  }
  // Latest login first. Users with no recorded login have 0 and come last, and equal times keep
  // the order of the store.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.last_login_at > b.last_login_at; });
  core::Json users = core::Json::array();
  for (auto& e : entries) users.push_back(std::move(e.value));
  return core::json_response({{"users", users}});
}

HttpResponse handle_user_update(const HttpRequest& request) {
  if (auto denied = require_admin(request)) return *denied;
  // The session can end between require_admin and this second lookup; the empty object then makes
  // operator_phone "" instead of failing.
  const core::Json operator_user = current_user(request).value_or(core::Json::object());
  const std::string operator_phone = string_member(operator_user, "phone");
  core::Json body = read_json_object(request);
  const std::string key = core::trim(core::json_body_text(body, "key"));
  const std::string action = core::trim(core::json_body_text(body, "action"));
  std::optional<HttpResponse> refusal;
  std::string record_phone;
  bool drop_sessions = false;
  std::string keep_token;  // an administrator resetting its own password stays signed in
  bool password_changed = false;
  modify_users([&](core::Json& store) {
    core::Json* record = find_user(store, key);
    if (!record) {
      refusal = core::error_response(404, "用户不存在");
      return false;
    }
    record_phone = string_member(*record, "phone");
    // An empty phone does not count as a match, otherwise a record without one would equal an
    // operator without one.
    const bool self = !record_phone.empty() && record_phone == operator_phone;
    // Stores the answer and returns false, so "return refuse(...)" both ends the callback and
    // tells modify_users that nothing changed.
    auto refuse = [&](const char* message) {
      refusal = core::error_response(400, message);
      return false;
    };
    if (action == "disable") {
      if (self) return refuse("不能禁用自己");
      (*record)["disabled"] = true;
      drop_sessions = true;
    } else if (action == "enable") {
      // Enabling erases the flag, and is_disabled reads a missing member as not disabled.
      record->erase("disabled");
    } else if (action == "set_relation") {
      const std::string relation = core::trim(core::json_body_text(body, "relation"));
      // The empty string is a permitted value: set_or_erase then removes the label.
      static const std::set<std::string> known = {"", "vip", "friend", "followup", "colleague"};
      if (!known.contains(relation)) return refuse("未知标签");
      set_or_erase(*record, "relation", relation);
    } else if (action == "set_profile") {
      // Both fields are written on each call, cut to 20 and 500 characters after trimming; text
      // that trims to nothing erases its field.
      set_or_erase(*record, "cust_name",
                   core::utf8_prefix(core::trim(core::json_body_text(body, "name")), CUST_NAME_MAX_CHARS));
      set_or_erase(*record, "note",
                   core::utf8_prefix(core::trim(core::json_body_text(body, "note")), NOTE_MAX_CHARS));
    } else if (action == "reset_password") {
      const std::string password = core::json_body_text(body, "new_password");
      if (core::utf8_length(password) < 6) return refuse("新密码至少 6 位");
      (*record)["password_hash"] = password_hash(password);
      add_login_method(*record, "password");
      drop_sessions = true;
      if (self) keep_token = session_token(request);
      password_changed = true;
    } else if (action == "set_role") {
      const std::string role = core::trim(core::json_body_text(body, "role"));
      if (role != "user" && role != "admin") return refuse("未知角色");
      if (self && role != "admin") return refuse("不能取消自己的管理员权限");
      (*record)["role"] = role;
      // Sessions end on promotion as well as demotion, so the person has to sign in again under
      // the new role.
      drop_sessions = true;
    } else if (action == "delete") {
      if (self) return refuse("不能删除自己");
      // Removing an administrator therefore takes two requests: set_role to "user", then delete.
      if (record_role(*record) == "admin") return refuse("不能删除管理员账号，请先取消其管理员权限再删");
      // record dangles after this erase. What is needed later, record_phone, was copied at the top
      // of the callback.
      store["users"].erase(key);
      drop_sessions = true;
    } else {
      return refuse("未知操作");
    }
    return true;
  });
  // Stands before the session drop and the log, so neither happens for a refused request.
  if (refusal) return *refusal;
  if (drop_sessions) drop_sessions_of_phone(record_phone, keep_token);
  if (password_changed) forget_initial_admin_password_if_changed();
  // A deletion has an event name of its own; other actions share one event and are told apart by
  // its action member. There a record without a phone is logged under its store key.
  if (action == "delete")
    settings::write_runtime_log("info", "user_deleted_by_admin", "管理员删除了用户",
                                {{"phone", record_phone},
                                 {"operator", operator_phone},
                                 {"client", request.client_ip}});
  else
    settings::write_runtime_log("info", "user_updated_by_admin", "管理员修改了用户",
                                {{"phone", record_phone.empty() ? key : record_phone},
                                 {"action", action},
                                 {"operator", operator_phone},
                                 {"client", request.client_ip}});
  return core::json_response({{"ok", true}});
}

HttpResponse handle_user_create(const HttpRequest& request) {
  if (auto denied = require_admin(request)) return *denied;
  const core::Json operator_user = current_user(request).value_or(core::Json::object());
  core::Json body = read_json_object(request);
  const std::string phone = normalize_phone_value(body.contains("phone") ? body["phone"] : core::Json());
  const std::string password = core::json_body_text(body, "password");
  std::string role = core::trim(core::json_body_text(body, "role"));
  // An empty role means an ordinary user; any text other than the two known roles is refused
  // below.
  if (role.empty()) role = "user";
  if (!is_valid_phone(phone)) return core::error_response(400, "请输入 11 位手机号");
  const std::size_t length = core::utf8_length(password);
  if (length < 6 || length > 30) return core::error_response(400, "密码需要 6-30 位");
  if (role != "user" && role != "admin") return core::error_response(400, "未知角色");
  const std::string hash = password_hash(password);
  const long long now = static_cast<long long>(accounts_now());
  bool exists = false;
  // Built outside the callback because the answer below needs it again after the store has taken
  // its copy.
  core::Json record = core::Json::object();
  record["phone"] = phone;
  record["role"] = role;
  record["created_at"] = now;
  record["login_methods"] = core::Json::array({"password"});
  record["password_hash"] = hash;
  modify_users([&](core::Json& store) {
    // The lookup and the plain key are both tested, so the assignment below cannot overwrite an
    // entry already held under this phone. Keep test and insert in the same callback, or another
    // request could add the phone in between.
    if (find_user(store, phone) || store["users"].contains(phone)) {
      exists = true;
      return false;
    }
    store["users"][phone] = record;
    return true;
  });
  if (exists) return core::error_response(409, "该手机号已注册");
  settings::write_runtime_log("info", "user_created_by_admin", "管理员创建了用户",
                              {{"phone", phone},
                               {"operator", string_member(operator_user, "phone")},
                               {"client", request.client_ip}});
  // The raw record holds password_hash, so the answer goes through public_user instead.
  return core::json_response({{"ok", true}, {"user", public_user(record)}});
}

// Merges three sources into one list, newest first: the login activity, the times kept in user
// records, and selected runtime log entries. Each event carries its time beside the JSON for
// sorting.
core::Json build_admin_activity() {
  struct Event {
    long long ts;
    core::Json value;
  };
  std::vector<Event> events;
  const core::Json activity = read_login_activity();
  for (const auto& [phone, entries] : activity.items()) {
    if (!entries.is_array()) continue;
    for (const auto& entry : entries) {
      if (!entry.is_array() || entry.size() < 2 || !entry[1].is_number()) continue;
      const long long ts = static_cast<long long>(entry[1].get<double>());
      if (ts == 0) continue;
      const std::string ip = core::json_text(entry[0]);
      events.push_back({ts,
                        {{"ts", ts},
                         {"type", "login"},
                         {"phone", phone},
                         {"ip", ip},
                         {"text", ip.empty() ? std::string("登录") : "登录 · " + ip}}});
    }
  }
  auto store = users_snapshot();
  for (const auto& [key, record] : store->at("users").items()) {
    // Leaves administrators out of the events drawn from user records; the activity loop above
    // does not look at roles.
    if (!record.is_object() || record_role(record) == "admin") continue;
    std::string phone = string_member(record, "phone");
    if (phone.empty()) phone = key;
    const long long created = whole_member(record, "created_at");
    if (created)
      events.push_back(
          {created, {{"ts", created}, {"type", "register"}, {"phone", phone}, {"text", "注册账号"}}});
    const long long last = whole_member(record, "last_login_at");
    auto own = activity.find(phone);
    // The record's last login serves as a substitute only when the activity holds nothing for this
    // phone. Without this test a login found in both would be listed twice.
    const bool has_entries = own != activity.end() && own->is_array() && !own->empty();
    if (last && !has_entries)
      events.push_back(
          {last, {{"ts", last}, {"type", "login"}, {"phone", phone}, {"text", "登录（最近一次）"}}});
  }
  // Limits how far back the log events reach: a failure older than the lines asked for here is
  // absent, even if the timeline has room.
  core::Json logs = settings::read_runtime_logs(ADMIN_ACTIVITY_LOG_LINES);
  for (const auto& entry : logs["entries"]) {
    const std::string event = string_member(entry, "event");
    // Other events map to nullptr and are skipped. "account_deleted" is what handle_account_delete
    // writes; a deletion by an administrator is logged under another name and does not appear.
    const char* type = event == "login_failed"      ? "login_failed"
                       : event == "register_failed" ? "register_failed"
                       : event == "account_deleted" ? "delete"
                                                    : nullptr;
    if (!type) continue;
    // entry is known to be an object here, since string_member gives "" for anything else and no
    // type would match; entry.value below relies on that. An entry without a numeric time gets 0
    // and sorts to the end.
    const long long ts = whole_member(entry, "time");
    events.push_back({ts,
                      {{"ts", ts},
                       {"type", type},
                       {"phone", core::json_text(entry.value("phone", core::Json()))},
                       {"text", core::json_text(entry.value("message", core::Json()))}}});
  }
  // Sorting has to come before the cut, so that the oldest events are the ones lost: of 620 events
  // the newest 500 remain. Equal times keep the order of collection, logins from the activity
  // before record events before log entries.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.ts > b.ts; });
  if (events.size() > ADMIN_ACTIVITY_LIMIT) events.resize(ADMIN_ACTIVITY_LIMIT);
  core::Json out = core::Json::array();
  for (auto& e : events) out.push_back(std::move(e.value));
  return out;
}

HttpResponse handle_admin_activity(const HttpRequest& request) {
  if (auto denied = require_admin(request)) return *denied;
  return core::json_response({{"events", build_admin_activity()}});
}

}  // namespace zuno::accounts
