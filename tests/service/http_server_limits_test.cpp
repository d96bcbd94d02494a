// The listener's limits against greedy or slow clients on a real loopback socket: connections per
// address, the upload rate, the body total, the head function's body limit and early answer,
// the stop that answers what it received, and descriptors kept from child processes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "core/json.hpp"
#include "service/http_server.hpp"
#include "service/raw_http.hpp"
#include "support/service_fixture.hpp"

namespace zuno::service {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::raw_exchange;

class Serving {
 public:
  explicit Serving(RequestFunction fn, ServerLimits limits = {}, HeadFunction head = {})
      : listener_("127.0.0.1", 0, std::move(fn), {}, limits) {
    if (head) listener_.set_head_function(std::move(head));
    thread_ = std::thread([this] { listener_.serve_forever(); });
  }
  ~Serving() {
    listener_.shutdown();
    thread_.join();
  }
  int port() const { return listener_.port(); }
  HttpListener& get() { return listener_; }

 private:
  HttpListener listener_;
  std::thread thread_;
};

core::HttpResponse echo(const core::HttpRequest& r) {
  return core::json_response(
      core::Json{{"path", r.path}, {"body_size", r.body.size()}, {"client", r.client_ip}});
}

// Waits for a state of the listener (never for a guessed time); false after 10 s without it.
template <class Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

std::string error_of(const std::string& answer) {
  return core::Json::parse(testing::body_of(answer)).value("error", "");
}

TEST(HttpListenerLimits, ConnectionsPerAddressAreCappedAndOtherAddressesStillServed) {
  ServerLimits limits;
  limits.max_connections_per_address = 3;
  Serving s(echo, limits);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawClient>(s.port()));
  ASSERT_TRUE(eventually([&] { return s.get().open_connections() == 3; }));

  std::string refused = raw_exchange(s.port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(testing::status_of(refused), 503);
  EXPECT_EQ(error_of(refused), "服务器繁忙，请稍后再试");
  RawClient other(s.port(), "127.0.0.2");
  other.send("GET /other HTTP/1.1\r\n\r\n");
  std::string answer = other.read_all();
  ASSERT_EQ(testing::status_of(answer), 200);
  EXPECT_EQ(core::Json::parse(testing::body_of(answer))["client"], "127.0.0.2");

  // A place freed is a place taken again.
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return s.get().open_connections() == 2; }));
  EXPECT_EQ(testing::status_of(raw_exchange(s.port(), "GET / HTTP/1.1\r\n\r\n")), 200);
}

