/*
 * Follows login sessions from creation to their end by cap, expiry, logout or restart, and checks
 * the login throttle and the block on an unchanged administrator password. Time moves through
 * advance, so expiry and lock periods are tested without waiting. A restart is imitated by
 * clearing the sessions in memory and loading them again from sessions.json, which shows what
 * really reached the file. Sessions come either from a login or straight from create_session,
 * where the login itself does not matter.
 */
#include "accounts/sessions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "accounts/users.hpp"
#include "accounts_fixture.hpp"
#include "core/fs.hpp"

namespace zuno::accounts {
namespace {
namespace fs = std::filesystem;
using test_support::AccountsTest;

class Sessions : public AccountsTest {
 protected:
  // Asking has a side effect: the notice that a session was kicked is given once and then
  // forgotten.
  core::Json status(const std::string& token) { return body_of(handle_auth_status(get("/api/auth-status", token))); }
};

TEST_F(Sessions, ThirdLoginKicksTheOldestOnceAndAdminsAreUncapped) {
  // Registering also opens a session. It is closed here so that the three logins below are the
  // ones counted against the cap of two.
  handle_logout(post("/api/logout", core::Json::object(), register_user("13900000001")));
  std::string first = password_login("13900000001", "secret-1");
  // Gives the logins different times, so that which one is oldest is not in doubt.
  advance(1);
  std::string second = password_login("13900000001", "secret-1");
  advance(1);
  std::string third = password_login("13900000001", "secret-1");
  // A value here is the refusal to send back. The check does not use up the kicked notice, which
  // the next line still finds.
  EXPECT_TRUE(require_auth(get("/api/stats", first)).has_value());
  EXPECT_EQ(status(first), (core::Json{{"authenticated", false}, {"kicked", true}}));
  EXPECT_EQ(status(first), (core::Json{{"authenticated", false}}));
  EXPECT_EQ(status(second)["authenticated"], true);
  EXPECT_EQ(status(third)["authenticated"], true);

  // Three administrator sessions stay valid side by side, where an ordinary user would have lost
  // the first.
  std::string a = admin_session();
  std::string b = password_login(test_support::ADMIN_PHONE, "admin-new-pw");
  std::string c = password_login(test_support::ADMIN_PHONE, "admin-new-pw");
  for (const auto& t : {a, b, c}) EXPECT_EQ(status(t)["authenticated"], true);
}

TEST_F(Sessions, ExpireOnUseAndAreNotLoaded) {
  configure([](AccountSettings& s) { s.session_ttl_seconds = 100; });
  std::string old_token = create_session({{"phone", "13900000001"}, {"role", "user"}, {"provider", ""}});
  advance(60);
  std::string young = create_session({{"phone", "13900000002"}, {"role", "user"}, {"provider", ""}});
  advance(41);  // the first is 101 s old, the second 41 s
  // Uses the younger token alone, so the expired one is left for load_sessions to drop.
  EXPECT_TRUE(current_user(get("/api/stats", young)).has_value());

  // At load: a restart drops the expired one.
  clear_sessions_for_tests();
  load_sessions();
  EXPECT_EQ(session_count(), 1u);
  EXPECT_FALSE(current_user(get("/api/stats", old_token)).has_value());

  // On use: removed at the first request after expiry, and the file follows.
  advance(60);
  // The second session is now 41 + 60 = 101 s old, one second past the limit of 100.
  EXPECT_FALSE(current_user(get("/api/stats", young)).has_value());
  EXPECT_EQ(session_count(), 0u);
  // The removal is written out at once. Otherwise the expired session would still be in the file
  // at the next start.
  EXPECT_EQ(*core::read_file(data_ / "sessions.json"), "{}");
}

TEST_F(Sessions, FileIsOneLineOwnerOnlyAndSurvivesARestart) {
  std::string token = create_session({{"phone", "13900000001"}, {"role", "user"}, {"provider", ""}});
  const fs::path file = data_ / "sessions.json";
  std::string text = *core::read_file(file);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Pins the exact text layout: the token is the key, a space follows each colon, and user with
  // its phone comes first.
  EXPECT_NE(text.find("\"" + token + "\": {\"user\": {\"phone\": \"13900000001\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  clear_sessions_for_tests();
  load_sessions();
  EXPECT_EQ(current_user(get("/", token)).value()["phone"], "13900000001");
  // 43 characters is what 32 bytes take in base64url without padding.
  EXPECT_EQ(token.size(), 43u);
}

TEST_F(Sessions, FirstSessionCookieWins) {
  std::string token = create_session({{"phone", "13900000001"}, {"role", "user"}, {"provider", ""}});
  core::HttpRequest r = get("/api/auth-status");
  r.headers.emplace_back("Cookie", "a=1; zuno_session=" + token + "; zuno_session=other");
  EXPECT_EQ(body_of(handle_auth_status(r))["authenticated"], true);
  // The same two cookies in the other order. The unknown token now comes first and decides, and
  // the valid one behind it is not tried.
  r.headers.back().second = "zuno_session=other; zuno_session=" + token;
  EXPECT_EQ(body_of(handle_auth_status(r))["authenticated"], false);
}

TEST_F(Sessions, LogoutWithoutCookieStillClears) {
  auto r = handle_logout(post("/api/logout", core::Json::object()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), (core::Json{{"ok", true}}));
  ASSERT_EQ(r.headers.size(), 1u);
  // Max-Age=0 makes the browser drop its cookie, so a logout works even when the server knows no
  // session for it.
  EXPECT_EQ(r.headers[0].second, "zuno_session=; Path=/; Max-Age=0; SameSite=Strict");

  std::string token = register_user("13900000001");
  handle_logout(post("/api/logout", core::Json::object(), token));
  // The exact comparison also shows that a session ended by logout is not reported as kicked.
  EXPECT_EQ(status(token), (core::Json{{"authenticated", false}}));
}

TEST_F(Sessions, ThrottleLocksTenMinutesAfterTheFifthFailure) {
  register_user("13900000001");
  auto wrong = [&] { return login({{"method", "password"}, {"phone", "13900000001"}, {"password", "wrong-pw"}}); };
  // The fifth failure is itself still answered with 401; the lock applies from the next attempt
  // on.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(wrong().status, 401);
    advance(10);
  }
  // Takes back the last step of the loop, so the clock stands at the fifth failure and the full
  // ten minutes remain.
  advance(-10);
  // The password is right this time: while the lock holds, it makes no difference.
  auto locked = login({{"method", "password"}, {"phone", "13900000001"}, {"password", "secret-1"}});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(error_of(locked), "失败次数过多，请 10 分钟后再试");
  // Another address, or another account from this address, is not locked.
  EXPECT_EQ(login({{"method", "password"}, {"phone", "13900000001"}, {"password", "secret-1"}}, "10.0.0.9").status, 200);

  // 539 s after the fifth failure 61 s remain, which rounds up to 2 minutes. Two seconds later 59
  // s remain, shown as 1 minute. These blocked attempts must not restart the ten minutes, or the
  // login at the end would still be refused.
  advance(600 - 61);
  EXPECT_EQ(error_of(wrong()), "失败次数过多，请 2 分钟后再试");
  advance(2);
  EXPECT_EQ(error_of(wrong()), "失败次数过多，请 1 分钟后再试");
  advance(59 + 2);  // 601 s after the last failure
  EXPECT_EQ(login_block_remaining(login_throttle_key("127.0.0.1", "13900000001")), 0);
  EXPECT_EQ(login({{"method", "password"}, {"phone", "13900000001"}, {"password", "secret-1"}}).status, 200);
}

TEST_F(Sessions, InitialAdminPasswordBlocksAdminEndpoints) {
  auto r = login({{"method", "password"}, {"phone", test_support::ADMIN_PHONE}, {"password", test_support::ADMIN_PASSWORD}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r)["must_change_password"], true);
  std::string token = cookie_token(r);
  // The session already has the administrator role, so the refusals below come from the unchanged
  // password and not from a missing role.
  EXPECT_TRUE(is_admin_user(get("/", token)));
  EXPECT_EQ(status(token)["must_change_password"], true);
  for (auto response : {handle_list_users(get("/api/users", token)),
                        handle_admin_activity(get("/api/admin-activity", token)),
                        handle_user_update(post("/api/user-update", {{"key", "x"}}, token))}) {
    EXPECT_EQ(response.status, 403);
    // The code member lets a client recognise this case without comparing the message text.
    EXPECT_EQ(body_of(response),
              (core::Json{{"error", "请先修改默认管理员密码，再进行管理操作"}, {"code", "must_change_password"}}));
  }
  auto ordinary = create_session({{"phone", "13900000001"}, {"role", "user"}, {"provider", ""}});
  // An ordinary user is told about the missing role instead, and a request without a session gets
  // 401.
  EXPECT_EQ(error_of(handle_list_users(get("/api/users", ordinary))), "需要管理员权限");
  EXPECT_EQ(handle_list_users(get("/api/users")).status, 401);
}

}  // namespace
}  // namespace zuno::accounts
