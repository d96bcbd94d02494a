// An installation in cloud mode in front of a real account center (`zuno serve` in its own
// process): sign-in through the installation, the initial-password lock-down the center reports,
// sessions ended by a password change at the center, administrator rows and cross-site refusal
// on the installation.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "accounts/account_settings.hpp"
#include "accounts/cloud.hpp"
#include "service/endpoint_test_support.hpp"
#include "support/child_process.hpp"
#include "support/free_ports.hpp"

namespace zuno::testing {
namespace {

using core::Json;
namespace fs = std::filesystem;

constexpr const char* ADMIN_PHONE = "13800000000";
constexpr const char* INITIAL_PASSWORD = "center-initial-pw";

// Cuts the header at the first semicolon, so "a=b; HttpOnly" becomes "a=b", ready to be sent back
// as a Cookie header. Without a semicolon the whole value is kept, and without the header the
// result is empty.
std::string cookie_of(const core::HttpClientResponse& r) {
  const std::string set = r.header("Set-Cookie").value_or("");
  return set.substr(0, set.find(';'));
}

// The center, and the installation's account settings pointing at it (set before the
// installation's server starts).
class Center {
 public:
  Center() {
    std::string pattern = (fs::temp_directory_path() / "zuno-center-XXXXXX").string();
    // mkdtemp writes the generated name over the X characters, so it needs the string's own
    // writable buffer.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    fs::create_directories(dir_ / "data");
    port_ = free_port_block(1);
    ChildProcess::Options options;
    // A data directory and HOME of its own keep the center apart from the installation under test
    // and from the user's files. The automatic indexer is off.
    options.set_env = {{"ZUNO_DATA_DIR", (dir_ / "data").string()},
                       {"HOME", dir_.string()},
                       {"ZUNO_ADMIN_PHONE", ADMIN_PHONE},
                       {"ZUNO_ADMIN_PASSWORD", INITIAL_PASSWORD},
                       {"AUTO_INDEX_INTERVAL_SECONDS", "0"}};
    // The child would otherwise inherit this variable from the environment of the test run.
    options.unset_env = {"ZUNO_CLOUD_URL"};
    options.stderr_file = dir_ / "stderr.txt";
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZUNO_EXE_PATH, "--db", (dir_ / "index.sqlite3").string(), "serve",
                                 "--host", "127.0.0.1", "--port", std::to_string(port_)},
        options);
    // Polls for up to 60 s until the version endpoint answers 200. A failure is only remembered
    // here: the test asserts ready() and prints the center's stderr.
    ready_ = wait_until(
        [&] {
          core::HttpClientRequest r;
          r.url = url() + "/api/version";
          r.timeout_sec = 2;
          return core::http_request(r).status == 200;
        },
        60);
    accounts::AccountSettings s;
    s.admin_phone = ADMIN_PHONE;
    s.cloud_base_url = url();
    // These settings are global to the test process, which also runs the installation, so the
    // destructor puts the defaults back. The cache is cleared both times so that no answer from
    // another center is reused.
    accounts::set_account_settings(s);
    accounts::cloud_cache_clear();
  }
  ~Center() {
    accounts::set_account_settings(accounts::AccountSettings{});
    accounts::cloud_cache_clear();
    child_->send_signal(SIGTERM);
    // SIGTERM gets 20 s to work before SIGKILL. The second wait lets the process end before its
    // directory is removed.
    if (!child_->wait_for(20)) child_->send_signal(SIGKILL);
    child_->wait_for(10);
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which matters inside a destructor.
    fs::remove_all(dir_, ec);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool ready() const { return ready_; }
  std::string log() const { return core::read_file(dir_ / "stderr.txt").value_or(""); }

 private:
  fs::path dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<ChildProcess> child_;
};

class CloudMode : public ::testing::Test {
 protected:
  core::HttpClientResponse admin_login() {
    return svc_.post_json("/api/login",
                          {{"method", "admin"}, {"phone", ADMIN_PHONE}, {"password", password_}});
  }
  // Must stay before svc_. Members are built in order, so the center and the account settings
  // exist when the installation starts, and the installation is gone before the center stops.
  Center center_;
  ServiceFixture svc_;
  // The password admin_login() sends. The test updates it after a change if it signs in again
  // later.
  std::string password_ = INITIAL_PASSWORD;
};

TEST_F(CloudMode, TheInstallationFollowsTheCenter) {
  ASSERT_TRUE(center_.ready()) << center_.log();
  auto first = admin_login();
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.header("Set-Cookie").value_or("").find("; HttpOnly; SameSite=Strict"),
            std::string::npos);
  const std::string initial = cookie_of(first);