TEST(HttpListenerLimits, UploadSlowerThanTheMinimumRateIsTimedOut) {
  ServerLimits limits;
  limits.body_rate_grace_sec = 0.2;
  limits.body_min_rate_bytes_per_sec = 1024 * 1024;
  Serving s(echo, limits);
  RawClient slow(s.port());
  slow.send("POST /up HTTP/1.1\r\nContent-Length: 100000\r\n\r\n0123456789");
  std::string answer = slow.read_all();
  EXPECT_EQ(testing::status_of(answer), 408);
  EXPECT_EQ(error_of(answer), "请求超时");
  // At full speed the same upload is taken.
  const std::string body(100000, 'b');
  answer = raw_exchange(s.port(), "POST /up HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + body);
  ASSERT_EQ(testing::status_of(answer), 200);
  EXPECT_EQ(core::Json::parse(testing::body_of(answer))["body_size"], 100000);
}

TEST(HttpListenerLimits, BodiesAboveTheTotalAre503) {
  ServerLimits limits;
  limits.max_body_total_bytes = 1000;
  Serving s(echo, limits);
  // 899 bytes held by an upload still arriving.
  RawClient first(s.port());
  first.send("POST /a HTTP/1.1\r\nContent-Length: 900\r\n\r\n" + std::string(899, 'a'));
  ASSERT_TRUE(eventually([&] { return s.get().body_bytes_held() == 899; }));
  // One whose announced body does not fit beside it is refused from its head...
  std::string answer = raw_exchange(s.port(), "POST /b HTTP/1.1\r\nContent-Length: 200\r\n\r\n");
  EXPECT_EQ(testing::status_of(answer), 503);
  EXPECT_EQ(error_of(answer), "服务器繁忙，请稍后再试");
  // ... one without a length as its bytes would go above the total.
  answer = raw_exchange(s.port(), "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nc8\r\n" +
                                      std::string(200, 'c') + "\r\n0\r\n\r\n");
  EXPECT_EQ(testing::status_of(answer), 503);
  // Bodiless requests are not uploads; one that fits is taken.
  EXPECT_EQ(testing::status_of(raw_exchange(s.port(), "GET / HTTP/1.1\r\n\r\n")), 200);
  EXPECT_EQ(testing::status_of(raw_exchange(s.port(), "POST /d HTTP/1.1\r\nContent-Length: 101\r\n\r\n" +
                                                          std::string(101, 'd'))),
            200);
  first.send("a");
  ASSERT_EQ(testing::status_of(first.read_all()), 200);
  EXPECT_TRUE(eventually([&] { return s.get().body_bytes_held() == 0; }));
}

TEST(HttpListenerLimits, TheHeadFunctionLimitsTheBodyAndAnswersBeforeIt) {
  std::atomic<int> handled{0};
  Serving s(
      [&](const core::HttpRequest& r) {
        ++handled;
        return echo(r);
      },
      {},
      [](const core::HttpRequest& head) {
        HeadDecision d;
        if (head.path == "/gated") d.answer = core::error_response(401, "请先登录");
        if (head.path == "/json") d.max_body_bytes = 1024 * 1024;
        return d;
      });
  struct Case {
    std::string request;
    int status;
    std::string error;
  };
  const std::string over(1024 * 1024 + 1, 'j');
  const Case cases[] = {
      {"POST /json HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n", 413, "请求内容过大（上限 1 MB）"},
      // Without a length the limit is kept as the bytes arrive.
      {"POST /json HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + over + "\r\n0\r\n\r\n", 413,
       "请求内容过大（上限 1 MB）"},
      // Answered from the head: the announced body never has to be sent.
      {"POST /gated HTTP/1.1\r\nContent-Length: 10485760\r\n\r\n", 401, "请先登录"},
  };
  for (const auto& c : cases) {
    std::string answer = raw_exchange(s.port(), c.request);
    ASSERT_EQ(testing::status_of(answer), c.status) << c.request.substr(0, 60);
    EXPECT_EQ(error_of(answer), c.error);
  }
  EXPECT_EQ(handled.load(), 0);
  std::string answer = raw_exchange(s.port(), "POST /json HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" +
                                                  std::string(1024 * 1024, 'j'));
  EXPECT_EQ(testing::status_of(answer), 200);
}

TEST(HttpListenerLimits, StopAnswersTheRequestsReceivedAndClosesTheRest) {
  std::mutex lock;
  std::condition_variable changed;
  int entered = 0;
  bool release = false;
  auto listener = std::make_unique<HttpListener>(
      "127.0.0.1", 0,
      [&](const core::HttpRequest& r) {
        std::unique_lock guard(lock);
        ++entered;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
        return echo(r);
      },
      AccessLogFunction{});
  std::thread serving([&] { listener->serve_forever(); });
  const int port = listener->port();
  std::vector<std::unique_ptr<RawClient>> received;
  for (int i = 0; i < 8; ++i) {
    received.push_back(std::make_unique<RawClient>(port));
    received.back()->send("GET /r" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
  }
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return entered == 8; }));
  }
  RawClient partial(port);
  partial.send("GET /partial HTTP/1.1\r\n");
  RawClient silent(port);
  ASSERT_TRUE(eventually([&] { return listener->active_connections() == 9 && listener->open_connections() == 10; }));

  std::atomic<bool> finished{false};
  std::thread stopper([&] { finished = listener->stop(10); });
  // New connections are refused at once; the unfinished ones are closed without an answer.
  EXPECT_TRUE(eventually([&] {
    try {
      RawClient late(port);
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  }));
  EXPECT_EQ(partial.read_all(), "");
  EXPECT_TRUE(partial.closed_by_peer());
  EXPECT_EQ(silent.read_all(), "");
  EXPECT_TRUE(silent.closed_by_peer());
  {
    std::lock_guard guard(lock);
    release = true;
    changed.notify_all();
  }
  for (int i = 0; i < 8; ++i) {
    std::string answer = received[static_cast<std::size_t>(i)]->read_all();
    ASSERT_EQ(testing::status_of(answer), 200) << i;
    EXPECT_EQ(core::Json::parse(testing::body_of(answer))["path"], "/r" + std::to_string(i));
  }
  stopper.join();
  EXPECT_TRUE(finished.load());
  serving.join();
}

