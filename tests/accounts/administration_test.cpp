/*
 * Calls the account handlers directly, without a server, and compares their answers with the
 * stored users and the sessions that remain. The AccountsTest base supplies requests, codes,
 * logins and a movable clock; the small helpers here read a record back from the store and ask
 * whether a token still resolves. Steps within a test build on one another: an account, its
 * password and its sessions carry over from one check to the next, so moving a line can change the
 * meaning of later ones.
 */
#include <gtest/gtest.h>

#include "accounts/login_activity.hpp"
#include "accounts/users.hpp"
#include "accounts_fixture.hpp"
#include "core/fs.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::accounts {
namespace {
using test_support::AccountsTest;

class Administration : public AccountsTest {
 protected:
  core::HttpResponse update(const std::string& token, const core::Json& body) {
    return handle_user_update(post("/api/user-update", body, token));
  }
  // Reads the store afresh on each call. An unknown key gives null, which the deletion checks rely
  // on.
  core::Json record(const std::string& key) { return read_users()["users"].value(key, core::Json()); }
  // Resolves the token the way a request would, so it notices sessions that were ended as a side
  // effect of another call.
  bool signed_in(const std::string& token) { return current_user(get("/", token)).has_value(); }
};

TEST_F(Administration, ProfileLimitsAndSessionCopy) {
  std::string token = register_user("13900000001");
  // Trimming comes before the cut: cutting first would spend two of the 20 places on the leading
  // spaces and leave 18 letters.
  auto r = handle_profile_update(post("/api/profile", {{"nickname", "  " + std::string(25, 'n') + " "}}, token));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), (core::Json{{"ok", true}, {"nickname", std::string(20, 'n')}, {"avatar", ""}}));
  // Looked up through the existing session, so a profile change has to reach what a live session
  // reports without a new login.
  EXPECT_EQ(current_user(get("/", token)).value()["nickname"], std::string(20, 'n'));

  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  EXPECT_EQ(body_of(handle_profile_update(post("/api/profile", {{"avatar", png}}, token)))["avatar"], png);
  EXPECT_EQ(error_of(handle_profile_update(post("/api/profile", {{"avatar", "https://x/a.png"}}, token))), "头像格式不支持");
  // The prefix is 22 characters long, so the whole text comes to exactly 200001.
  std::string big = "data:image/png;base64," + std::string(200001 - 22, 'A');
  // The nickname alone would be acceptable. It arrives with a refused avatar, and the record must
  // keep the old one: an update is applied whole or not at all.
  auto over = handle_profile_update(post("/api/profile", {{"nickname", "新名字"}, {"avatar", big}}, token));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(error_of(over), "头像太大,请换一张或裁小一点");
  EXPECT_EQ(record("13900000001")["nickname"], std::string(20, 'n'));
  EXPECT_EQ(handle_profile_update(post("/api/profile", {{"avatar", big.substr(1)}}, token)).status, 400);  // not data:
  EXPECT_EQ(handle_profile_update(post("/api/profile", {{"nickname", "x"}})).status, 401);
}

