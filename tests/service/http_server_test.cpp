// The listener on a real loopback socket: answers and their headers, the request limits, slow and
// vanishing clients, the connection cap and binding.
#include "service/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "service/raw_http.hpp"
#include "settings/runtime_log.hpp"
#include "settings/temp_data_dir.hpp"

namespace zuno::service {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::raw_exchange;

// Serves on its own thread for as long as the object lives. Port 0 lets the system choose a free
// port, so tests don't collide; port() tells which one.
class Listener {
 public:
  explicit Listener(RequestFunction fn, ServerLimits limits = {}, LoopFunction on_loop = {},
                    AccessLogFunction access_log = {})
      : listener_("127.0.0.1", 0, std::move(fn), std::move(access_log), limits),
        configured_((listener_.set_loop_function(std::move(on_loop)), true)),
        thread_([this] { listener_.serve_forever(); }) {}
  // Shutdown has to come before the join: serve_forever holds the thread until then, and the join
  // would wait forever.
  ~Listener() {
    listener_.shutdown();
    thread_.join();
  }
  int port() const { return listener_.port(); }
  HttpListener& get() { return listener_; }

 private:
  HttpListener listener_;
  // Exists for its place in the order. Members are initialised as declared, so the comma
  // expression that fills it sets the loop function after the listener is built and before the
  // thread starts serving. Moving it below thread_ would let requests race with that setup.
  bool configured_;
  std::thread thread_;
};

// Returns what the listener made of the request as JSON, so a test can check the parsed values
// from the client's side.
core::HttpResponse echo(const core::HttpRequest& r) {
  return core::json_response(core::Json{{"method", r.method},
                                        {"path", r.path},
                                        {"query", r.query},
                                        {"body_size", r.body.size()},
                                        {"token", r.session_token},
                                        {"client", r.client_ip}});
}

TEST(HttpListener, AnswersHttp10AndClosesWithTheServerToken) {
  Listener l(echo);
  std::string answer = raw_exchange(
      l.port(), "POST /a/b?x=1 HTTP/1.1\r\nHost: h\r\nCookie: other=1; zuno_session=tok\r\n"
                "Content-Length: 5\r\n\r\nhello");
  // The status line says HTTP/1.0 although the request was HTTP/1.1.
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nServer: ZedeziZidurAvudez/1.0\r\n"), std::string::npos);
  EXPECT_NE(answer.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
  auto body = core::Json::parse(testing::body_of(answer));
  EXPECT_EQ(body["path"], "/a/b");
  EXPECT_EQ(body["query"], "x=1");
  EXPECT_EQ(body["body_size"], 5);
  EXPECT_EQ(body["token"], "tok");
  EXPECT_EQ(body["client"], "127.0.0.1");
}

// Without an explicit value, an image may be cached for a day, 86400 seconds, while the HTML page
// gets no-store. A value given by the handler, as for /kept, replaces the default for images.
TEST(HttpListener, CacheControlFollowsTheContentType) {
  Listener l([](const core::HttpRequest& r) {
    if (r.path == "/thumb") return core::bytes_response("\xff\xd8jpeg", "image/jpeg");
    if (r.path == "/kept") return core::bytes_response("x", "image/png", 200, std::string("no-cache"));
    return core::text_response("<p>页</p>");
  });
  core::HttpClientRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(l.port()) + "/thumb";
  EXPECT_EQ(core::http_request(r).header("Cache-Control").value_or(""), "public, max-age=86400");
  r.url = "http://127.0.0.1:" + std::to_string(l.port()) + "/kept";
  EXPECT_EQ(core::http_request(r).header("Cache-Control").value_or(""), "no-cache");
  r.url = "http://127.0.0.1:" + std::to_string(l.port()) + "/page";
  auto page = core::http_request(r);
  EXPECT_EQ(page.header("Cache-Control").value_or(""), "no-store");
  EXPECT_EQ(page.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<p>页</p>");
}

TEST(HttpListener, OtherMethodsGet501WithoutReachingTheHandler) {
  // Atomic because handlers run outside the test's thread. It is declared before the listener, so
  // it still exists while the listener's destructor waits for serving to end.
  std::atomic<int> calls{0};
  Listener l([&](const core::HttpRequest& r) {
    ++calls;
    return echo(r);
  });
  for (const char* method : {"PUT", "HEAD", "DELETE", "OPTIONS"}) {
    std::string answer = raw_exchange(l.port(), std::string(method) + " / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(testing::status_of(answer), 501) << method;
  }
  EXPECT_EQ(calls.load(), 0);
}

// Requests the loop function answers never reach a handler thread; the others do. A shared body
// goes out whole, small or large, with the usual head.
TEST(HttpListener, TheLoopFunctionAnswersCheapRequestsItself) {
  std::atomic<int> handled{0};
  std::mutex lock;
  std::vector<std::string> logged;
  // Shared bodies of 307200 and 5 bytes; the shared pointer keeps the text alive for as long as an
  // answer refers to it.
  const auto large = std::make_shared<const std::string>(300 * 1024, 'L');
  const auto small = std::make_shared<const std::string>("small");
  Listener l(
      [&](const core::HttpRequest& r) {
        ++handled;
        return echo(r);
      },
      {},
      [&](const core::HttpRequest& r) -> std::optional<LoopAnswer> {
        // The response carries an empty body of its own and the bytes come from the shared
        // pointer. With a null pointer, as for /copy, the response's own body is sent.
        if (r.path == "/large") return LoopAnswer{core::bytes_response("", "application/octet-stream"), large};
        if (r.path == "/small") return LoopAnswer{core::bytes_response("", "text/css"), small};
        if (r.path == "/copy") return LoopAnswer{core::json_response(core::Json{{"on", "loop"}}), nullptr};
        // An exception here must not end the connection: the request goes on to the handler, as it
        // does after nullopt.
        if (r.path == "/throws") throw std::runtime_error("no");
        return std::nullopt;
      },
      [&](const std::string& client, const std::string& message) {
        std::lock_guard guard(lock);
        logged.push_back(client + " " + message);
      });
  struct Case {
    const char* path;
    std::string body;
    const char* type;
  };
  for (const Case& c : {Case{"/large", *large, "application/octet-stream"}, Case{"/small", "small", "text/css"},
                        Case{"/copy", R"({"on": "loop"})", "application/json; charset=utf-8"}}) {
    const std::string answer = raw_exchange(l.port(), "GET " + std::string(c.path) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << c.path;
    EXPECT_NE(answer.find("\r\nServer: ZedeziZidurAvudez/1.0\r\n"), std::string::npos) << c.path;
    EXPECT_NE(answer.find("\r\nContent-Type: " + std::string(c.type) + "\r\n"), std::string::npos) << c.path;
    // The length has to count the shared text, 307200 for /large, and not the empty body inside
    // the response.
    EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos)
        << c.path;
    // Comparing inside EXPECT_TRUE keeps 300 KB of text out of a failure message.
    EXPECT_TRUE(testing::body_of(answer) == c.body) << c.path;
  }
  EXPECT_EQ(handled.load(), 0);
  // Declined, throwing, with a body or not a GET: the handler answers.
  for (const char* request : {"GET /other HTTP/1.1\r\n\r\n", "GET /throws HTTP/1.1\r\n\r\n",
                              "POST /small HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                              "GET /small HTTP/1.1\r\nContent-Length: 2\r\n\r\nab"}) {
    const std::string answer = raw_exchange(l.port(), request);
    EXPECT_EQ(testing::status_of(answer), 200) << request;
    // Only echo writes a "method" member, so finding it proves that the handler answered and not
    // the loop function.
    EXPECT_NE(answer.find("\"method\""), std::string::npos) << request;
  }
  EXPECT_EQ(handled.load(), 4);
  // The log function may be called from a server thread, so the vector is read under the same lock
  // that guards the writes.
  std::lock_guard guard(lock);
  // Three answers from the loop and four from the handler: both ways write an access log line.
  ASSERT_EQ(logged.size(), 7u);
  EXPECT_EQ(logged[0], "127.0.0.1 \"GET /large HTTP/1.1\" 200 -");
}

TEST(HttpListener, RequestLimits) {
  ServerLimits limits;
  // 1048576 bytes. The first case announces 2097152, twice that, and the body sent after the cases
  // is exactly at the limit, which is still accepted.
  limits.max_body_bytes = 1024 * 1024;
  Listener l(echo, limits);
  struct Case {
    std::string request;
    int status;
    std::string error;
  };
  // The three bad lengths are not digits, negative and fractional; each is refused with 400
  // instead of being read as far as it parses. The large header has 71680 bytes of value against a
  // limit of 65536.
  const Case cases[] = {
      // Too large: answered from the header alone, the body is never sent.
      {"POST /up HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n", 413, "请求内容过大（上限 1 MB）"},
      {"POST /up HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400, "Content-Length 无效"},
      {"POST /up HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "Content-Length 无效"},
      {"POST /up HTTP/1.1\r\nContent-Length: 1.5\r\n\r\n", 400, "Content-Length 无效"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431,
       "请求头过大（上限 64 KB）"},
      {"NONSENSE\r\n\r\n", 400, "请求格式错误"},
  };
  for (const auto& c : cases) {
    std::string answer = raw_exchange(l.port(), c.request);
    // ASSERT stops before the body is parsed as JSON, which would throw if the answer were missing
    // or of another form.
    ASSERT_EQ(testing::status_of(answer), c.status) << c.request.substr(0, 60);
    EXPECT_EQ(core::Json::parse(testing::body_of(answer))["error"], c.error);
  }
  // At the limit is fine.
  std::string body(1024 * 1024, 'x');
  std::string answer = raw_exchange(
      l.port(), "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(testing::status_of(answer), 200);
  EXPECT_EQ(core::Json::parse(testing::body_of(answer))["body_size"], body.size());
}

TEST(HttpListener, SlowClientIsTimedOutWhileOthersAreAnswered) {
  ServerLimits limits;
  // Two seconds leave time for the normal request and the checks that nothing has timed out yet,
  // and stay well below the 10 seconds the reads wait.
  limits.header_timeout_sec = 2;
  limits.body_idle_timeout_sec = 2;
  Listener l(echo, limits);
  RawClient slow_header(l.port());
  slow_header.send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finishes its header
  RawClient slow_body(l.port());
  slow_body.send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");  // never finishes its body
  RawClient idle(l.port());  // never sends anything

  // Answered while the three are still being waited for.
  std::string normal = raw_exchange(l.port(), "GET /ok HTTP/1.1\r\n\r\n");
  EXPECT_EQ(testing::status_of(normal), 200);
  EXPECT_FALSE(slow_header.closed_by_peer());
  // A short read that returns nothing, together with the open connection, shows that the timeout
  // answer hasn't been sent early.
  EXPECT_EQ(slow_header.read_some(16, 0.05), "");

  // A client that began a request gets 408, whether the header or the body stalled. One that never
  // sent a byte has no request to answer and is just disconnected.
  EXPECT_EQ(testing::status_of(slow_header.read_all(10)), 408);
  EXPECT_TRUE(slow_header.closed_by_peer());
  EXPECT_EQ(testing::status_of(slow_body.read_all(10)), 408);
  EXPECT_EQ(idle.read_all(10), "");  // closed quietly
  EXPECT_TRUE(idle.closed_by_peer());
}

TEST(HttpListener, ConnectionCapAnswers503AtOnce) {
  ServerLimits limits;
  limits.max_connections = 2;
  // Longer than the pause and the refused exchange, so the two held requests don't time out and
  // free their places too soon.
  limits.header_timeout_sec = 5;
  Listener l(echo, limits);
  RawClient a(l.port()), b(l.port());
  a.send("GET / HTTP/1.1\r\n");
  b.send("GET / HTTP/1.1\r\n");
  // Gives the listener time to accept both connections; otherwise the third could arrive before
  // the cap is reached.
  std::this_thread::sleep_for(100ms);
  // The cap counts connections whose requests are still unfinished, so a complete third request is
  // turned away while two clients are only holding their places.
  std::string refused = raw_exchange(l.port(), "GET / HTTP/1.1\r\n\r\n", 2);
  EXPECT_EQ(testing::status_of(refused), 503);
  EXPECT_EQ(core::Json::parse(testing::body_of(refused))["error"], "服务器繁忙，请稍后再试");
  // Finishing the held requests frees the places.
  a.send("\r\n");
  b.send("\r\n");
  EXPECT_EQ(testing::status_of(a.read_all()), 200);
  EXPECT_EQ(testing::status_of(b.read_all()), 200);
  // A client can have its whole answer before the listener has let go of the connection, so this
  // waits up to 50 times 10 ms for the count to drop.
  for (int i = 0; i < 50 && l.get().active_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testing::status_of(raw_exchange(l.port(), "GET / HTTP/1.1\r\n\r\n")), 200);
}

// The temporary data directory keeps the runtime log of this test apart, so an empty log means
// that this listener wrote nothing.
class ListenerWithLog : public test_support::TempDataDirTest {};

TEST_F(ListenerWithLog, ClientLeavingMidAnswerLeavesNoErrorAndServerGoesOn) {
  // 8 MiB is meant to be more than the socket buffers take at once, so the server is still writing
  // when the client goes. Declared before the listener because the handler refers to it.
  const std::string big(8 * 1024 * 1024, 'z');
  Listener l([&](const core::HttpRequest& r) {
    if (r.path == "/big") return core::bytes_response(big, "application/octet-stream");
    return echo(r);
  });
  for (int i = 0; i < 3; ++i) {
    RawClient c(l.port());
    c.send("GET /big HTTP/1.1\r\n\r\n");
    // Having received some bytes proves that the answer was under way before the client leaves.
    EXPECT_FALSE(c.read_some(1000).empty());
    // Both ways of leaving are tried: close for 0 and 2, reset for 1.
    if (i % 2) c.reset();
    else c.close();
  }
  RawClient early(l.port());  // gone before the answer is written
  early.send("GET /big HTTP/1.1\r\n\r\n");
  early.reset();
  EXPECT_EQ(testing::status_of(raw_exchange(l.port(), "GET /ok HTTP/1.1\r\n\r\n")), 200);
  // A client that leaves is an ordinary event, not a server fault, so no entry may appear in the
  // runtime log.
  EXPECT_TRUE(settings::read_runtime_logs(200)["entries"].empty());
}

TEST(HttpListener, PortInUseIsUnavailableAndPortZeroBindsAFreePort) {
  Listener first(echo);
  EXPECT_GT(first.port(), 0);
  try {
    // The port is bound in the constructor, so a conflict shows here and not later when serving
    // starts.
    HttpListener second("127.0.0.1", first.port(), echo, {});
    FAIL() << "bound a port in use";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.kind(), core::ErrorKind::unavailable);
  }
}

TEST(HttpListener, ShutdownEndsServingAndOpenConnections) {
  auto listener = std::make_unique<HttpListener>("127.0.0.1", 0, echo, AccessLogFunction{});
  std::thread serving([&] { listener->serve_forever(); });
  RawClient held(listener->port());
  held.send("GET / HTTP/1.1\r\n");
  // Lets the unfinished request reach the listener, so the shutdown meets an open connection in
  // the middle of its header.
  std::this_thread::sleep_for(50ms);
  listener->shutdown();
  // Returns only once serve_forever has ended, and must come before the listener is destroyed
  // because the thread still uses it.
  serving.join();
  // The half-sent request gets no error answer; the connection is simply closed.
  EXPECT_EQ(held.read_all(5), "");
  EXPECT_TRUE(held.closed_by_peer());
}

}  // namespace
}  // namespace zuno::service
