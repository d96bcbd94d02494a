// POSTs sent by other sites, body types and the safety headers, through a real server on a
// loopback port (and the origin comparison on its own).
#include "service/request_guards.hpp"

#include <gtest/gtest.h>

#include <string>

#include "service/endpoint_test_support.hpp"
#include "service/request_handler.hpp"

namespace zuno::testing {
namespace {

using core::Json;

TEST(SameOrigin, HostAndPortMustMatch) {
  struct Case {
    const char* url;
    const char* host;
    bool same;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8770", "127.0.0.1:8770", true},
      {"http://127.0.0.1:8770/admin#/users", "127.0.0.1:8770", true},
      {"HTTP://Zuno-LAN.test:8770", "zuno-lan.test:8770", true},
      {"http://server", "server:80", true},
      {"http://server:80", "server", true},
      {"https://server", "server:443", true},
      {"http://server:08770", "server:8770", true},
      {"http://[::1]:8770", "[::1]:8770", true},
      {"http://127.0.0.1:8771", "127.0.0.1:8770", false},  // another port of the same host
      {"http://design.intra.example:8770", "zuno.intra.example:8770", false},
      {"http://127.0.0.1", "127.0.0.1:8770", false},
      {"https://server", "server:80", false},
      {"null", "127.0.0.1:8770", false},
      {"file:///tmp/a.html", "127.0.0.1:8770", false},
      {"http://user@127.0.0.1:8770", "127.0.0.1:8770", false},
      {"http://127.0.0.1:8770", "", false},
      {"http://127.0.0.1:x", "127.0.0.1:x", false},
      {"", "127.0.0.1:8770", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service::same_origin_as_host(c.url, c.host), c.same) << c.url << " / " << c.host;
}

// Runs each request against a real server with an administrator's session at hand, so a test can
// show that a refusal comes from the guard and not from missing rights.
class Guards : public ::testing::Test {
 protected:
  // The server's port is known only at run time, so the matching origin has to be put together
  // here.
  std::string own() const { return "http://127.0.0.1:" + std::to_string(svc_.port()); }
  // Passes on just the headers it is given and adds no Content-Type, because several cases depend
  // on that header being absent.
  core::HttpClientResponse post(const std::string& path, const std::string& body,
                                core::HttpHeaders headers, const std::string& cookie) {
    core::HttpClientRequest r;
    r.method = "POST";
    r.url = svc_.url(path);
    r.headers = std::move(headers);
    r.body = body;
    return svc_.request(r, cookie);
  }
  std::string roots_body(const std::string& folder) const {
    return core::json_compact(
        Json{{"roots", Json::array({{{"path", folder}, {"enabled", true}}})}});
  }
  // Reads the roots from the service's state and not through another request, so the tests see
  // whether a POST took effect, whatever its answer said.
  std::vector<std::string> configured_roots() const {
    std::vector<std::string> out;
    for (const auto& r : svc_.state().get_roots()) out.push_back(r.path);
    return out;
  }

  ServiceFixture svc_;
  // The initializer uses svc_, and members are initialized in the order of their declaration, so
  // this line has to stay below svc_.
  std::string admin_ = svc_.sign_in_admin();
};

TEST_F(Guards, PostsFromAnotherOriginAreRefusedBeforeTheirHandler) {
  const std::string other = (svc_.temp_root() / "other").string();
  // The folder really exists, so the new root is one the route can accept when the origin is in
  // order.
  std::filesystem::create_directories(other);
  const std::string before = svc_.library().string();
  const std::string json = "application/json";
  struct Case {
    core::HttpHeaders headers;
    bool refused;
  };
  // Origin is looked at first, and Referer counts only when Origin is absent: a foreign Origin
  // with an own Referer is refused, the reverse is accepted. With neither header the request
  // passes.
  const Case cases[] = {
      {{{"Origin", "http://127.0.0.1:1"}}, true},  // another port of this host
      {{{"Origin", "http://intranet.example"}}, true},
      {{{"Origin", "null"}}, true},
      {{{"Referer", "http://127.0.0.1:1/attack.html"}}, true},
      {{{"Origin", "http://evil.example"}, {"Referer", own() + "/"}}, true},  // Origin decides
      {{{"Origin", own()}, {"Referer", "http://evil.example/"}}, false},
      {{{"Origin", own()}}, false},
      {{{"Referer", own() + "/#/library"}}, false},
      {{}, false},  // command-line clients send neither
  };
  for (const auto& c : cases) {
    core::HttpHeaders headers = c.headers;
    headers.emplace_back("Content-Type", json);
    std::string described;
    for (const auto& [name, value] : c.headers) described += name + ": " + value + "; ";
    SCOPED_TRACE(described);
    // Session, body and type are valid in every case, which leaves the origin headers as the only
    // difference between 403 and 200.
    auto r = post("/api/set-roots", roots_body(other), headers, admin_);
    if (c.refused) {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(body_json(r), Json({{"error", "跨站请求被拒绝"}}));
      // The status alone would not show that the handler was kept from running; the unchanged root
      // does.
      EXPECT_EQ(configured_roots(), std::vector<std::string>{before});
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(configured_roots(), std::vector<std::string>{other});
      // Puts the first root back, so that a refused case later in the table can again compare with
      // `before`. This POST carries neither Origin nor Referer, which is itself an accepted form.
      ASSERT_EQ(post("/api/set-roots", roots_body(before), {{"Content-Type", json}}, admin_).status,
                200);
    }
  }
  // Before any gate or handler: open rows and unknown paths too, with or without a session.
  for (const char* path :
       {"/api/login", "/api/logout", "/api/user-create", "/api/feedback", "/api/nothing", "/x"}) {
    // Without a session these paths would give different answers of their own; the same 403 for
    // each shows that the origin is compared before the session and before the route is looked up.
    auto r = post(path, "{}", {{"Origin", "http://127.0.0.1:1"}, {"Content-Type", json}}, "");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(body_json(r)["error"], "跨站请求被拒绝") << path;
  }
  // A cross-site GET only reads; it is answered.
  core::HttpClientRequest read;
  read.url = svc_.url("/api/version");
  read.headers = {{"Origin", "http://127.0.0.1:1"}};
  EXPECT_EQ(svc_.request(read).status, 200);
}

TEST_F(Guards, BodiesMustBeOfTheTypeTheirRouteReads) {
  // The body names the library that is already configured, so the accepted cases leave the roots
  // as they were.
  const std::string body = roots_body(svc_.library().string());
  const std::string json_refusal =
      "请求内容格式不支持：请以 JSON（Content-Type: application/json）发送";
  struct Case {
    const char* path;
    const char* content_type;  // nullptr: none sent
    std::string body;
    int status;
  };
  // The media type is compared without regard to case, and parameters such as charset are ignored.
  // An empty body without a type passes for a JSON route, but an empty body marked text/plain does
  // not. /api/search has no such exception: without a multipart form it answers 415 even when
  // nothing is sent.
  const Case cases[] = {
      {"/api/set-roots", "text/plain", body, 415},
      {"/api/set-roots", "text/plain;charset=UTF-8", body, 415},
      {"/api/set-roots", "application/x-www-form-urlencoded", body, 415},
      {"/api/set-roots", "multipart/form-data; boundary=x", body, 415},
      {"/api/set-roots", nullptr, body, 415},
      {"/api/set-roots", "application/json", body, 200},
      {"/api/set-roots", "Application/JSON; charset=utf-8", body, 200},
      {"/api/refresh-counts", "text/plain", "", 415},
      {"/api/refresh-counts", nullptr, "", 200},  // neither body nor type: nothing to misread
      {"/api/search", "application/json", "{}", 415},
      {"/api/search", "text/plain", "x", 415},
      {"/api/search", nullptr, "", 415},
      {"/api/login", "text/plain", R"({"method": "password"})", 415},
      {"/api/feedback", "text/plain", R"({"content": "一个足够长的问题描述"})", 415},
  };
  for (const auto& c : cases) {
    // A null content_type must not be turned into a std::string, so the trace prints "(none)" for
    // it.
    SCOPED_TRACE(std::string(c.path) + " " + (c.content_type ? c.content_type : "(none)"));
    core::HttpHeaders headers;
    if (c.content_type) headers.emplace_back("Content-Type", c.content_type);
    auto r = post(c.path, c.body, headers, admin_);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 415) {
      // The message depends on what the route reads: the picture search asks for a form, the other
      // routes in the table ask for JSON.
      const std::string expected = std::string(c.path) == "/api/search"
                                       ? "请求内容格式不支持：请以 multipart/form-data 表单上传图片"
                                       : json_refusal;
      EXPECT_EQ(body_json(r), Json({{"error", expected}}));
    }
  }
  // Without a session the login is asked for first.
  EXPECT_EQ(post("/api/set-roots", body, {{"Content-Type", "text/plain"}}, "").status, 401);
  // A real upload still works.
  EXPECT_EQ(post_search(svc_, admin_, "not a picture").status, 400);
}

// What the connection layer may ask before it reads a body: only the headers are looked at.
TEST_F(Guards, TheHeadersAloneDecideTheRefusal) {
  // The handler gets a null pointer, so refusal() has to reach its verdict without using what is
  // normally passed here.
  service::SimilarImageHandler handler(nullptr);
  // Gives the status of the refusal, or 0 when the request may go on and its body may be read.
  auto ask = [&](core::HttpHeaders headers, const std::string& token) {
    core::HttpRequest r;
    r.method = "POST";
    // No parser has run on this request, so target and path are both filled in by hand.
    r.target = r.path = "/api/set-roots";
    r.client_ip = "127.0.0.1";
    r.headers = std::move(headers);
    r.headers.emplace_back("Host", "127.0.0.1:8770");
    // The body itself stays empty; this header is what announces one. It makes the request without
    // a type a 415, where a request with no body at all could pass.
    r.headers.emplace_back("Content-Length", "120");
    r.session_token = token;
    auto refused = handler.refusal(r);
    return refused ? refused->status : 0;
  };
  // The sign-in returns a cookie of the form name=value, while the request wants the bare token,
  // so everything up to the first '=' is cut off.
  const std::string admin = admin_.substr(admin_.find('=') + 1);
  const std::string user = svc_.sign_in().substr(std::string("zuno_session=").size());
  const core::HttpHeaders json = {{"Content-Type", "application/json"}};
  EXPECT_EQ(ask(json, admin), 0);
  // Type and session are valid here, so the foreign origin alone causes the 403. The 403 further
  // down has another cause: the session is valid but belongs to an ordinary user.
  EXPECT_EQ(ask({{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:1"}}, admin),
            403);
  EXPECT_EQ(ask(json, ""), 401);
  EXPECT_EQ(ask(json, user), 403);
  EXPECT_EQ(ask({{"Content-Type", "text/plain"}}, admin), 415);
  EXPECT_EQ(ask({}, admin), 415);  // a body announced without a type
}

TEST_F(Guards, AnswersCarryTheSafetyHeaders) {
  const std::string csp =
      "default-src 'self'; img-src 'self' data: blob:; frame-ancestors 'none'; base-uri 'self'; "
      "form-action 'self'";
  struct Case {
    std::string method;
    std::string path;
    int status;
    bool page;
  };
  // The table mixes pages, assets, API answers and errors, since a 401 or 404 must carry the same
  // headers as a 200. The content policy is tied to pages: /static/index.html has it,
  // /static/app.js does not.
  const Case cases[] = {
      {"GET", "/", 200, true},
      {"GET", "/admin", 200, true},
      {"GET", "/static/index.html", 200, true},
      {"GET", "/static/app.js", 200, false},
      {"GET", "/static/styles.css", 200, false},
      {"GET", "/api/version", 200, false},
      {"GET", "/api/stats", 401, false},
      {"GET", "/nothing", 404, false},
      {"POST", "/api/nothing", 401, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    core::HttpClientRequest r;
    r.method = c.method;
    r.url = svc_.url(c.path);
    auto answer = svc_.request(r);
    EXPECT_EQ(answer.status, c.status);
    // value_or turns a missing header into an empty string, so absence fails this check. For the
    // content policy the same empty string is the expected value wherever the answer is not a
    // page.
    EXPECT_EQ(answer.header("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(answer.header("X-Frame-Options").value_or(""), "DENY");
    EXPECT_EQ(answer.header("Referrer-Policy").value_or(""), "same-origin");
    EXPECT_EQ(answer.header("Content-Security-Policy").value_or(""), c.page ? csp : "");
  }
}

}  // namespace
}  // namespace zuno::testing
