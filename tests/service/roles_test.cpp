// Who may call what, through a real server on a loopback port: administrator rows, the rows
// every signed-in user keeps, the rows that act on the server's own machine (a client bound to
// 127.0.0.2 is another machine), sessions ended by a password change and the lock-down of a
// session that still has the initial administrator password.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "accounts/account_settings.hpp"
#include "accounts/os_open.hpp"
#include "service/endpoint_test_support.hpp"
#include "service/open_path.hpp"
#include "service/raw_http.hpp"

namespace zuno::testing {
namespace {

using core::Json;
namespace fs = std::filesystem;

// The fixed administrator number that KnownAdmin puts in the settings and the lock-down test signs
// in with, so both must use this constant.
constexpr const char* ADMIN_PHONE = "13800000000";
constexpr const char* INITIAL_PASSWORD = "initial-admin-pw";

// One request over a socket bound to `source` (another loopback address is another machine to
// the server); the whole answer.
std::string exchange_from(const char* source, int port, const std::string& request) {
  // SOCK_CLOEXEC keeps the descriptor out of any child process started while the exchange is open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialised, so the port stays 0 and the kernel picks a free one at bind; only the source
  // address is chosen by the caller.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  // Binding before connecting is what fixes the source address the server sees. A failed bind is
  // recorded as a test failure and gives an empty answer, so the caller's status check fails too.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    ADD_FAILURE() << "cannot bind " << source;
    return {};
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    ADD_FAILURE() << "cannot connect from " << source;
    return {};
  }
  std::string answer;
  std::string_view rest = request;
  // send may take only part of the data, so the loop drops what was sent and goes on with the
  // rest. On an error it stops sending but still reads whatever answer came back.
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error result; without it
    // SIGPIPE could end the whole test process.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  char buf[16384];
  // Reads until recv gives 0 or an error. The end of the answer is not worked out from
  // Content-Length, so the loop finishes only once the server closes the connection.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// Builds the request by hand, because exchange_from sends bytes over its own bound socket. An
// empty cookie leaves out the Cookie header altogether, which is how the tests make an anonymous
// call.
std::string post_request(int port, const std::string& path, const std::string& cookie,
                         const Json& body) {
  const std::string text = core::json_compact(body);
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!cookie.empty()) r += "Cookie: " + cookie + "\r\n";
  // Content-Length counts bytes, and size() on the UTF-8 text gives just that; an empty object,
  // {}, is sent with length 2.
  r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
       "\r\n\r\n" + text;
  return r;
}

// Sends the Cookie header even when the cookie is empty, unlike post_request, so it suits
// signed-in callers.
std::string get_request(int port, const std::string& path, const std::string& cookie) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nCookie: " + cookie + "\r\n\r\n";
}

// Takes the body out of a raw answer and parses it. A body that is not JSON gives a null value, so
// a comparison with an expected object fails instead of reading a missing result.
Json raw_json(const std::string& answer) {
  auto parsed = core::json_parse(service::testing::body_of(answer));
  return parsed ? *parsed : Json();
}

// Keeps the part before the first semicolon: "name=value; Path=/" becomes "name=value", ready to
// be sent back as a Cookie header. With no semicolon find returns npos and the whole text is kept;
// a missing header gives an empty string, which the callers would send as no session.
std::string cookie_of(const core::HttpClientResponse& r) {
  const std::string set = r.header("Set-Cookie").value_or("");
  return set.substr(0, set.find(';'));
}

// Stands in for the launcher that would start a program: it only stores each argument list, so a
// test can count the launches and nothing opens on the machine running it.
class RecordingLauncher : public service::PathLauncher {
 public:
  void start(const std::vector<std::string>& argv) override { started.push_back(argv); }
  std::vector<std::vector<std::string>> started;
};

// Account settings with a known initial administrator password, in force before the server
// starts and restored afterwards.
class KnownAdmin {
 public:
  KnownAdmin() {
    accounts::AccountSettings s;
    s.admin_phone = ADMIN_PHONE;
    s.admin_password = INITIAL_PASSWORD;
    accounts::set_account_settings(s);
  }
  ~KnownAdmin() { accounts::set_account_settings(accounts::AccountSettings{}); }
};

