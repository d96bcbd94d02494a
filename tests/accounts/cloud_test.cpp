/*
 * Tests how an installation works with an account center, with a loopback server in the center's
 * role that answers by path and session token. SetUp starts that server and puts its address in
 * the settings; the handlers are then called directly, and the requests that reached the server
 * show what was forwarded or remembered. The outage tests stop the server and keep its port as the
 * address, while the fixture's clock ages the remembered sign-in checks.
 */
#include "accounts/cloud.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "accounts_fixture.hpp"
#include "core/fs.hpp"
#include "support/loopback_server.hpp"

namespace zuno::accounts {
namespace {
using test_support::AccountsTest;
using zuno::testing::LoopbackServer;

TEST(CloudAddress, BuildConstantFirstThenEnvironment) {
  // Words such as off, local and none count as no address, whatever their case and surrounding
  // spaces.
  EXPECT_EQ(resolve_cloud_base_url("OFF", ""), "");
  EXPECT_EQ(resolve_cloud_base_url(" Local ", " none "), "");
  // Trailing slashes go, even two of them, so that a path beginning with a slash can be appended.
  EXPECT_EQ(resolve_cloud_base_url("", " http://center:8768// "), "http://center:8768");
  // An off in the first argument does not settle the matter: it merely leaves the choice to the
  // second.
  EXPECT_EQ(resolve_cloud_base_url("off", "http://env"), "http://env");
  EXPECT_EQ(resolve_cloud_base_url("http://built/", "http://env"), "http://built");
}

class Cloud : public AccountsTest {
 protected:
  void SetUp() override {
    // The base is set up first, and the server must be running before its address can go into the
    // settings.
    AccountsTest::SetUp();
    center_ = std::make_unique<LoopbackServer>([this](const core::HttpRequest& r) { return answer(r); });
    configure([this](AccountSettings& s) { s.cloud_base_url = center_->url(""); });
  }
  core::HttpResponse answer(const core::HttpRequest& r) {
    // Two tokens are known here; any other gets the signed-out answer.
    if (r.path == "/api/auth-status") {
      if (r.session_token == "good") return core::json_response({{"authenticated", true}, {"user", {{"phone", "13900000001"}, {"role", "user"}}}});
      if (r.session_token == "admin")
        return core::json_response({{"authenticated", true}, {"user", {{"phone", "13800000000"}, {"role", "admin"}}}, {"must_change_password", true}});
      return core::json_response({{"authenticated", false}});
    }
    if (r.path == "/api/login")
      return core::json_response({{"ok", true}}, 200, {{"Set-Cookie", "zuno_session=tok; Path=/; HttpOnly; SameSite=Lax"}});
    // The query is the status to answer with, so /api/odd?299 gives 299.
    if (r.path == "/api/odd") return core::json_response({{"odd", true}}, std::stoi(r.query));
    return core::error_response(404, "Not found");
  }
  std::unique_ptr<LoopbackServer> center_;
};

TEST_F(Cloud, ForwardsTheRequestAndPassesSetCookieBack) {
  ASSERT_TRUE(cloud_mode());
  EXPECT_TRUE(is_cloud_proxy_path("/api/user-create"));
  EXPECT_FALSE(is_cloud_proxy_path("/api/admin-activity"));
  core::HttpRequest r = post("/api/login?x=1", {{"method", "password"}, {"phone", "13900000001"}});
  r.headers.emplace_back("Cookie", "zuno_session=old; other=1");
  // Headers are forwarded by selection: this one must not arrive, while the cookie and content
  // type must.
  r.headers.emplace_back("X-Ignored", "1");
  // Fills the remembered answer for this token, so that the last lines can show that it was thrown
  // away.
  cloud_auth_info("good");
  core::HttpResponse out = proxy_to_cloud(r);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"ok": true})");
  EXPECT_EQ(out.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(out.effective_cache_control(), "no-store");
  ASSERT_EQ(out.headers.size(), 1u);
  EXPECT_EQ(out.headers[0], (std::pair<std::string, std::string>{"Set-Cookie", "zuno_session=tok; Path=/; HttpOnly; SameSite=Lax"}));
  auto seen = center_->requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/login?x=1");
  EXPECT_EQ(seen.body, r.body);
  EXPECT_EQ(seen.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(seen.header("Cookie").value_or(""), "zuno_session=old; other=1");
  EXPECT_EQ(seen.header("X-Zuno-Device").value_or(""), get_device_id());
  EXPECT_FALSE(seen.header("X-Ignored").has_value());
  // The Set-Cookie emptied the cache: the next check asks again.
  std::size_t before = center_->request_count();
  cloud_auth_info("good");
  // The clock has not moved, so a remembered answer would still have served; the extra request
  // proves it was gone.
  EXPECT_EQ(center_->request_count(), before + 1);
}

TEST_F(Cloud, StatusMappingAndUnreachableCenter) {
  // Pairs of the center's status and the one passed on: 599 becomes 502 and 299 becomes 200, while
  // 418 and 201 go through unchanged.
  for (auto [sent, shown] : {std::pair{599, 502}, {299, 200}, {418, 418}, {201, 201}}) {
    core::HttpRequest r = get("/api/odd?" + std::to_string(sent));
    r.target = "/api/odd?" + std::to_string(sent);
    EXPECT_EQ(proxy_to_cloud(r).status, shown) << sent;
  }
  // The port has to be read before reset destroys the server.
  int port = center_->port();
  center_.reset();
  configure([port](AccountSettings& s) { s.cloud_base_url = "http://127.0.0.1:" + std::to_string(port); });
  core::HttpResponse down = proxy_to_cloud(get("/api/users"));
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(body_of(down), (core::Json{{"error", "连不上账号服务器,请检查网络后重试"}, {"code", "cloud_unreachable"}}));
}

TEST_F(Cloud, AuthCacheAndOutageGrace) {
  auto checks = [&] { return center_->request_count(); };
  EXPECT_TRUE(current_user(get("/api/stats", "good")).has_value());
  advance(30);
  EXPECT_TRUE(current_user(get("/api/stats", "good")).has_value());
  // The first check asks the center and the one 30 seconds later does not. At 30 + 31 = 61 seconds
  // the answer is too old and a second request follows.
  EXPECT_EQ(checks(), 1u);
  advance(31);
  EXPECT_TRUE(current_user(get("/api/stats", "good")).has_value());
  EXPECT_EQ(checks(), 2u);
  EXPECT_FALSE(current_user(get("/api/stats", "bad")).has_value());

  // The center goes away: a check 5 hours old still signs in (degraded), 13 hours does not.
  int port = center_->port();
  center_.reset();
  configure([port](AccountSettings& s) { s.cloud_base_url = "http://127.0.0.1:" + std::to_string(port); });
  advance(5 * 3600);
  core::Json degraded = cloud_auth_info("good");
  EXPECT_EQ(degraded["_degraded"], true);
  EXPECT_TRUE(current_user(get("/api/stats", "good")).has_value());
  // 5 + 8 = 13 hours since the center last confirmed the token.
  advance(8 * 3600);
  EXPECT_EQ(cloud_auth_info("good"), (core::Json{{"authenticated", false}, {"_cloud_down", true}}));
  // require_auth returns nothing when a request may pass, so a value here is the refusal.
  EXPECT_FALSE(require_auth(get("/api/stats", "good")) == std::nullopt);
}

TEST_F(Cloud, AdministratorGateFollowsTheCenter) {
  // The role alone makes an administrator, but require_admin still refuses while the center
  // reports that the password must be changed.
  EXPECT_TRUE(is_admin_user(get("/", "admin")));
  auto refused = require_admin(get("/api/admin-activity", "admin"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(body_of(*refused)["code"], "must_change_password");
  EXPECT_EQ(error_of(*require_admin(get("/", "good"))), "需要管理员权限");
}

TEST_F(Cloud, DeviceIdCreatedOnceAndReplacedWhenShort) {
  std::filesystem::create_directories(data_);
  // Too short to be accepted as an id, so the eight threads below race to replace it and must
  // agree on one result.
  core::write_file(data_ / "device_id.txt", "short");
  std::set<std::string> ids;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      std::string id = get_device_id();
      // Guards the set, which the threads fill at the same time.
      std::lock_guard lock(m);
      ids.insert(id);
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = *ids.begin();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A version 4 UUID without dashes has its version digit at index 12.
  EXPECT_EQ(id[12], '4');
  EXPECT_EQ(*core::read_file(data_ / "device_id.txt"), id);
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "device_id.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Drops the id held in memory, so the next call has to find the same one in the file.
  forget_device_id_for_tests();
  EXPECT_EQ(get_device_id(), id);
}

}  // namespace
}  // namespace zuno::accounts
