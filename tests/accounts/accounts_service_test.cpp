// The accounts through the real HTTP server: the gate, the login flows, the administrator's
// initial password, and a client installation whose account center is a second server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "accounts/account_settings.hpp"
#include "accounts/accounts_api.hpp"
#include "accounts/cloud.hpp"
#include "accounts/sms_codes.hpp"
#include "accounts/users.hpp"
#include "core/fs.hpp"
#include "core/http_client.hpp"
#include "core/text.hpp"
#include "settings/temp_data_dir.hpp"
#include "support/free_ports.hpp"
#include "support/loopback_server.hpp"
#include "support/service_fixture.hpp"

// Drives the account endpoints over loopback HTTP and checks statuses, JSON bodies, cookies and
// the files left on disk. A test puts its settings in force first and starts a ServiceFixture
// afterwards; settings and accounts clock live outside the fixture object, so TearDown resets
// both. A session travels as the name=value text cut from a login answer and sent back with later
// requests. In the last test a request goes from the client server through a recording tap to a
// separate center process, so both ends and the traffic between them can be inspected.
extern char** environ;

namespace zuno::accounts {
namespace {
namespace fs = std::filesystem;
using zuno::testing::LoopbackServer;
using zuno::testing::ServiceFixture;

// Must stay equal to the ZUNO_ADMIN_PHONE that CenterProcess sets, since the last test signs in to
// the center with this constant.
constexpr const char* ADMIN = "13800000000";

// A body that does not parse becomes a null Json, so the comparison at the call site fails as an
// ordinary expectation instead of throwing.
core::Json json_of(const core::HttpClientResponse& r) {
  auto parsed = core::json_parse(r.body);
  return parsed ? *parsed : core::Json();
}

// "zuno_session=..." from a login answer.
std::string session_cookie(const core::HttpClientResponse& r) {
  // A missing header gives an empty string. Without a semicolon find returns npos and substr keeps
  // the whole text; "zuno_session=abc; Path=/" becomes "zuno_session=abc".
  std::string value = r.header("Set-Cookie").value_or("");
  return value.substr(0, value.find(';'));
}

class AccountsService : public ::testing::Test {
 protected:
  // Settings in force before the server starts; the clock stays the wall clock unless a test
  // drives it.
  void use_settings(const std::function<void(AccountSettings&)>& change) {
    // Begins from default settings on each call, so nothing is inherited from an earlier test. The
    // change runs last and can override the administrator values, as the generated-password test
    // does with an empty password.
    AccountSettings s;
    s.admin_phone = ADMIN;
    s.admin_password = "initial-admin-pw";
    change(s);
    set_account_settings(s);
  }
  void TearDown() override {
    // Tests install clocks that capture a local variable by reference; the clock has to be dropped
    // here before a later test could read through it.
    set_accounts_clock({});
    set_account_settings(AccountSettings{});
  }
};

TEST_F(AccountsService, GateSessionsAndThrottleThroughTheServer) {
  use_settings([](AccountSettings&) {});
  // Atomic because the server reads the clock from its own threads while the test moves it. It is
  // declared before the server and therefore outlives it.
  std::atomic<double> now{1'800'000'000.0};
  set_accounts_clock([&] { return now.load(); });
  ServiceFixture svc;
  EXPECT_EQ(svc.get("/api/stats").status, 401);
  EXPECT_EQ(json_of(svc.get("/api/stats"))["error"], "请先登录");
  EXPECT_EQ(json_of(svc.get("/api/auth-status")), (core::Json{{"authenticated", false}}));

  // The administrator creates a colleague's account (no SMS relay on this LAN).
  auto admin = svc.post_json("/api/login", {{"method", "admin"}, {"phone", ADMIN}, {"password", "initial-admin-pw"}});
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string admin_cookie = session_cookie(admin);
  // The same creation is refused while the initial password is in force and accepted after the
  // change below, with the same cookie: changing the password keeps the session that did it.
  EXPECT_EQ(svc.post_json("/api/user-create", {{"phone", "13900000001"}, {"password", "secret-1"}}, admin_cookie).status, 403);
  ASSERT_EQ(svc.post_json("/api/change-password", {{"old_password", "initial-admin-pw"}, {"new_password", "admin-pw-2"}}, admin_cookie).status, 200);
  auto created = svc.post_json("/api/user-create", {{"phone", "13900000001"}, {"password", "secret-1"}}, admin_cookie);
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(svc.post_json("/api/user-create", {{"phone", "13900000001"}, {"password", "secret-1"}}, admin_cookie).status, 409);

  auto login = [&](const std::string& password) {
    return svc.post_json("/api/login", {{"method", "password"}, {"phone", "13900000001"}, {"password", password}});
  };
  std::vector<std::string> cookies;
  // The clock moves a second after each login, so the three sessions have distinct ages. The third
  // login ends the oldest, which makes cookies[0] the signed-out one and leaves cookies[2] valid.
  for (int i = 0; i < 3; ++i) {
    auto r = login("secret-1");
    ASSERT_EQ(r.status, 200) << r.body;
    // Without "remember" the cookie has no Max-Age: the searched text joins Path directly to
    // HttpOnly, so a lifetime in between would break the match.
    EXPECT_NE(r.header("Set-Cookie").value_or("").find("; Path=/; HttpOnly; SameSite=Strict"), std::string::npos);
    cookies.push_back(session_cookie(r));
    now = now.load() + 1;
  }
  EXPECT_EQ(svc.get("/api/stats", cookies[0]).status, 401);
  // The kicked mark is handed out once. The first status query receives it and the second sees a
  // plain signed-out answer, so the order of these two checks matters; the refused stats request
  // before them does not use it up.
  EXPECT_EQ(json_of(svc.get("/api/auth-status", cookies[0])), (core::Json{{"authenticated", false}, {"kicked", true}}));
  EXPECT_EQ(json_of(svc.get("/api/auth-status", cookies[0])), (core::Json{{"authenticated", false}}));
  EXPECT_EQ(json_of(svc.get("/api/auth-status", cookies[2]))["user"]["phone"], "13900000001");
  // Two session cookies: the first one counts.
  EXPECT_EQ(json_of(svc.get("/api/auth-status", cookies[2] + "; " + cookies[0]))["authenticated"], true);
  // With the ended session in front the answer is signed out, although a valid one follows: there
  // is no fallback to the second cookie.
  EXPECT_EQ(json_of(svc.get("/api/auth-status", cookies[0] + "; " + cookies[2]))["authenticated"], false);

  // Five failures lock the number. The right password then gets 429 too, so the lock is decided
  // before the password counts.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("wrong-pw").status, 401);
  auto locked = login("secret-1");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(json_of(locked)["error"], "失败次数过多，请 10 分钟后再试");
  // The lock lasts 600 seconds. After 539 of them 61 remain, which the message rounds up to 2
  // minutes. Another 62 seconds make 601, and the login passes, so the refused attempt at 539 did
  // not restart the lock.
  now = now.load() + 600 - 61;
  EXPECT_EQ(json_of(login("secret-1"))["error"], "失败次数过多，请 2 分钟后再试");
  now = now.load() + 62;
  EXPECT_EQ(login("secret-1").status, 200);

  // Sent without a session cookie: logging out while signed out still succeeds, and the empty
  // value with Max-Age=0 makes a browser drop its cookie.
  auto out = svc.post_json("/api/logout", core::Json::object());
  EXPECT_EQ(json_of(out), (core::Json{{"ok", true}}));
  EXPECT_EQ(out.header("Set-Cookie").value_or(""), "zuno_session=; Path=/; Max-Age=0; SameSite=Strict");

  auto qr = svc.get("/api/login-qr");
  EXPECT_EQ(qr.status, 200);
  EXPECT_EQ(qr.header("Content-Type").value_or(""), "image/png");
  // Byte 0 of the PNG signature is not a letter, so the readable part is taken from index 1.
  EXPECT_EQ(qr.body.substr(1, 3), "PNG");
  // Carries a live session, so being signed out cannot be the cause of the refusal; it is the file
  // scheme that is turned down.
  EXPECT_EQ(json_of(svc.post_json("/api/open-url", {{"url", "file:///etc/passwd"}}, cookies[2]))["error"],
            "只允许打开 http(s) 链接");
}

TEST_F(AccountsService, SmsRelayRegistrationAndConcurrentAccounts) {
  // Plays the SMS relay: it gives the same answer to each message and keeps the request, which is
  // where the test reads the code. It must exist before the settings, because its port is part of
  // the address.
  LoopbackServer relay([](const core::HttpRequest&) { return core::json_response({{"code", 200}}); });
  use_settings([&](AccountSettings& s) { s.sms_push_url = relay.url("/sms?token=secret-token"); });
  ServiceFixture svc;
  auto sent = svc.post_json("/api/login", {{"method", "send_code"}, {"phone", "13900000001"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  // The generated code is not in the HTTP answer the test checks, so it is taken from the message
  // the relay received. If nothing was sent, at(0) throws and the test fails here.
  const std::string code = core::Json::parse(relay.requests().at(0).body)["code"];
  // The number was unknown until now: signing in by code creates the account. It has no password
  // yet, which is what the password login below is told.
  auto first = svc.post_json("/api/login", {{"method", "phone_code"}, {"phone", "13900000001"}, {"code", code}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json_of(svc.post_json("/api/login", {{"method", "password"}, {"phone", "13900000001"}, {"password", "secret-1"}}))["error"],
            "该账号还没设过密码，请用验证码登录，或点「忘记密码」设置密码");
  EXPECT_EQ(svc.post_json("/api/login", {{"method", "send_code"}, {"phone", "13900000001"}}).status, 400);

  // The relay address carries its token: it never reaches the runtime log.
  std::string log = core::read_file(svc.data_dir() / "zuno-runtime.log.jsonl").value_or("");
  // The entry has to be present first; in an empty or missing log the absence of the token would
  // prove nothing.
  EXPECT_NE(log.find("sms_sent"), std::string::npos);
  EXPECT_EQ(log.find("secret-token"), std::string::npos);

  // 32 registrations at once: every account is there afterwards.
  for (int i = 0; i < 32; ++i) set_sms_code_for_tests("139100000" + std::to_string(10 + i), "123456", 4e9);
  // The numbers run from 13910000010 to 13910000041: nine fixed digits plus 10 + i keep them at
  // eleven digits for all 32.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&, i] {
      // The index is captured by value because the loop moves on while the request runs. The
      // thread just counts successes; the comparison waits until all threads are joined.
      auto r = svc.post_json("/api/login", {{"method", "register"}, {"phone", "139100000" + std::to_string(10 + i)},
                                            {"password", "secret-1"}, {"code", "123456"}});
      if (r.status == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 32);
  // Reads the store itself, since 32 answers of 200 would not reveal a registration overwritten by
  // another one saving at the same time.
  core::Json users = read_users()["users"];
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(users.contains("139100000" + std::to_string(10 + i))) << i;
  for (const char* name : {"users.json", "users.json.bak", "sessions.json", "login_activity.json"}) {
    // The mask 0777 drops the file type bits, leaving the permissions: read and write for the
    // owner, nothing for others.
    struct stat st {};
    ASSERT_EQ(::stat((svc.data_dir() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(AccountsService, GeneratedInitialAdministratorPassword) {
  // With no password configured, starting the server generates one and leaves it in a file in the
  // data directory.
  use_settings([](AccountSettings& s) { s.admin_password = ""; });
  ServiceFixture svc;
  const fs::path file = svc.data_dir() / "admin-initial-password.txt";
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string password = core::read_file(file).value();
  EXPECT_GE(password.size(), 12u);

  // The empty configured password must not work as a password itself.
  EXPECT_EQ(svc.post_json("/api/login", {{"method", "admin"}, {"phone", ADMIN}, {"password", ""}}).status, 401);
  auto r = svc.post_json("/api/login", {{"method", "admin"}, {"phone", ADMIN}, {"password", password}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["must_change_password"], true);
  const std::string cookie = session_cookie(r);
  struct Probe {
    const char* method;
    const char* path;
  } admin_only[] = {{"GET", "/api/users"},         {"GET", "/api/admin-activity"},
                    {"POST", "/api/user-update"},  {"POST", "/api/user-create"},
                    {"POST", "/api/feedback-reply"}, {"POST", "/api/tutorial"}};
  // The POST probes send an empty object and still get the must_change_password code, so this gate
  // answers before the missing fields are noticed.
  for (const auto& p : admin_only) {
    auto answer = std::string(p.method) == "GET" ? svc.get(p.path, cookie) : svc.post_json(p.path, core::Json::object(), cookie);
    EXPECT_EQ(answer.status, 403) << p.path;
    EXPECT_EQ(json_of(answer)["code"], "must_change_password") << p.path;
  }
  // Choosing the generated password again is refused like a default one, and the file holding it
  // survives the refused attempt. The successful change below removes it and opens the
  // administrator paths to the same session.
  EXPECT_EQ(json_of(svc.post_json("/api/change-password", {{"old_password", password}, {"new_password", password}}, cookie))["error"],
            "新密码不能是默认密码");
  EXPECT_TRUE(fs::exists(file));
  ASSERT_EQ(svc.post_json("/api/change-password", {{"old_password", password}, {"new_password", "chosen-pw-1"}}, cookie).status, 200);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(svc.get("/api/users", cookie).status, 200);
  EXPECT_EQ(json_of(svc.get("/api/auth-status", cookie))["must_change_password"], false);
}

// A second Zuno server, as its own process, serving as the account center.
class CenterProcess {
 public:
  // A process of its own gives the center separate settings, clock and data directory from the
  // client installation in this process. A constructor cannot return failure, so a spawn or
  // start-up that does not succeed leaves ready_ false, which the test has to check before using
  // the address.
  CenterProcess() {
    root_ = test_support::make_temp_dir("zuno-center");
    fs::create_directories(root_ / "library");
    port_ = free_port();
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      // Inherited settings are left out so that the shell running the tests cannot influence the
      // center, and so that the names added below do not appear twice.
      if (v.starts_with("ZUNO_") || v.starts_with("AUTO_INDEX")) continue;
      env_text.emplace_back(v);
    }
    env_text.push_back("ZUNO_DATA_DIR=" + (root_ / "data").string());
    env_text.push_back("ZUNO_ADMIN_PHONE=13800000000");
    env_text.push_back("ZUNO_ADMIN_PASSWORD=center-initial-pw");
    env_text.push_back("AUTO_INDEX_INTERVAL_SECONDS=0");
    std::vector<std::string> args = {ZUNO_EXE_PATH, "--root", (root_ / "library").string(), "serve",
                                     "--host", "127.0.0.1", "--port", std::to_string(port_)};
    // These arrays hold raw pointers into args and env_text. Both must be complete by now, as
    // growing them could move the strings, and must live until posix_spawn returns. The null entry
    // marks the end of each array.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output and standard error to /dev/null, keeping them out of the
    // test's own output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn reports failure through its return value, and the pid is then unspecified; 0 is
    // set to mean that there is no child.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    // Up to 200 probes with 50 ms pauses give about 10 seconds when connections are refused at
    // once, and longer when probes run into their 1 second limit. Without a child the loop is
    // skipped.
    for (int i = 0; i < 200 && pid_; ++i) {
      core::HttpClientRequest probe;
      probe.url = url("/api/version");
      probe.timeout_sec = 1;
      if (core::http_request(probe).status == 200) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~CenterProcess() {
    // The check matters beyond tidiness: kill with pid 0 would signal the test's own process
    // group.
    if (pid_) {
      ::kill(pid_, SIGTERM);
      // Waiting reaps the child and makes sure it has stopped writing before its directory is
      // removed.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // The error_code form does not throw on a filesystem error, which would end the program inside
    // a destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  bool ready() const { return ready_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  fs::path data_dir() const { return root_ / "data"; }

 private:
  static int free_port() { return zuno::testing::free_port_block(1); }
  fs::path root_;
  int port_ = 0;
  pid_t pid_ = 0;
  bool ready_ = false;
};

// Passes every request on to the center unchanged and keeps a copy of what arrived.
core::HttpResponse relay_to(const std::string& base, const core::HttpRequest& r) {
  core::HttpClientRequest out;
  out.method = r.method;
  // The target includes the query string, and the base must come without a trailing slash because
  // the target begins with one.
  out.url = base + r.target;
  for (const auto& h : r.headers) {
    std::string lower = core::ascii_lower(h.first);
    // These headers describe the connection from client to tap. Copied along, they would name the
    // wrong host and could contradict the length of the new request.
    if (lower == "host" || lower == "content-length" || lower == "connection") continue;
    out.headers.push_back(h);
  }
  out.body = r.body;
  core::HttpClientResponse answer = core::http_request(out);
  core::HttpResponse back;
  // A forward that fails is shown to the client as 502 instead of an unusable status.
  back.status = answer.ok ? answer.status : 502;
  back.content_type = answer.header("Content-Type").value_or("application/json; charset=utf-8");
  back.body = answer.body;
  back.cache_control = answer.header("Cache-Control");
  // Walks through the headers because Set-Cookie may occur more than once. Apart from these, only
  // the content type and cache control are passed back.
  for (const auto& h : answer.headers)
    if (core::ascii_lower(h.first) == "set-cookie") back.headers.push_back(h);
  return back;
}

TEST_F(AccountsService, ClientInstallationSignsInThroughTheCenter) {
  // The order is fixed by the addresses: the tap needs the center's, the settings need the tap's,
  // and the client server starts with those settings in force.
  CenterProcess center;
  ASSERT_TRUE(center.ready());
  const std::string center_base = center.url("");
  LoopbackServer tap([&](const core::HttpRequest& r) { return relay_to(center_base, r); });
  use_settings([&](AccountSettings& s) { s.cloud_base_url = tap.url(""); });
  // Drives the client alone. The center, in its own process, keeps its own time, so moving this
  // clock ages what the client remembers and not the center's sessions.
  std::atomic<double> now{1'800'000'000.0};
  set_accounts_clock([&] { return now.load(); });
  ServiceFixture client;

  // Through the client installation: the center's administrator creates an account.
  auto admin = client.post_json("/api/login", {{"method", "admin"}, {"phone", ADMIN}, {"password", "center-initial-pw"}});
  // The password belongs to the center and differs from the local initial one, so a 200 means that
  // the center judged it.
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string admin_cookie = session_cookie(admin);
  ASSERT_EQ(client.post_json("/api/change-password", {{"old_password", "center-initial-pw"}, {"new_password", "center-pw-2"}},
                             admin_cookie).status, 200);
  ASSERT_EQ(client.post_json("/api/user-create", {{"phone", "13900000001"}, {"password", "secret-1"}}, admin_cookie).status, 200);
  EXPECT_TRUE(find_user(read_users(), "13900000001") == nullptr);  // nothing stored on the client

  // Built by hand to control the exact headers and body, which are compared below with what
  // arrived at the tap.
  core::HttpClientRequest r;
  r.method = "POST";
  r.url = client.url("/api/login");
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Cookie", "theme=dark"}};
  r.body = R"({"method":"password","phone":"13900000001","password":"secret-1","remember":true})";
  auto login = core::http_request(r);
  ASSERT_EQ(login.status, 200) << login.body;
  auto seen = tap.requests().back();
  EXPECT_EQ(seen.path, "/api/login");
  EXPECT_EQ(seen.body, r.body);
  EXPECT_EQ(seen.header("Content-Type").value_or(""), "application/json; charset=utf-8");
  EXPECT_EQ(seen.header("Cookie").value_or(""), "theme=dark");
  // The request above did not contain this header: the client installation adds its own device id
  // while forwarding.
  const std::string device = get_device_id();
  EXPECT_EQ(seen.header("X-Zuno-Device").value_or(""), device);
  // The center's cookie reaches the browser unchanged, and the center recorded the device.
  const std::string set_cookie = login.header("Set-Cookie").value_or("");
  // With "remember" set the cookie carries a lifetime of 2592000 seconds, which is 30 days.
  EXPECT_NE(set_cookie.find("; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict"), std::string::npos);
  core::Json activity = core::Json::parse(core::read_file(center.data_dir() / "login_activity.json").value());
  // An activity entry is an array with the device id at index 2; the newest entry is at the back.
  EXPECT_EQ(activity["13900000001"].back()[2], device);

  // Gated local paths ask the center, at most once a minute per token (signed in, an unknown
  // path is 404; signed out, 401).
  const std::string cookie = session_cookie(login);
  // Counted from here, the first request asks the center, the one at 30 seconds uses the
  // remembered answer, and the one at 30 + 31 = 61 seconds asks again: two in total.
  const std::size_t before = tap.request_count();
  EXPECT_EQ(client.get("/api/nothing", cookie).status, 404);
  now = now.load() + 30;
  EXPECT_EQ(client.get("/api/nothing", cookie).status, 404);
  EXPECT_EQ(tap.request_count(), before + 1);
  now = now.load() + 31;
  EXPECT_EQ(client.get("/api/nothing", cookie).status, 404);
  EXPECT_EQ(tap.request_count(), before + 2);
  EXPECT_EQ(json_of(client.get("/api/auth-status", cookie))["user"]["phone"], "13900000001");
  // The center does not know this token, so the gate answers 401 before the unknown path could
  // become a 404.
  EXPECT_EQ(client.get("/api/nothing", "zuno_session=forged").status, 401);
  // The login QR code comes from the center, so it shows the center's address.
  EXPECT_EQ(client.get("/api/login-qr").header("Content-Type").value_or(""), "image/png");
  EXPECT_EQ(tap.requests().back().path, "/api/login-qr");
}

}  // namespace
}  // namespace zuno::accounts