class Roles : public ::testing::Test {
 protected:
  // Static because it runs inside the initialiser of svc_, while the fixture is still being built.
  // It hands the server run's runner, so index runs in these tests go through run_ and not through
  // the product's own indexing.
  static ServiceFixture::Options held_options(HeldRun& run) {
    ServiceFixture::Options o;
    o.state_options.runner = run.runner();
    return o;
  }
  void TearDown() override {
    // The release comes before the wait: a run still held would keep the index active. Only when
    // no run is left are the launcher and browser opener put back, ahead of the members'
    // destruction.
    run_.release();
    wait_until([&] { return !svc_.state().index_active(); });
    service::set_path_launcher_for_tests(nullptr);
    accounts::set_browser_opener_for_tests({});
  }
  // Sends one table row the way its route needs. The body is ignored for GET and for /api/search,
  // which goes through post_search with an empty last argument, so those rows can carry nullptr.
  core::HttpClientResponse call(const std::string& method, const std::string& path,
                                const Json& body, const std::string& cookie) {
    if (method == "GET") return svc_.get(path, cookie);
    if (path == "/api/search") return post_search(svc_, cookie, "");
    return svc_.post_json(path, body, cookie);
  }
  core::HttpClientResponse login(const std::string& method, const std::string& phone,
                                 const std::string& password) {
    return svc_.post_json("/api/login",
                          {{"method", method}, {"phone", phone}, {"password", password}});
  }

  // The order of these three members matters. They are built top to bottom, so the settings and
  // the runner exist before svc_ starts, and destroyed bottom to top, so the server is gone before
  // either of them goes.
  KnownAdmin known_admin_;
  HeldRun run_;
  ServiceFixture svc_{held_options(run_)};
};

// Runs one table twice, first as an ordinary user and as nobody, then as an administrator. The
// refusals come first so that the index check between the passes can show they had no effect.
TEST_F(Roles, AdministrationIsForAdministratorsAndEveryUserKeepsTheRest) {
  const std::string user = svc_.sign_in();
  const std::string admin = svc_.sign_in_admin();
  const std::string lib = svc_.library().string();
  const std::string cache = (svc_.temp_root() / "cache").string();
  struct Case {
    const char* method;
    const char* path;
    Json body;
    // In the second table, for every user, the same field holds what an ordinary user gets.
    int admin_status;  // what an administrator gets
  };
  // Rows that cannot succeed here still prove the gate: 404 for an unknown account or feedback id,
  // or 400 for startup, comes from the handler, while a refusal would be 403. The order counts
  // too, as reindex is followed by stop-index.
  const Case admin_only[] = {
      {"POST", "/api/set-root", {{"root", lib}}, 200},
      {"POST",
       "/api/set-roots",
       {{"roots", Json::array({{{"path", lib}, {"enabled", true}}})}},
       200},
      {"POST", "/api/set-cache-root", {{"cache_root", cache}, {"kind", "local"}}, 200},
      {"POST", "/api/cache-probe", {{"path", cache}}, 200},
      {"POST", "/api/auto-index", {{"enabled", true}}, 200},
      {"POST", "/api/startup", {{"enabled", true}}, 400},  // not on this system, past the gate
      {"POST", "/api/ignore-index-error", {{"path", lib + "/x.png"}}, 200},
      {"POST", "/api/unignore-index-error", {{"path", lib + "/x.png"}}, 200},
      {"POST", "/api/reindex", Json::object(), 200},
      {"POST", "/api/stop-index", Json::object(), 200},
      {"GET", "/api/users", nullptr, 200},
      {"GET", "/api/admin-activity", nullptr, 200},
      {"POST", "/api/user-update", {{"key", "13900000009"}, {"action", "enable"}}, 404},
      {"POST", "/api/user-create", {{"phone", "13900000002"}, {"password", "secret-22"}}, 200},
      {"POST", "/api/tutorial", {{"steps", Json::array({{{"title", "一"}, {"body", "二"}}})}}, 200},
      {"POST", "/api/feedback-reply", {{"id", "nope"}, {"reply", "好"}}, 404},
  };
  for (const auto& c : admin_only) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto refused = call(c.method, c.path, c.body, user);
    EXPECT_EQ(refused.status, 403);
    // Compares the whole object, so an extra field in the refusal would fail as well.
    EXPECT_EQ(body_json(refused), Json({{"error", "需要管理员权限"}}));
    EXPECT_EQ(call(c.method, c.path, c.body, "").status, 401);
  }
  EXPECT_FALSE(svc_.state().index_active());  // the refused reindex started nothing
  // The same bodies as in the refused pass, so the cookie is the only thing that changed between
  // 403 and the expected status.
  for (const auto& c : admin_only) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto done = call(c.method, c.path, c.body, admin);
    EXPECT_EQ(done.status, c.admin_status) << done.body;
  }

  const Case everybody[] = {
      {"POST", "/api/search", nullptr, 400},  // no picture, past the gate
      {"GET", "/api/stats", nullptr, 200},
      {"GET", "/api/folders", nullptr, 200},
      {"GET", "/api/scope-children?scope=root:0", nullptr, 200},
      {"GET", "/api/index-status", nullptr, 200},
      {"GET", "/api/thumb", nullptr, 400},  // no id, past the gate
      {"GET", "/api/preview", nullptr, 400},
      {"POST", "/api/refresh-counts", Json::object(), 200},
      {"POST", "/api/reindex-new", Json::object(), 200},
  };
  // Only the ordinary user's cookie is used; an administrator is not needed for any of these rows.
  for (const auto& c : everybody) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto answer = call(c.method, c.path, c.body, user);
    EXPECT_EQ(answer.status, c.admin_status) << answer.body;
  }
  // The user's new-files run started (it may already have ended: the library is tiny).
  EXPECT_EQ(svc_.state().status_snapshot().value("source", ""), "manual");
}