  // The center says the initial password is still in use: the installation is locked too.
  auto locked = svc_.get("/api/stats", initial);
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(body_json(locked)["code"], "must_change_password");
  // Writing is locked as well as reading, while auth-status below still answers, so a client can
  // learn why.
  EXPECT_EQ(svc_.post_json("/api/set-roots", {{"roots", Json::array()}}, initial).status, 403);
  EXPECT_EQ(body_json(svc_.get("/api/auth-status", initial))["must_change_password"], true);

  auto change = svc_.post_json(
      "/api/change-password",
      {{"old_password", INITIAL_PASSWORD}, {"new_password", "center-new-pw"}}, initial);
  ASSERT_EQ(change.status, 200) << change.body;
  password_ = "center-new-pw";
  // The same cookie works again: the change lifts the lock without a new sign-in.
  EXPECT_EQ(svc_.get("/api/stats", initial).status, 200);
  const Json roots = {
      {"roots", Json::array({{{"path", svc_.library().string()}, {"enabled", true}}})}};
  EXPECT_EQ(svc_.post_json("/api/set-roots", roots, initial).status, 200);

  // Another change at the center ends the other sessions here at once.
  const std::string second = cookie_of(admin_login());
  ASSERT_EQ(svc_.get("/api/stats", second).status, 200);
  ASSERT_EQ(
      svc_.post_json("/api/change-password",
                     {{"old_password", "center-new-pw"}, {"new_password", "center-pw-3"}}, initial)
          .status,
      200);
  // The session that made the change survives, and the other one has to sign in again.
  EXPECT_EQ(svc_.get("/api/stats", initial).status, 200);
  EXPECT_EQ(svc_.get("/api/stats", second).status, 401);

  // An ordinary account of the center is refused the administrator rows here.
  ASSERT_EQ(svc_.post_json("/api/user-create",
                           {{"phone", "13900000001"}, {"password", "secret-11"}}, initial)
                .status,
            200);
  auto user = svc_.post_json(
      "/api/login", {{"method", "password"}, {"phone", "13900000001"}, {"password", "secret-11"}});
  ASSERT_EQ(user.status, 200) << user.body;
  // The account itself works and may read the statistics, so the refusal below concerns its
  // rights, not its session.
  EXPECT_EQ(svc_.get("/api/stats", cookie_of(user)).status, 200);
  auto refused = svc_.post_json("/api/set-roots", roots, cookie_of(user));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body_json(refused)["error"], "需要管理员权限");

  // Forwarded paths are refused from other sites before anything is forwarded.
  core::HttpClientRequest cross;
  cross.method = "POST";
  cross.url = svc_.url("/api/user-create");
  // Another port on the same host is already another origin.
  cross.headers = {{"Origin", "http://127.0.0.1:1"}, {"Content-Type", "application/json"}};
  cross.body = core::json_compact(Json{{"phone", "13900000002"}, {"password", "secret-22"}});
  // Sent with the administrator's valid cookie, so only the foreign Origin can be the reason for
  // the refusal.
  auto blocked = svc_.request(cross, initial);
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(body_json(blocked)["error"], "跨站请求被拒绝");
  // Asks for the user list to show that the refused request created nothing: it holds the
  // administrator and the one ordinary account.
  Json users = body_json(svc_.get("/api/users", initial))["users"];
  for (const auto& u : users) EXPECT_NE(u["phone"], "13900000002");
  EXPECT_EQ(users.size(), 2u);
}

}  // namespace
}  // namespace zuno::testing