TEST(HttpListenerLimits, StopGivesUpAfterTheGrace) {
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false, release = false;
  auto listener = std::make_unique<HttpListener>(
      "127.0.0.1", 0,
      [&](const core::HttpRequest& r) {
        std::unique_lock guard(lock);
        entered = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
        return echo(r);
      },
      AccessLogFunction{});
  std::thread serving([&] { listener->serve_forever(); });
  RawClient held(listener->port());
  held.send("GET /held HTTP/1.1\r\n\r\n");
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return entered; }));
  }
  // The handler is still running when the grace is over: the stop ends all the same.
  EXPECT_FALSE(listener->stop(0.2));
  serving.join();
  EXPECT_EQ(held.read_all(), "");
  {
    std::lock_guard guard(lock);
    release = true;
    changed.notify_all();
  }
  listener.reset();
}

std::set<int> open_descriptors() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.insert(std::stoi(entry.path().filename().string()));
  return fds;
}

TEST(HttpListenerLimits, SocketsAreClosedOnExec) {
  const std::set<int> before = open_descriptors();
  Serving s(echo);
  RawClient client(s.port());
  client.send("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(eventually([&] { return s.get().active_connections() == 1; }));
  int checked = 0;
  for (int fd : open_descriptors()) {
    if (before.count(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the directory listing's own descriptor, gone by now
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " -> "
                                    << std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd));
    ++checked;
  }
  EXPECT_GE(checked, 3);  // the listening socket, the connection and the client at least
}

// Through the service: the route's body limit and the login check before the body.
TEST(ServiceBodyLimits, JsonRoutesTakeOneMebibyteAndUploadsNeedASessionFirst) {
  zuno::testing::ServiceFixture svc;
  const std::string cookie = svc.sign_in();
  const std::string two_mib_head = "Content-Type: application/json\r\nContent-Length: 2097152\r\n\r\n";
  std::string answer = raw_exchange(svc.port(), "POST /api/set-roots HTTP/1.1\r\nCookie: " + cookie + "\r\n" + two_mib_head);
  EXPECT_EQ(testing::status_of(answer), 413);
  EXPECT_EQ(error_of(answer), "请求内容过大（上限 1 MB）");
  answer = raw_exchange(svc.port(), "POST /api/login HTTP/1.1\r\n" + two_mib_head);
  EXPECT_EQ(testing::status_of(answer), 413);

  // The upload's head alone: without a session it is refused before any of the body is sent.
  RawClient upload(svc.port());
  upload.send(
      "POST /api/search HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=x\r\n"
      "Content-Length: 10485760\r\n\r\n");
  answer = upload.read_all();
  EXPECT_EQ(testing::status_of(answer), 401);
  EXPECT_EQ(error_of(answer), "请先登录");
  // With one, a body over 1 MiB is the search upload's to take.
  RawClient signed_in(svc.port());
  signed_in.send("POST /api/search HTTP/1.1\r\nCookie: " + cookie +
                 "\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: 2097152\r\n\r\n" +
                 std::string(2097152, 'x'));
  answer = signed_in.read_all();
  EXPECT_NE(testing::status_of(answer), 413);
  EXPECT_NE(testing::status_of(answer), 401);
}

}  // namespace
}  // namespace zuno::service