TEST_F(Administration, ChangeAndResetPassword) {
  // Signing in by code creates an account without a password, the starting point for setting one
  // with an empty old password below.
  give_code("13900000001");
  ASSERT_EQ(login({{"method", "phone_code"}, {"phone", "13900000001"}, {"code", "123456"}}).status, 200);
  std::string token;
  advance(1);
  // Sessions are made directly, without a login. The login above already created one, and the
  // seconds in between make token and other the two newest.
  token = create_session(public_user(record("13900000001")));
  advance(1);
  std::string other = create_session(public_user(record("13900000001")));
  auto set = handle_change_password(post("/api/change-password", {{"old_password", ""}, {"new_password", test_support::ADMIN_PASSWORD}}, token));
  EXPECT_EQ(set.status, 200) << set.body;  // an ordinary user may pick that text
  // Setting a password adds that login method and keeps the code login.
  EXPECT_EQ(record("13900000001")["login_methods"], core::Json::array({"password", "phone_code"}));
  // The session that changed the password stays; every other one of the account ends.
  EXPECT_TRUE(signed_in(token));
  EXPECT_FALSE(signed_in(other));
  // The former session has just ended, so a new one is needed to show later that a reset ends it
  // as well.
  other = create_session(public_user(record("13900000001")));
  // The account has a password by now, so the old one is compared; a moment ago an empty one was
  // accepted.
  auto wrong = handle_change_password(post("/api/change-password", {{"old_password", "nope"}, {"new_password", "newpass1"}}, token));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(error_of(wrong), "当前密码不正确");
  // No old password is sent, yet the complaint is about length: the five characters are turned
  // down before the old password is looked at.
  EXPECT_EQ(error_of(handle_change_password(post("/api/change-password", {{"new_password", "12345"}}, token))), "新密码需要 6-30 位");

  // The administrator may not return to the configured initial password, although the ordinary
  // account above was allowed the same text.
  std::string admin = admin_session();
  EXPECT_EQ(error_of(handle_change_password(post("/api/change-password",
                                                 {{"old_password", "admin-new-pw"}, {"new_password", test_support::ADMIN_PASSWORD}}, admin))),
            "新密码不能是默认密码");

  // Reset by code signs the account out everywhere.
  EXPECT_EQ(error_of(handle_reset_password(post("/api/reset-password", {{"phone", "13900000009"}, {"code", "1"}, {"new_password", "newpass1"}}))),
            "该手机号还未注册，请先在登录页注册账号");
  // Ten digits and no code at all: the phone number is judged first.
  EXPECT_EQ(error_of(handle_reset_password(post("/api/reset-password", {{"phone", "1390000000"}, {"new_password", "newpass1"}}))), "请输入 11 位手机号");
  // The earlier code was used up by the login, so the answer asks for a new one instead of calling
  // this one wrong.
  EXPECT_EQ(error_of(handle_reset_password(post("/api/reset-password", {{"phone", "13900000001"}, {"code", "1"}, {"new_password", "newpass1"}}))),
            "请先获取验证码");
  give_code("13900000001", "222222");
  auto reset = handle_reset_password(post("/api/reset-password", {{"phone", "13900000001"}, {"code", "222222"}, {"new_password", "newpass1"}}));
  EXPECT_EQ(reset.status, 200);
  // Both sessions were live up to this point. Unlike a password change, a reset spares neither.
  EXPECT_FALSE(signed_in(token));
  EXPECT_FALSE(signed_in(other));
  // password_login gives an empty string when the login fails, so a token here shows that the new
  // password works.
  EXPECT_NE(password_login("13900000001", "newpass1"), "");
}

TEST_F(Administration, DeleteOwnAccount) {
  std::string token = register_user("13900000001");
  // A second session of the same account, to show that deletion ends more than the session that
  // asked for it.
  std::string second = password_login("13900000001", "secret-1");
  EXPECT_EQ(body_of(handle_account_delete(post("/api/account-delete", core::Json::object(), token))), (core::Json{{"ok", true}}));
  EXPECT_TRUE(record("13900000001").is_null());
  EXPECT_FALSE(signed_in(second));
  // The real sessions went with the account. One is made by hand for a number without a record,
  // which is the way to reach this answer past the sign-in check.
  EXPECT_EQ(error_of(handle_account_delete(post("/api/account-delete", core::Json::object(), create_session(
      {{"phone", "13900000001"}, {"role", "user"}, {"provider", ""}})))), "账号不存在");
  register_user("13900000001");
  std::string admin = admin_session();
  EXPECT_EQ(error_of(handle_account_delete(post("/api/account-delete", core::Json::object(), admin))), "管理员账号不能在这里注销");
}

