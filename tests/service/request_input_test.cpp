// Outside input through a real service: bodies nested without end, bodies that are not JSON
// objects or carry members of the wrong type, and a seeded sweep of random bodies and query
// strings over every route. None of it may answer 500, take the service down or write an
// exception record.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "accounts/os_open.hpp"
#include "service/endpoint_test_support.hpp"
#include "service/folder_dialog.hpp"
#include "service/open_path.hpp"
#include "service/routes.hpp"

namespace zuno::testing {
namespace {

// Nothing the sweep sends may start a program or open a window on this machine.
class NoPrograms : public service::DialogPrograms {
 public:
  // With no program found there is nothing for the folder dialog to launch; run() gives back an
  // empty result in case it is called all the same.
  std::optional<std::string> find(std::string_view) override { return std::nullopt; }
  core::CapturedProcess run(const std::vector<std::string>&, double) override { return {}; }
};
class NoLauncher : public service::PathLauncher {
 public:
  void start(const std::vector<std::string>&) override {}
};

class RequestInput : public ::testing::Test {
 protected:
  // The three replacements are set through free functions and not on svc, so they belong to the
  // whole process. They must be in place before a request is sent, and TearDown clears them so
  // that they do not carry over into later tests.
  void SetUp() override {
    service::set_dialog_programs_for_tests(std::make_shared<NoPrograms>());
    service::set_path_launcher_for_tests(std::make_shared<NoLauncher>());
    accounts::set_browser_opener_for_tests([](const std::string&) {});
  }
  void TearDown() override {
    service::set_dialog_programs_for_tests(nullptr);
    service::set_path_launcher_for_tests(nullptr);
    accounts::set_browser_opener_for_tests({});
  }

  // Sends the body byte for byte, valid or not. An empty content_type means that the header is
  // left out, not that it is sent empty.
  core::HttpClientResponse post_raw(const std::string& path, std::string body,
                                    const std::string& cookie,
                                    std::string content_type = "application/json") {
    core::HttpClientRequest r;
    r.method = "POST";
    r.url = svc.url(path);
    if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    r.timeout_sec = 60;
    return svc.request(std::move(r), cookie);
  }

  // The exact POST paths of the table (the catch-all rows left out).
  static std::vector<std::string> post_paths() {
    std::vector<std::string> out;
    for (const auto& route : service::post_routes())
      if (route.match == service::Match::exact) out.emplace_back(route.path);
    return out;
  }
  static std::vector<std::string> get_paths() {
    std::vector<std::string> out;
    for (const auto& route : service::get_routes())
      if (route.match == service::Match::exact) out.emplace_back(route.path);
    // Two fixed targets stand in for what the exact rows leave out: a static file and an API path
    // that does not exist.
    out.push_back("/static/app.js");
    out.push_back("/api/no-such-thing");
    return out;
  }

  // An exception that was caught and answered with some other status still leaves a record, so
  // this count finds failures that a check for status 500 would miss.
  std::size_t exception_records() {
    return log_records("http_post_error").size() + log_records("http_get_error").size();
  }