TEST_F(Roles, OwnMachineRowsRefuseOtherMachines) {
  auto launcher = std::make_shared<RecordingLauncher>();
  service::set_path_launcher_for_tests(launcher);
  std::vector<std::string> opened;
  accounts::set_browser_opener_for_tests([&](const std::string& url) { opened.push_back(url); });
  const std::string user = svc_.sign_in();
  // A real file inside the library, so the local open-path call at the end has something to open
  // and can answer 200.
  core::write_file(svc_.library() / "a.png", "x");
  const std::string file = (svc_.library() / "a.png").string();
  struct Case {
    const char* path;
    Json body;
    const char* refusal;
  };
  const Case cases[] = {
      {"/api/open-path",
       {{"path", file}},
       "只有服务器本机可以直接打开文件位置；同事电脑请复制路径后在自己的电脑上打开"},
      {"/api/open-url",
       {{"url", "https://example.com/"}},
       "只有服务器本机可以用系统浏览器打开链接"},
      {"/api/pick-folder",
       {{"kind", "nothing"}},
       "只有服务器本机可以弹出文件夹选择窗口；同事电脑请直接复制粘贴服务器路径"},
      {"/api/open-fda-settings", Json::object(), "只有服务器本机可以打开系统设置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string far =
        exchange_from("127.0.0.2", svc_.port(), post_request(svc_.port(), c.path, user, c.body));
    EXPECT_EQ(service::testing::status_of(far), 403);
    EXPECT_EQ(raw_json(far), Json({{"error", c.refusal}}));
    // Without a session the login comes first.
    std::string anonymous =
        exchange_from("127.0.0.2", svc_.port(), post_request(svc_.port(), c.path, "", c.body));
    // 401 and not 403, so a caller without a session is told to sign in before the machine is
    // considered.
    EXPECT_EQ(service::testing::status_of(anonymous), 401);
  }
  // Checked after all the far requests and before the local ones, since the local ones do add to
  // both lists.
  EXPECT_TRUE(launcher->started.empty());
  EXPECT_TRUE(opened.empty());
  // Other machines keep everything else.
  EXPECT_EQ(service::testing::status_of(exchange_from(
                "127.0.0.2", svc_.port(), get_request(svc_.port(), "/api/stats", user))),
            200);
  std::string prefs = exchange_from(
      "127.0.0.2", svc_.port(),
      post_request(svc_.port(), "/api/client-prefs", "", {{"key", "zuno:x"}, {"value", 1}}));
  // Sent without a cookie and still 403, not 401: this route looks at the machine and asks for no
  // login. The local call at the end of the test also has no cookie and gets 200.
  EXPECT_EQ(service::testing::status_of(prefs), 403);
  EXPECT_EQ(raw_json(prefs), Json({{"error", "仅本机可修改本机偏好"}}));

  // This machine passes the gate.
  auto path = svc_.post_json("/api/open-path", {{"path", file}}, user);
  EXPECT_EQ(path.status, 200) << path.body;
  // Exactly one launch in the whole test, which also confirms that the far request for the same
  // file added none.
  EXPECT_EQ(launcher->started.size(), 1u);
  EXPECT_EQ(svc_.post_json("/api/open-url", {{"url", "https://example.com/"}}, user).status, 200);
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/"});
  // The kind is invalid on purpose. The handler's own error proves the gate was passed, and no
  // folder dialog appears during the test.
  EXPECT_EQ(body_json(svc_.post_json("/api/pick-folder", {{"kind", "nothing"}}, user))["error"],
            "未知的文件夹选择类型");
  // This answer belongs to systems other than macOS, so the expectation holds only where the tests
  // run on one of those.
  EXPECT_EQ(body_json(svc_.post_json("/api/open-fda-settings", Json::object(), user))["error"],
            "仅 macOS 需要此设置");
  EXPECT_EQ(svc_.post_json("/api/client-prefs", {{"key", "zuno:x"}, {"value", 1}}).status, 200);
}

// Follows two sessions of one account through a change by the user, which spares the session that
// made it, and then through an administrator's reset, which spares none.
TEST_F(Roles, APasswordChangeEndsTheOtherSessionsOfTheAccount) {
  const std::string admin = svc_.sign_in_admin();
  ASSERT_EQ(svc_.post_json("/api/user-create",
                           {{"phone", "13900000001"}, {"password", "secret-11"}}, admin)
                .status,
            200);
  // Two separate logins with the same password, so each cookie stands for its own session.
  const std::string one = cookie_of(login("password", "13900000001", "secret-11"));
  const std::string two = cookie_of(login("password", "13900000001", "secret-11"));
  // Shows that the second session worked beforehand; otherwise the 401 after the change would
  // prove nothing.
  ASSERT_EQ(svc_.get("/api/stats", two).status, 200);

  auto change = svc_.post_json("/api/change-password",
                               {{"old_password", "secret-11"}, {"new_password", "secret-12"}}, one);
  ASSERT_EQ(change.status, 200) << change.body;
  EXPECT_EQ(svc_.get("/api/stats", one).status, 200);
  auto gone = svc_.get("/api/stats", two);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(body_json(gone), Json({{"error", "请先登录"}}));
  // auth-status still answers for an ended session, and with this one field only, so nothing about
  // the former account is left in it.
  EXPECT_EQ(body_json(svc_.get("/api/auth-status", two)), Json({{"authenticated", false}}));

  // An administrator's reset of the account ends all of its sessions.
  ASSERT_EQ(
      svc_.post_json(
              "/api/user-update",
              {{"key", "13900000001"}, {"action", "reset_password"}, {"new_password", "secret-13"}},
              admin)
          .status,
      200);
  // This session outlived its own password change above, so only the reset can have ended it.
  EXPECT_EQ(svc_.get("/api/stats", one).status, 401);
  // The reset also replaces the password: secret-12, valid a moment ago, is refused and secret-13
  // is accepted.
  EXPECT_EQ(login("password", "13900000001", "secret-12").status, 401);
  EXPECT_EQ(login("password", "13900000001", "secret-13").status, 200);
}

// Uses three sessions opened with the initial password: initial meets the lock and then changes
// the password, leaving signs out, and other waits to be ended by the change.
TEST_F(Roles, AnInitialPasswordSessionMayOnlyChangeItAskAndSignOut) {
  auto first = login("admin", ADMIN_PHONE, INITIAL_PASSWORD);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(body_json(first)["must_change_password"], true);
  const std::string initial = cookie_of(first);
  const std::string other = cookie_of(login("admin", ADMIN_PHONE, INITIAL_PASSWORD));
  const std::string leaving = cookie_of(login("admin", ADMIN_PHONE, INITIAL_PASSWORD));

  struct Case {
    const char* method;
    const char* path;
    Json body;
  };
  // Mixes everyday, administrator, own-machine and unknown paths. All expect the same 403, even
  // /api/nothing, which would be 404 for an ordinary signed-in user, so the lock is applied before
  // the route's own answer.
  const Case locked[] = {
      {"GET", "/api/stats", nullptr},
      {"GET", "/api/runtime-logs", nullptr},
      {"GET", "/api/diagnostics", nullptr},
      {"GET", "/api/feedback", nullptr},
      {"GET", "/api/tutorial", nullptr},
      {"GET", "/api/index-errors", nullptr},
      {"GET", "/api/users", nullptr},
      {"GET", "/api/folders", nullptr},
      {"GET", "/api/thumb?path=x", nullptr},
      {"GET", "/api/nothing", nullptr},
      {"POST", "/api/search", nullptr},
      {"POST", "/api/feedback", {{"content", "一个足够长的问题描述"}}},
      {"POST", "/api/profile", {{"nickname", "n"}}},
      {"POST", "/api/set-roots", {{"roots", Json::array()}}},
      {"POST", "/api/reindex-new", Json::object()},
      {"POST", "/api/refresh-counts", Json::object()},
      {"POST", "/api/open-url", {{"url", "https://example.com/"}}},
      {"POST", "/api/user-create", {{"phone", "13900000002"}, {"password", "secret-22"}}},
      {"POST", "/api/account-delete", Json::object()},
  };
  for (const auto& c : locked) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = call(c.method, c.path, c.body, initial);
    EXPECT_EQ(r.status, 403) << r.body;
    // The code field is the same for each row, while the error text differs between routes, as the
    // two checks after the loop show.
    EXPECT_EQ(body_json(r)["code"], "must_change_password");
  }
  EXPECT_EQ(body_json(svc_.get("/api/stats", initial))["error"], "请先修改默认管理员密码");
  EXPECT_EQ(
      body_json(svc_.post_json("/api/set-roots", {{"roots", Json::array()}}, initial))["error"],
      "请先修改默认管理员密码，再进行管理操作");
  // The locked table includes reindex-new, which an ordinary user may call, so an idle index shows
  // that the lock stopped it from starting a run.
  EXPECT_FALSE(svc_.state().index_active());

  // The three calls, and the pages.
  Json status = body_json(svc_.get("/api/auth-status", initial));
  EXPECT_EQ(status["authenticated"], true);
  EXPECT_EQ(status["must_change_password"], true);
  EXPECT_EQ(svc_.get("/", initial).status, 200);
  EXPECT_EQ(svc_.get("/admin", initial).status, 200);
  EXPECT_EQ(svc_.get("/static/app.js", initial).status, 200);
  // Signs out a session of its own, because initial is still needed for the password change below.
  EXPECT_EQ(svc_.post_json("/api/logout", Json::object(), leaving).status, 200);
  EXPECT_EQ(svc_.get("/api/auth-status", leaving).status, 200);
  auto change = svc_.post_json(
      "/api/change-password",
      {{"old_password", INITIAL_PASSWORD}, {"new_password", "fresh-admin-pw"}}, initial);
  // The rest of the test depends on this change, so a failure stops here.
  ASSERT_EQ(change.status, 200) << change.body;

  // The session that changed it is unlocked at once; whoever else signed in with the initial
  // password is signed out.
  EXPECT_EQ(svc_.get("/api/stats", initial).status, 200);
  // The same route was refused for this cookie above; no new login lies between the two calls.
  EXPECT_EQ(
      svc_.post_json(
              "/api/set-roots",
              {{"roots", Json::array({{{"path", svc_.library().string()}, {"enabled", true}}})}},
              initial)
          .status,
      200);
  // 401 and not 403: the session no longer exists, rather than still being locked.
  EXPECT_EQ(svc_.get("/api/stats", other).status, 401);
  EXPECT_EQ(svc_.get("/api/users", other).status, 401);
}

}  // namespace
}  // namespace zuno::testing