TEST_F(Administration, UserUpdateActionsAndRefusals) {
  std::string admin = admin_session();
  std::string user = register_user("13900000001");
  const std::string self = test_support::ADMIN_PHONE;
  // One row per refusal. The number ending in 9 was never registered, and rows with self as the
  // key cover what administrators may not do to their own account.
  struct Case {
    core::Json body;
    int status;
    const char* error;
  } refusals[] = {
      {{{"key", "13900000009"}, {"action", "enable"}}, 404, "用户不存在"},
      {{{"key", self}, {"action", "disable"}}, 400, "不能禁用自己"},
      {{{"key", "13900000001"}, {"action", "set_relation"}, {"relation", "boss"}}, 400, "未知标签"},
      {{{"key", "13900000001"}, {"action", "reset_password"}, {"new_password", "12345"}}, 400, "新密码至少 6 位"},
      {{{"key", "13900000001"}, {"action", "set_role"}, {"role", "root"}}, 400, "未知角色"},
      {{{"key", self}, {"action", "set_role"}, {"role", "user"}}, 400, "不能取消自己的管理员权限"},
      {{{"key", self}, {"action", "delete"}}, 400, "不能删除自己"},
      {{{"key", "13900000001"}, {"action", "fly"}}, 400, "未知操作"},
  };
  for (const auto& c : refusals) {
    // The file is compared byte for byte around the call, so a refusal that had already altered
    // some field would show up even when its status and text are right.
    const std::string before = *core::read_file(data_ / "users.json");
    auto r = update(admin, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.body;
    EXPECT_EQ(*core::read_file(data_ / "users.json"), before) << c.body;
  }

  EXPECT_EQ(update(admin, {{"key", "13900000001"}, {"action", "set_relation"}, {"relation", " vip "}}).status, 200);
  EXPECT_EQ(record("13900000001")["relation"], "vip");
  // An empty relation removes the field from the record instead of storing an empty string.
  EXPECT_EQ(update(admin, {{"key", "13900000001"}, {"action", "set_relation"}, {"relation", ""}}).status, 200);
  EXPECT_FALSE(record("13900000001").contains("relation"));
  // The name of 30 characters is cut to 20 and stored as cust_name; the note is stored without its
  // surrounding spaces.
  EXPECT_EQ(update(admin, {{"key", "13900000001"}, {"action", "set_profile"}, {"name", std::string(30, 'c')}, {"note", " n "}}).status, 200);
  EXPECT_EQ(record("13900000001")["cust_name"], std::string(20, 'c'));
  EXPECT_EQ(record("13900000001")["note"], "n");

  // Disabling works in two ways: the open session ends, and a new login is answered with 403
  // although the password is right.
  EXPECT_EQ(update(admin, {{"key", "13900000001"}, {"action", "disable"}}).status, 200);
  EXPECT_FALSE(signed_in(user));
  EXPECT_EQ(login({{"method", "password"}, {"phone", "13900000001"}, {"password", "secret-1"}}).status, 403);
  EXPECT_EQ(update(admin, {{"key", "13900000001"}, {"action", "enable"}}).status, 200);
  // Enabling allows logins again; a fresh token is taken here for the password reset that follows.
  user = password_login("13900000001", "secret-1");
  ASSERT_NE(user, "");

  // Resetting another user's password signs it out; resetting one's own keeps only the session
  // that did it.
  EXPECT_EQ(update(admin, {{"key", "13900000001"}, {"action", "reset_password"}, {"new_password", "fresh-pw"}}).status, 200);
  EXPECT_FALSE(signed_in(user));
  // Gives the administrator two sessions, so that the one doing the reset can be told from the
  // other.
  auto second_admin = login({{"method", "admin"}, {"phone", self}, {"password", "admin-new-pw"}});
  ASSERT_EQ(second_admin.status, 200) << second_admin.body;
  EXPECT_EQ(update(admin, {{"key", self}, {"action", "reset_password"}, {"new_password", "admin-pw-2"}}).status, 200);
  EXPECT_TRUE(signed_in(admin));
  EXPECT_FALSE(signed_in(cookie_token(second_admin)));

  // An administrator record cannot be deleted until its role is taken away.
  EXPECT_EQ(update(admin, {{"key", "13900000001"}, {"action", "set_role"}, {"role", "admin"}}).status, 200);
  EXPECT_EQ(error_of(update(admin, {{"key", "13900000001"}, {"action", "delete"}})), "不能删除管理员账号，请先取消其管理员权限再删");
  // With the role taken away, the same delete request that was just refused goes through.
  EXPECT_EQ(update(admin, {{"key", "13900000001"}, {"action", "set_role"}, {"role", "user"}}).status, 200);
  EXPECT_EQ(update(admin, {{"key", "13900000001"}, {"action", "delete"}}).status, 200);
  EXPECT_TRUE(record("13900000001").is_null());

  // Setting one's own role to admin signs one out everywhere.
  EXPECT_EQ(update(admin, {{"key", self}, {"action", "set_role"}, {"role", "admin"}}).status, 200);
  // The role did not change in value, yet the session ended. This has to stay the last step,
  // because the token is of no use afterwards.
  EXPECT_FALSE(signed_in(admin));
}

TEST_F(Administration, CreateUserByAdministrator) {
  std::string admin = admin_session();
  auto create = [&](const core::Json& body) { return handle_user_create(post("/api/user-create", body, admin)); };
  // The dashes are dropped: the record is stored under the plain eleven digits.
  auto r = create({{"phone", "139-0000-0001"}, {"password", "colleague1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  core::Json made = record("13900000001");
  EXPECT_EQ(made["role"], "user");
  EXPECT_EQ(made["login_methods"], core::Json::array({"password"}));
  // The record holds a hash, so the password is checked with verify_password instead of being
  // compared as text.
  EXPECT_TRUE(verify_password("colleague1", made["password_hash"].get<std::string>()));
  EXPECT_NE(password_login("13900000001", "colleague1"), "");
  // Written without dashes this time and still a duplicate, since the plain digits are what
  // counts.
  auto dup = create({{"phone", "13900000001"}, {"password", "colleague1"}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(error_of(dup), "该手机号已注册");
  EXPECT_EQ(error_of(create({{"phone", "1390000"}, {"password", "colleague1"}})), "请输入 11 位手机号");
  EXPECT_EQ(error_of(create({{"phone", "13900000002"}, {"password", "12345"}})), "密码需要 6-30 位");
  EXPECT_EQ(error_of(create({{"phone", "13900000002"}, {"password", "colleague1"}, {"role", "boss"}})), "未知角色");
  // The two refusals above used this same number. That it can be created now shows that they
  // stored nothing.
  EXPECT_EQ(create({{"phone", "13900000002"}, {"password", "colleague1"}, {"role", "admin"}}).status, 200);
  EXPECT_EQ(record("13900000002")["role"], "admin");
  std::string ordinary = password_login("13900000001", "colleague1");
  // Phone and password would both be acceptable, so the 403 comes from the role of the session.
  EXPECT_EQ(handle_user_create(post("/api/user-create", {{"phone", "13900000003"}, {"password", "x123456"}}, ordinary)).status, 403);
  auto log = settings::read_runtime_logs(200)["entries"];
  // Searches for a single entry that matches in all four fields, since other events may stand
  // around it in the log.
  bool logged = false;
  for (const auto& e : log)
    if (e["event"] == "user_created_by_admin" && e["phone"] == "13900000001" && e["operator"] == test_support::ADMIN_PHONE &&
        e["client"] == "127.0.0.1")
      logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(Administration, UserListOrderAndWeekFigures) {
  std::string admin = admin_session();
  register_user("13900000001");
  advance(10);
  // A second address and the first device id for this account: its registration came from a
  // different address and without a device header. Hence two addresses and one device in the
  // figures below.
  core::HttpRequest r = post("/api/login", {{"method", "password"}, {"phone", "13900000001"}, {"password", "secret-1"}}, "", "10.0.0.2");
  r.headers.emplace_back("X-Zuno-Device", "dev-1");
  ASSERT_EQ(handle_login(r).status, 200);
  advance(10);
  register_user("13900000002");
  auto users = body_of(handle_list_users(get("/api/users", admin)))["users"];
  // Three accounts: the administrator and the two registered here. The one registered last heads
  // the list and the administrator closes it.
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0]["phone"], "13900000002");
  EXPECT_EQ(users[1]["phone"], "13900000001");
  EXPECT_EQ(users[1]["ip_diversity_7d"], 2);
  EXPECT_EQ(users[1]["device_diversity_7d"], 1);
  // The address of the latest login comes first.
  EXPECT_EQ(users[1]["login_ips"][0]["ip"], "10.0.0.2");
  EXPECT_EQ(users[2]["role"], "admin");
  // An account without figures shows zero and an empty array, so a reader of the list need not
  // deal with null.
  EXPECT_EQ(users[2]["ip_diversity_7d"], 0);
  EXPECT_EQ(users[2]["login_ips"], core::Json::array());
  // Collected in the order in which the object yields them, so the comparison pins down the
  // sequence of the fields as well as their names. Adding or moving a field means changing this
  // list.
  std::vector<std::string> keys;
  for (auto it = users[1].begin(); it != users[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "phone", "provider", "role", "disabled", "created_at", "last_login_at",
                                            "login_methods", "relation", "cust_name", "note", "ip_diversity_7d",
                                            "device_diversity_7d", "login_ips"}));
}

TEST_F(Administration, TimelineNewestFirstCutAtFiveHundred) {
  std::string admin = admin_session();
  // Written straight into the store: an account with a last login time but no activity entry. Its
  // times of 1000 and 2000 are far older than the entries below, so it falls outside the first
  // cut.
  modify_users([&](core::Json& store) {
    store["users"]["13900000005"] = {{"phone", "13900000005"}, {"created_at", 1000}, {"last_login_at", 2000}};
    return true;
  });
  const long long now = static_cast<long long>(now_.load());
  // Three blocks of 180 make 540 entries, at least 40 more than the 500 returned. They are
  // recorded out of time order: the middle block is the newest and the last one the oldest, so the
  // handler has to sort before it cuts.
  for (int i = 0; i < 180; ++i) record_login_activity("13900000001", "10.0.0.1", now - 1000 + i, "");
  for (int i = 0; i < 180; ++i) record_login_activity("13900000002", "", now - 500 + i, "");
  for (int i = 0; i < 180; ++i) record_login_activity("13900000003", "10.0.0.3", now - 3000 + i, "");
  auto events = body_of(handle_admin_activity(get("/api/admin-activity", admin)))["events"];
  ASSERT_EQ(events.size(), 500u);
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i - 1]["ts"], events[i]["ts"]);
  EXPECT_EQ(events[0]["text"], "登录");
  // The newest entry is the last of the second block, at now - 500 + 179, or now - 321.
  EXPECT_EQ(events[0]["ts"], now - 500 + 179);
  // The lone last-login event of an account without activity entries.
  std::filesystem::remove(login_activity_path());
  // With the 540 entries gone, the old event at 2000 fits within the limit and can be seen.
  events = body_of(handle_admin_activity(get("/api/admin-activity", admin)))["events"];
  int last_login = 0;
  // Filters on phone and type instead of relying on a position, and counts, so that a missing
  // event and a doubled one both fail.
  for (const auto& e : events)
    if (e["phone"] == "13900000005" && e["type"] == "login") {
      ++last_login;
      EXPECT_EQ(e["text"], "登录（最近一次）");
    }
  EXPECT_EQ(last_login, 1);
}

}  // namespace
}  // namespace zuno::accounts