  ServiceFixture svc;
};

// An administrator whose password is no longer the initial one (no lock-down applies).
std::string admin_session(const ServiceFixture& svc) { return svc.sign_in("admin", "13900000009"); }

// The arrays sit inside the body object, so the nesting is one level more than `depth`:
// deep_body(2) gives {"method":[[]]}, which is three levels.
std::string deep_body(int depth) {
  return "{\"method\":" + std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']') + "}";
}

TEST_F(RequestInput, DeepJsonToEveryPostRouteIsRefused) {
  // 40000 brackets each way make a body of only 80,011 bytes, so it is the depth and not the size
  // that has to be refused.
  const std::string body = deep_body(40000);
  for (const std::string& path : post_paths()) {
    SCOPED_TRACE(path);
    // Each path signs in anew, because the table also holds routes that can end a session.
    auto r = post_raw(path, body, admin_session(svc));
    // The picture uploads want multipart; every other route reads JSON.
    if (service::find_route("POST", path)->body == service::Body::multipart) {
      EXPECT_TRUE(r.status == 400 || r.status == 415) << r.status;
    } else {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_NE(r.body.find("JSON 嵌套层级过深（最多 64 层）"), std::string::npos) << r.body;
    }
    // Asked after each path, so a service that went down on this depth is noticed at the route
    // that caused it.
    EXPECT_EQ(svc.get("/api/version").status, 200);
  }
  // Unauthenticated, too: the login form is public.
  auto r = post_raw("/api/login", body, "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_json(r), core::Json({{"error", "JSON 嵌套层级过深（最多 64 层）"}}));
  EXPECT_EQ(exception_records(), 0u);
}

TEST_F(RequestInput, NestingUpToTheLimitIsRead) {
  // 63 arrays inside the body object: 64 levels in all.
  auto r = post_raw("/api/login", deep_body(63), "");
  // 400 is the status for both depths; the message tells them apart. At 64 levels the body was
  // parsed and the type of `method` is at fault, at 65 the parser refused it.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_json(r), core::Json({{"error", "参数 method 格式不正确"}}));
  r = post_raw("/api/login", deep_body(64), "");
  EXPECT_EQ(body_json(r), core::Json({{"error", "JSON 嵌套层级过深（最多 64 层）"}}));
}

TEST_F(RequestInput, BadBodiesAnswer400WithTheirMessage) {
  struct Case {
    const char* path;
    std::string body;
    const char* message;
  };
  // The order of the checks shows in the messages: UTF-8 first, then JSON syntax, then that the
  // value is an object, then the type of each member. The lone byte C3 opens a two-byte character
  // that does not follow, so it is reported as bad UTF-8 and not as bad JSON. The two library
  // routes put their own text in front of the reason.
  const Case cases[] = {
      {"/api/login", "{\"phone\":\"\xff\xfe\"}", "请求内容不是有效的 UTF-8"},
      {"/api/login", "{nope", "请求内容不是有效的 JSON"},
      {"/api/login", "[1,2]", "JSON 内容必须是对象"},
      {"/api/login", "\"text\"", "JSON 内容必须是对象"},
      {"/api/login", R"({"method":{"a":1},"phone":"13800001111"})", "参数 method 格式不正确"},
      {"/api/login", R"({"method":"password","password":[1]})", "参数 password 格式不正确"},
      {"/api/auto-index", "[true]", "JSON 内容必须是对象"},
      {"/api/startup", "nope", "请求内容不是有效的 JSON"},
      {"/api/user-create", R"({"phone":"13800002222","password":{"x":1}})", "参数 password 格式不正确"},
      {"/api/feedback", R"({"content":["hi"]})", "参数 content 格式不正确"},
      {"/api/change-password", "1", "JSON 内容必须是对象"},
      {"/api/profile", "\xc3", "请求内容不是有效的 UTF-8"},
      {"/api/user-update", R"({"key":"13800000000","action":["role"]})", "参数 action 格式不正确"},
      {"/api/set-root", "[", "路径提交格式错误：请求内容不是有效的 JSON"},
      {"/api/set-roots", R"({"roots":"/tmp"})", "素材库路径不可用：素材库路径提交格式错误"},
  };
  const std::string admin = admin_session(svc);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto r = post_raw(c.path, c.body, admin);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_json(r), core::Json({{"error", c.message}}));
  }
  EXPECT_EQ(exception_records(), 0u);
}

// Random values: scalars, short texts (never an absolute or home path, so that no route is
// pointed at a real folder of this machine), lists and objects a few levels deep.
class Noise {
 public:
  // All choices come from this one generator, so the same seed and the same order of calls repeat
  // a sweep. Adding or moving a draw changes everything that comes after it.
  explicit Noise(std::uint32_t seed, std::string safe_folder)
      : rng_(seed), safe_folder_(std::move(safe_folder)) {}

