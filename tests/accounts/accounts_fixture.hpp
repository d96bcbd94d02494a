// A fresh data directory, known account settings, a hand-driven clock and empty in-memory tables
// for every account test; helpers that build requests and read answers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "accounts/account_settings.hpp"
#include "accounts/accounts_api.hpp"
#include "accounts/cloud.hpp"
#include "accounts/login_throttle.hpp"
#include "accounts/os_open.hpp"
#include "accounts/sessions.hpp"
#include "accounts/sms_codes.hpp"
#include "core/http_types.hpp"
#include "core/json.hpp"
#include "settings/temp_data_dir.hpp"

namespace zuno::test_support {

// SetUp puts these into the settings and admin_session() signs in with them, so both sides agree.
inline constexpr const char* ADMIN_PHONE = "13800000000";
inline constexpr const char* ADMIN_PASSWORD = "initial-admin-pw";

// The accounts code keeps its settings, clock, sessions and codes outside the fixture, so they
// would leak from one test into the next; SetUp and TearDown bring them back to a known state.
class AccountsTest : public TempDataDirTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    accounts::AccountSettings s;
    s.admin_phone = ADMIN_PHONE;
    s.admin_password = ADMIN_PASSWORD;
    settings_ = s;
    accounts::set_account_settings(s);
    // Time stands still at this value until a test calls advance().
    now_ = 1'800'000'000.0;
    // The clock reads now_ through this fixture, so TearDown has to take it out again before the
    // fixture is gone.
    accounts::set_accounts_clock([this] { return now_.load(); });
    accounts::clear_sessions_for_tests();
    accounts::clear_sms_codes_for_tests();
    accounts::clear_login_failures_for_tests();
    accounts::cloud_cache_clear();
    accounts::forget_device_id_for_tests();
  }
  void TearDown() override {
    accounts::set_accounts_clock({});
    accounts::set_browser_opener_for_tests({});
    accounts::set_account_settings(accounts::AccountSettings{});
    TempDataDirTest::TearDown();
  }
  // Changes build on each other: settings_ keeps the earlier ones, and the whole set is handed
  // over again.
  void configure(const std::function<void(accounts::AccountSettings&)>& change) {
    change(settings_);
    accounts::set_account_settings(settings_);
  }
  void advance(double seconds) { now_ = now_.load() + seconds; }

  // Builds the request a handler would see, without a server in between. The token goes straight
  // into session_token, not into a Cookie header, and the path doubles as the target, so there is
  // no query part.
  static core::HttpRequest post(const std::string& path, const core::Json& body,
                                const std::string& token = "", const std::string& ip = "127.0.0.1") {
    core::HttpRequest r;
    r.method = "POST";
    r.target = r.path = path;
    r.body = core::json_compact(body);
    r.headers.emplace_back("Content-Type", "application/json");
    r.session_token = token;
    r.client_ip = ip;
    r.server_port = 8768;
    return r;
  }
  static core::HttpRequest get(const std::string& path, const std::string& token = "",
                               const std::string& ip = "127.0.0.1") {
    core::HttpRequest r;
    r.method = "GET";
    r.target = r.path = path;
    r.session_token = token;
    r.client_ip = ip;
    r.server_port = 8768;
    return r;
  }
  static core::Json body_of(const core::HttpResponse& r) { return core::Json::parse(r.body); }
  static std::string error_of(const core::HttpResponse& r) {
    // An answer without an "error" field gives an empty string.
    return body_of(r).value("error", std::string());
  }
  // The token in a login answer's Set-Cookie header.
  static std::string cookie_token(const core::HttpResponse& r) {
    for (const auto& [name, value] : r.headers) {
      if (name != "Set-Cookie") continue;
      // For "sid=abc; Path=/" the value starts at 4 and the semicolon is at 7, so three
      // characters, abc, are taken. Without a semicolon the count becomes huge and substr stops at
      // the end of the text.
      auto start = value.find('=') + 1;
      return value.substr(start, value.find(';') - start);
    }
    return "";
  }

  core::HttpResponse login(const core::Json& body, const std::string& ip = "127.0.0.1") {
    return accounts::handle_login(post("/api/login", body, "", ip));
  }
  // Signs in with a password and answers the session token ("" when refused).
  std::string password_login(const std::string& phone, const std::string& password) {
    auto r = login({{"method", "password"}, {"phone", phone}, {"password", password}});
    return r.status == 200 ? cookie_token(r) : "";
  }
  // A pending code for the phone, as if the relay had delivered it.
  void give_code(const std::string& phone, const std::string& code = "123456") {
    // The expiry is counted from the test clock, so advance() can move past it.
    accounts::set_sms_code_for_tests(phone, code, now_.load() + accounts::SMS_CODE_TTL_SECONDS);
  }
  // Registers an ordinary account with a password through the SMS-code flow.
  std::string register_user(const std::string& phone, const std::string& password = "secret-1") {
    // Stores the default code, which has to match the one sent in the request below.
    give_code(phone);
    auto r = login({{"method", "register"}, {"phone", phone}, {"password", password}, {"code", "123456"}});
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value; after a
    // failure the caller still gets whatever token there was, possibly "".
    EXPECT_EQ(r.status, 200) << r.body;
    return cookie_token(r);
  }
  // Signs the administrator in and changes the initial password so admin endpoints answer.
  std::string admin_session(const std::string& new_password = "admin-new-pw") {
    auto r = login({{"method", "admin"}, {"phone", ADMIN_PHONE}, {"password", ADMIN_PASSWORD}});
    EXPECT_EQ(r.status, 200) << r.body;
    std::string token = cookie_token(r);
    // The change is made under the token from the login, and that same token is returned for the
    // test to use.
    auto c = accounts::handle_change_password(post(
        "/api/change-password", {{"old_password", ADMIN_PASSWORD}, {"new_password", new_password}}, token));
    EXPECT_EQ(c.status, 200) << c.body;
    return token;
  }

  accounts::AccountSettings settings_;
  // Atomic, so code on another thread may read the clock while a test moves it.
  std::atomic<double> now_{0};
};

}  // namespace zuno::test_support
