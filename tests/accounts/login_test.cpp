/*
 * Tests the login handler in-process: codes by SMS, sign-in by code or password, registration and
 * the administrator login, then the login activity file and the QR picture of the login address.
 * The sign-in tests send JSON requests through the AccountsTest fixture, compare status and
 * message, and often read the stored files back to see what was written. A small server on
 * loopback plays the SMS relay, and its address must be in the settings before a code is asked
 * for. Time moves only through the fixture's advance(), so expiry and send intervals need no
 * waiting. The QR tests use neither the fixture nor a user store.
 */
#include <gtest/gtest.h>

#include <png.h>

#include "accounts/login_activity.hpp"
#include "accounts/login_qr.hpp"
#include "accounts/users.hpp"
#include "accounts_fixture.hpp"
#include "core/fs.hpp"
#include "support/loopback_server.hpp"

namespace zuno::accounts {
namespace {
using test_support::AccountsTest;
using zuno::testing::LoopbackServer;

// The relay's verdict is the code field in the JSON body. The tests below send code 500 in the
// same form and expect the send to fail.
core::HttpResponse relay_ok(const core::HttpRequest&) {
  return core::json_response({{"code", 200}, {"msg", "ok"}});
}

class Login : public AccountsTest {
 protected:
  // The phone is passed on as written, so a test can send spaces or a bad number and see how the
  // handler treats it.
  core::HttpResponse send(const std::string& phone) {
    return login({{"method", "send_code"}, {"phone", phone}});
  }
  // The code the relay was asked to deliver last.
  static std::string delivered(const LoopbackServer& relay) {
    // Call this only after a send has reached the relay: back() on an empty list is undefined.
    // get<std::string>() throws if the code is not JSON text.
    auto requests = relay.requests();
    return core::Json::parse(requests.back().body)["code"].get<std::string>();
  }
};

TEST_F(Login, SmsRelayRequestIntervalAndSlotGivenBack) {
  LoopbackServer relay(relay_ok);
  configure([&](AccountSettings& s) { s.sms_push_url = relay.url("/push?token=t"); });
  auto r = send("139 0000 0001");
  ASSERT_EQ(r.status, 200) << r.body;
  // The number was typed with spaces but reaches the relay as plain digits. The query in the
  // configured address must arrive unchanged in the request target.
  auto sent = relay.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/push?token=t");
  EXPECT_EQ(sent.header("Content-Type").value_or(""), "application/json");
  core::Json body = core::Json::parse(sent.body);
  EXPECT_EQ(body["targets"], "13900000001");
  // The code is text and not a number, so one with leading zeros keeps its six characters.
  EXPECT_EQ(body["code"].get<std::string>().size(), 6u);

  // The first ask had spaces in the number and this one has none, yet both count as the same
  // phone: 60 - 30 leaves 30 seconds to wait.
  advance(30);
  EXPECT_EQ(error_of(send("13900000001")), "发送太频繁，请 30 秒后再试");
  EXPECT_EQ(relay.request_count(), 1u);

  // Relay refusals and failures give the slot back: the next ask goes out at once.
  relay.set_handler([](const core::HttpRequest&) { return core::json_response({{"code", 500}, {"msg", "余额不足"}}); });
  // The relay's own msg is shown to the user after the fixed prefix. Without a msg, as in the next
  // case, the text falls back to 未知错误.
  EXPECT_EQ(error_of(send("13900000002")), "短信发送失败：余额不足");
  relay.set_handler([](const core::HttpRequest&) { return core::json_response({{"code", 500}}); });
  EXPECT_EQ(error_of(send("13900000002")), "短信发送失败：未知错误");
  // An HTML page with status 502 holds no verdict from the relay, so the user gets the general
  // connection message.
  relay.set_handler([](const core::HttpRequest&) { return core::text_response("<html>", 502); });
  EXPECT_EQ(error_of(send("13900000002")), "短信服务连接失败，请稍后再试");
  relay.set_handler(relay_ok);
  EXPECT_EQ(send("13900000002").status, 200);
  // One send to the first number, three failed ones and one good one to the second make five. The
  // ask refused by the interval is not among them.
  EXPECT_EQ(relay.request_count(), 5u);

  // The number has 11 digits but does not start with 1, and it gets the same message as a wrong
  // length.
  EXPECT_EQ(error_of(send("23900000002")), "请输入 11 位手机号");
  configure([](AccountSettings& s) { s.sms_push_url = ""; });
  auto unconfigured = send("13900000003");
  EXPECT_EQ(unconfigured.status, 400);
  EXPECT_EQ(error_of(unconfigured), "短信服务未配置，请联系管理员");
  // Neither the malformed number nor the ask without a configured relay sent anything, so the
  // count is still five.
  EXPECT_EQ(relay.request_count(), 5u);
}

TEST_F(Login, CodesExpireAndAllowFiveTries) {
  LoopbackServer relay(relay_ok);
  configure([&](AccountSettings& s) { s.sms_push_url = relay.url("/push"); });
  ASSERT_EQ(send("13900000001").status, 200);
  const std::string code = delivered(relay);
  advance(301);
  auto expired = login({{"method", "phone_code"}, {"phone", "13900000001"}, {"code", code}});
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(error_of(expired), "验证码已过期，请重新获取");
  // The refusal for age also removed the code, so the same code now gets the answer for a phone
  // that has none.
  EXPECT_EQ(error_of(login({{"method", "phone_code"}, {"phone", "13900000001"}, {"code", code}})), "请先获取验证码");

  // Clears the failure counters so that the second half does not depend on the refusals above. The
  // new send is allowed because 301 seconds have passed since the last one.
  clear_login_failures_for_tests();
  ASSERT_EQ(send("13900000001").status, 200);
  const std::string fresh = delivered(relay);
  // The code is not known in advance, so the wrong guess is chosen to differ from it even if it
  // happens to be 000000.
  const std::string wrong = fresh == "000000" ? "111111" : "000000";
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(verify_sms_code("13900000001", wrong), "验证码不正确");
  // This is the fifth wrong try after the loop's four, and it still gets the plain message. The
  // limit shows only on the next call.
  EXPECT_EQ(verify_sms_code("13900000001", ""), "验证码不正确");
  // After five wrong tries even the right code is refused. That refusal drops the code, so one
  // more call is told to get a new one first.
  EXPECT_EQ(verify_sms_code("13900000001", fresh), "尝试次数过多，请重新获取验证码");
  EXPECT_EQ(verify_sms_code("13900000001", fresh), "请先获取验证码");
}

TEST_F(Login, PhoneCodeAccountThenPasswordThenRegister) {
  give_code("13900000001");
  auto r = login({{"method", "phone_code"}, {"phone", "13900000001"}, {"code", "123456"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Compares the whole body, so an extra field such as must_change_password would fail here.
  EXPECT_EQ(body_of(r), (core::Json{{"ok", true}, {"user", {{"phone", "13900000001"}, {"role", "user"}, {"provider", ""}}}}));
  core::Json record = read_users()["users"]["13900000001"];
  // Signing in by code creates the account on first use, with no password stored. The password
  // login below therefore gets its own message, which points to the code or to setting a password.
  EXPECT_EQ(record["login_methods"], core::Json::array({"phone_code"}));
  EXPECT_FALSE(record.contains("password_hash"));
  EXPECT_EQ(record["last_login_at"], static_cast<long long>(now_.load()));

  auto pw = login({{"method", "password"}, {"phone", "13900000001"}, {"password", "secret-1"}});
  EXPECT_EQ(pw.status, 401);
  EXPECT_EQ(error_of(pw), "该账号还没设过密码，请用验证码登录，或点「忘记密码」设置密码");
  EXPECT_EQ(error_of(login({{"method", "password"}, {"phone", "13900000009"}, {"password", "secret-1"}})),
            "该手机号还未注册，请点「注册账号」");
  // The account still has no password, yet the answer is about length: a password of five
  // characters is refused before the account is looked at.
  EXPECT_EQ(error_of(login({{"method", "password"}, {"phone", "13900000001"}, {"password", "12345"}})), "密码至少 6 位");

  // Registering a phone that so far signs in by code adds a password to the same account. Both
  // methods are then listed, with password first.
  register_user("13900000001");
  EXPECT_EQ(read_users()["users"]["13900000001"]["login_methods"], core::Json::array({"password", "phone_code"}));
  EXPECT_NE(password_login("13900000001", "secret-1"), "");
  EXPECT_EQ(error_of(login({{"method", "password"}, {"phone", "13900000001"}, {"password", "wrong-pw"}})), "手机号或密码不正确");
  EXPECT_EQ(error_of(login({{"method", "magic"}})), "未知登录方式");
}

TEST_F(Login, RegisterOverAPasswordKeepsTheCode) {
  register_user("13900000001");
  give_code("13900000001", "654321");
  // The 409 must come before the code is used up. The same code then still signs the user in, so a
  // person who registers by mistake need not wait for another message.
  auto again = login({{"method", "register"}, {"phone", "13900000001"}, {"password", "other-pw"}, {"code", "654321"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error_of(again), "该手机号已注册，请直接登录或用「忘记密码」找回");
  EXPECT_EQ(login({{"method", "phone_code"}, {"phone", "13900000001"}, {"code", "654321"}}).status, 200);
  // 31 characters is one more than the longest password allowed.
  EXPECT_EQ(error_of(login({{"method", "register"}, {"phone", "13900000002"}, {"password", std::string(31, 'x')}})),
            "密码需要 6-30 位");
  auto bad = login({{"method", "register"}, {"phone", "13900000002"}, {"password", "secret-1"}, {"code", "1"}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(error_of(bad), "请先获取验证码");
}

TEST_F(Login, DisabledAccountIsRefusedWithNothingWritten) {
  register_user("13900000001");
  modify_users([](core::Json& store) {
    store["users"]["13900000001"]["disabled"] = true;
    return true;
  });
  // The copy is taken after the account is disabled, so any later difference in the file comes
  // from the refused login.
  const std::string before = *core::read_file(data_ / "users.json");
  const std::size_t sessions_before = session_count();
  // Moves the clock so that a login time written by mistake would differ from the one stored at
  // registration. Without this step the comparison of the file could miss it.
  advance(100);
  auto r = login({{"method", "password"}, {"phone", "13900000001"}, {"password", "secret-1"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error_of(r), "该账号已被禁用，请加客服微信");
  // No headers means no session cookie went out with the refusal.
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(*core::read_file(data_ / "users.json"), before);
  EXPECT_EQ(session_count(), sessions_before);
}

TEST_F(Login, AdministratorNumberBeforeItsFirstSignInIsNoUnregisteredNumber) {
  // No record exists for this number yet, but the answer must be the one for a wrong password, not
  // the one for an unregistered phone. The failed try must not create the record either.
  auto r = login({{"method", "password"}, {"phone", test_support::ADMIN_PHONE}, {"password", "not-the-password"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(error_of(r), "手机号或密码不正确");
  EXPECT_FALSE(read_users()["users"].contains(test_support::ADMIN_PHONE));
}

TEST_F(Login, AdministratorCreationAndRefusals) {
  auto r = login({{"method", "password"}, {"phone", test_support::ADMIN_PHONE}, {"password", test_support::ADMIN_PASSWORD},
                  {"remember", true}});
  // The password from the settings creates the administrator's record at the first sign-in, and
  // the answer asks for a new password.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["must_change_password"], true);
  EXPECT_EQ(body_of(r)["user"]["role"], "admin");
  // "remember" gives the cookie a Max-Age of 2592000 seconds, which is 30 * 86400 or 30 days. The
  // login at the end of this test leaves it out and gets no Max-Age, so a browser drops that
  // cookie when its session ends.
  EXPECT_EQ(r.headers.at(0).second,
            "zuno_session=" + cookie_token(r) + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");
  core::Json admin = read_users()["users"][test_support::ADMIN_PHONE];
  EXPECT_EQ(admin["login_methods"], core::Json::array({"password"}));
  // The administrator's sign-in is not recorded as login activity, so the file is not even
  // created.
  EXPECT_FALSE(std::filesystem::exists(data_ / "login_activity.json"));

  EXPECT_EQ(error_of(login({{"method", "admin"}, {"phone", "13900000001"}, {"password", "x"}})), "管理员手机号不正确");
  EXPECT_EQ(error_of(login({{"method", "admin"}, {"password", "x"}})), "管理员手机号不正确");
  EXPECT_EQ(error_of(login({{"method", "admin"}, {"phone", test_support::ADMIN_PHONE}, {"password", "x"}})), "管理员密码不正确");
  auto ok = login({{"method", "admin"}, {"phone", test_support::ADMIN_PHONE}, {"password", test_support::ADMIN_PASSWORD}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.at(0).second, "zuno_session=" + cookie_token(ok) + "; Path=/; HttpOnly; SameSite=Strict");
}

TEST_F(Login, AdministratorLoginOnAnOrdinaryRecordCountsAsFailure) {
  modify_users([](core::Json& store) {
    // The phone and the password hash both match, but the role is "user". The role alone must make
    // the administrator login fail.
    store["users"][test_support::ADMIN_PHONE] = {{"phone", test_support::ADMIN_PHONE}, {"role", "user"},
                                                 {"password_hash", password_hash(test_support::ADMIN_PASSWORD)}};
    return true;
  });
  for (int i = 0; i < 5; ++i) {
    auto r = login({{"method", "admin"}, {"phone", test_support::ADMIN_PHONE}, {"password", test_support::ADMIN_PASSWORD}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(error_of(r), "管理员密码不正确");
  }
  // The five refusals above counted as failed logins, so the sixth try is locked out like a series
  // of wrong passwords.
  EXPECT_EQ(login({{"method", "admin"}, {"phone", test_support::ADMIN_PHONE}, {"password", test_support::ADMIN_PASSWORD}}).status, 429);
}

TEST_F(Login, ActivityKeepsTheLastTwoHundredOfTheWeek) {
  register_user("13900000001");
  // 250 entries one minute apart cover 15,000 seconds, a little over four hours. All of them lie
  // within the week, so only the cap of 200 can remove the first 50.
  for (int i = 0; i < 250; ++i) {
    advance(60);
    record_login_activity("13900000001", "10.0.0." + std::to_string(i % 3), static_cast<long long>(now_.load()),
                          i % 2 ? "dev-a" : "");
  }
  record_login_activity("13900000002", "10.9.9.9", static_cast<long long>(now_.load()), "");
  core::Json all = read_login_activity();
  // The file must hold exactly the text that json_spaced gives for the same data.
  EXPECT_EQ(*core::read_file(login_activity_path()), core::json_spaced(all));
  ASSERT_EQ(all["13900000001"].size(), 200u);
  // An entry is a list of address, time and device, and new entries go at the end.
  EXPECT_EQ(all["13900000001"].back()[1], static_cast<long long>(now_.load()));
  const long long now = static_cast<long long>(now_.load());
  EXPECT_EQ(login_ip_diversity("13900000001", now), 3);
  EXPECT_EQ(login_device_diversity("13900000001", now), 1);
  // Three addresses are on record and the limit is 2. The detail starts with the address used
  // last, unlike the file, where the newest entry comes last.
  core::Json detail = login_ip_detail("13900000001", now, nullptr, 2);
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail[0]["last"], now);
  // Eight days later the entries are still in the file but count for nothing, so the age is
  // checked on reading and not only on writing.
  EXPECT_EQ(login_ip_diversity("13900000001", now + 8 * 86400), 0);
  // Old two-item entries still count for IPs, not for devices.
  all["13900000002"] = core::Json::array({core::Json::array({"10.1.1.1", now})});
  // Written directly to the file, because record_login_activity would store a third item. The
  // assignment above replaced this phone's earlier entry, so one address is left.
  core::write_file(login_activity_path(), core::json_compact(all));
  EXPECT_EQ(login_ip_diversity("13900000002", now), 1);
  EXPECT_EQ(login_device_diversity("13900000002", now), 0);
}

TEST_F(Login, DeviceHeaderIsRecorded) {
  give_code("13900000001");
  // Builds the request by hand because the device travels in a header, which the fixture's login()
  // is not given in these tests.
  core::HttpRequest r = post("/api/login", {{"method", "phone_code"}, {"phone", "13900000001"}, {"code", "123456"}}, "", "10.0.0.7");
  r.headers.emplace_back("X-Zuno-Device", "abcdef0123456789");
  ASSERT_EQ(handle_login(r).status, 200);
  EXPECT_EQ(read_login_activity()["13900000001"][0],
            core::Json::array({"10.0.0.7", static_cast<long long>(now_.load()), "abcdef0123456789"}));
}

TEST(LoginQr, PublicAddress) {
  // A phone that scans the code cannot reach the server's loopback address, so the LAN address
  // takes its place. The port 8770 from the host text is kept over the server's own 9000.
  EXPECT_EQ(public_login_url_for("[::1]:8770", 9000, "192.168.1.5"), "http://192.168.1.5:8770/?from=wechat-qr");
  // A host name is kept as it is, and without a port in the text the server's port is added.
  EXPECT_EQ(public_login_url_for("zuno.lan", 8768, "192.168.1.5"), "http://zuno.lan:8768/?from=wechat-qr");
  EXPECT_EQ(public_login_url_for("localhost:81", 8768, ""), "http://127.0.0.1:81/?from=wechat-qr");
  EXPECT_EQ(public_login_url_for("", 8768, "10.0.0.2"), "http://10.0.0.2:8768/?from=wechat-qr");
  EXPECT_EQ(public_login_url_for("[fe80::1]", 8768, ""), "http://[fe80::1]:8768/?from=wechat-qr");
  EXPECT_EQ(public_login_url_for("[fe80::1]:8770", 8768, ""), "http://[fe80::1]:8770/?from=wechat-qr");
  // An IPv6 address given without brackets gets them, since a URL needs them to tell the address
  // from the port.
  EXPECT_EQ(public_login_url_for("", 8768, "fd00::5"), "http://[fd00::5]:8768/?from=wechat-qr");
  // Text that is no host or port is not copied into the address.
  EXPECT_EQ(public_login_url_for("evil.example/x?y:80", 8768, "10.0.0.2"), "http://10.0.0.2:80/?from=wechat-qr");
  // The host part is valid and stays, but "80/../x" is no number, so the port falls back to 8768.
  EXPECT_EQ(public_login_url_for("zuno.lan:80/../x", 8768, ""), "http://zuno.lan:8768/?from=wechat-qr");
}

TEST(LoginQr, PngOfEightPixelModulesWithAQuietZone) {
  core::HttpRequest r;
  r.headers.emplace_back("Host", "192.168.1.20:8768");
  core::HttpResponse answer = handle_login_qr(r);
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "image/png");
  EXPECT_EQ(answer.effective_cache_control(), "no-store");
  png_image image{};
  // libpng's simplified reader refuses an image whose version field is not set before the first
  // call.
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, answer.body.data(), answer.body.size()));
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_COLOR, PNG_FORMAT_FLAG_COLOR);
  // "http://192.168.1.20:8768/?from=wechat-qr" (40 bytes) needs version 3 at level M: 29 modules.
  EXPECT_EQ(image.width, (29u + 4u) * 8u);
  // The picture is square, 33 * 8 = 264 pixels a side. The 4 extra modules are the quiet zone, two
  // on each side.
  EXPECT_EQ(image.height, image.width);
  // Asks libpng to convert to one grey byte per pixel, so pixel (x, y) is at y * width + x. It
  // must be set before PNG_IMAGE_SIZE works out the buffer size.
  image.format = PNG_FORMAT_GRAY;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  EXPECT_EQ(pixels[0], 255);                               // quiet zone
  // Two quiet modules of 8 pixels put the first dark module at pixels 16 to 23. This line checks
  // its first corner and the next line the opposite one, which shows that a module is eight pixels
  // wide.
  EXPECT_EQ(pixels[16 * image.width + 16], 0);             // finder pattern corner
  EXPECT_EQ(pixels[23 * image.width + 23], 0);
}

}  // namespace
}  // namespace zuno::accounts