  // Gives 0 to n - 1. n must be at least 1, because n - 1 would wrap round for zero.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::string text() {
    static const char* words[] = {"",       "password", "sms",       "13800000000", "13800001111",
                                  "root:0", "root:0/a", "zuno:view", "http://127.0.0.1:9/",
                                  "delete", "admin",    "user",      "设计素材",     "..",
                                  "a\\b",   "cloud",    "local",     "  ",          "0",
                                  "-1",     "1e400",    "null",      "true",        "%00",
                                  "root:9", "reset",    "role",      "disable",     "\xe4\xb8"};
    // 15% of the texts are the given folder, 51% (0.6 of the remaining 85%) come from the word
    // list and 34% are random characters.
    if (chance(0.15)) return safe_folder_;
    if (chance(0.6)) return words[below(std::size(words))];
    // The alphabet has neither a slash nor a tilde, which keeps the random text from spelling an
    // absolute or home path. Single bytes are picked, so the two Chinese characters mostly come
    // out as broken UTF-8.
    static const std::string alphabet = "abcXYZ019 _-.:;,=&?%+#@!'\"\\[]{}<>中文";
    std::string out;
    const std::size_t n = below(24);
    for (std::size_t i = 0; i < n; ++i) out += alphabet[below(alphabet.size())];
    return out;
  }

  core::Json value(int depth) {
    // At depth 0 only the six scalar cases can be drawn, which ends the recursion. Above that, one
    // draw in nine is a list and two in nine are objects, each passing a smaller depth on.
    switch (below(depth > 0 ? 9 : 6)) {
      case 0: return nullptr;
      case 1: return chance(0.5);
      // The generator gives 0 to 4294967295; taking away 2^31 moves that to -2147483648 to
      // 2147483647, so negative numbers are as likely as positive ones.
      case 2: return static_cast<std::int64_t>(rng_()) - (1ll << 31);
      case 3: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
      // One draw in ten is 2^64 - 1, which does not fit a signed 64-bit integer; the rest are
      // small numbers from 0 to 199.
      case 4: return chance(0.1) ? core::Json(18446744073709551615ull) : core::Json(below(200));
      case 5: return text();
      case 6: {
        core::Json a = core::Json::array();
        for (std::size_t i = below(4); i > 0; --i) a.push_back(value(depth - 1));
        return a;
      }
      default: return object(depth - 1);
    }
  }

  core::Json object(int depth) {
    static const char* keys[] = {
        "method", "phone",   "password",   "code",     "remember",     "root",   "roots",
        "path",   "enabled", "kind",       "cache_root", "key",        "value",  "url",
        "content", "contact", "id",        "reply",    "steps",        "action", "relation",
        "name",   "note",    "new_password", "old_password", "role",   "nickname", "avatar",
        "scope_id", "title", "body",       "icon",     "folder",       "limit",  "min_score"};
    core::Json o = core::Json::object();
    // One to five members are set. A key drawn twice overwrites its earlier value, so the object
    // may end up with fewer.
    for (std::size_t i = 1 + below(5); i > 0; --i) o[keys[below(std::size(keys))]] = value(depth);
    return o;
  }

  std::string body() {
    // Six draws in ten give a whole object, so most bodies get past the parser and reach the
    // checks of single members.
    switch (below(10)) {
      case 0: return "";
      case 1: return core::json_compact(value(3));  // any value, mostly not an object
      case 2: {  // cut short
        std::string t = core::json_compact(object(3));
        // The length runs from 0 to the full size, so the text may also come out empty or uncut.
        return t.substr(0, below(t.size() + 1));
      }
      case 3: {  // raw bytes
        std::string t;
        for (std::size_t i = below(40); i > 0; --i) t += static_cast<char>(below(256));
        return t;
      }
      default: return core::json_compact(object(3));
    }
  }

  std::string query() {
    static const char* keys[] = {"id", "scope_id", "phone", "path", "limit", "q", "t", "kind", ""};
    std::string q;
    // Up to three pairs. Now and then ';' replaces '&' or the '=' is missing, so the splitting of
    // the query is tested along with its values.
    for (std::size_t i = below(4); i > 0; --i) {
      if (!q.empty()) q += chance(0.9) ? "&" : ";";
      q += keys[below(std::size(keys))];
      if (chance(0.9)) q += "=";
      // The list includes a number too long for 64 bits, an escape that is not hexadecimal and the
      // first two bytes of a three-byte character.
      static const char* values[] = {"1", "0", "-5", "99999999999999999999", "root:0", "root:0/x",
                                     "root:", "%ZZ", "%E4%B8", "%00", "+", "", "abc", "1e3"};
      q += chance(0.7) ? std::string(values[below(std::size(values))]) : text();
    }
    // Bytes curl would refuse in a URL are sent escaped.
    std::string out;
    // The bytes are read as unsigned so that the shift below yields an index from 0 to 15: E4
    // becomes %E4. '%' is not in the list, so sequences such as %ZZ reach the server as they were
    // drawn.
    for (unsigned char c : q) {
      if (c <= 0x20 || c >= 0x7f || c == '#' || c == '"' || c == '\\' || c == '<' || c == '>' ||
          c == '{' || c == '}' || c == '[' || c == ']') {
        static const char* hex = "0123456789ABCDEF";
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }

 private:
  std::mt19937 rng_;
  std::string safe_folder_;
};

TEST_F(RequestInput, RandomBodiesAndQueriesNeverAnswer500) {
  const std::vector<std::string> posts = post_paths();
  const std::vector<std::string> gets = get_paths();
  // The seed is fixed, so a failing request comes up again on the next run. The folder lies in the
  // fixture's temporary directory, which keeps a route that accepts it away from other folders.
  Noise noise(20260101u, (svc.temp_root() / "sweep-folder").string());
  std::string cookie = admin_session(svc);
  static const char* content_types[] = {"application/json", "application/json; charset=utf-8",
                                        "text/plain", ""};
  int answered = 0;
  for (int i = 0; i < 2500; ++i) {
    // The session is renewed every 25 requests, starting with the first, and about one in five
    // belongs to an ordinary user, so refusals for missing rights are part of the sweep.
    if (i % 25 == 0) cookie = noise.chance(0.8) ? admin_session(svc) : svc.sign_in();
    core::HttpClientResponse r;
    std::string what;
    if (noise.chance(0.6)) {
      const std::string& path = posts[noise.below(posts.size())];
      std::string body = noise.body();
      // The description copies the body before the next line moves it away; without the copy a
      // failure could not show what was sent.
      what = "POST " + path + " " + body;
      r = post_raw(path, std::move(body), cookie, content_types[noise.below(std::size(content_types))]);
    } else {
      const std::string target = gets[noise.below(gets.size())] + "?" + noise.query();
      what = "GET " + target;
      r = svc.get(target, cookie);
    }
    // Status 0 means that no answer came. The sweep stops there, since the remaining requests
    // would say nothing more about the cause.
    ASSERT_GT(r.status, 0) << what << ": no answer";
    EXPECT_NE(r.status, 500) << what << " → " << r.body;
    // Without a new sign-in, the requests up to the next renewal would end at the session check
    // and not reach their handlers.
    if (r.status == 401) cookie = admin_session(svc);  // logout or account-delete came by
    ++answered;
  }
  EXPECT_EQ(answered, 2500);
  EXPECT_EQ(exception_records(), 0u);
  // A run started by the sweep is left to end before the fixture goes.
  ASSERT_TRUE(wait_until([&] { return !core::json_truthy(svc.state().get_status().value("running", core::Json(false))); }, 60));
}

}  // namespace
}  // namespace zuno::testing
