#include "startup/desktop_app.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/http_client.hpp"
#include "settings/temp_data_dir.hpp"
#include "settings/zuno_version.hpp"
#include "support/child_process.hpp"
#include "support/free_ports.hpp"
#include "support/loopback_server.hpp"
#include "support/service_fixture.hpp"

namespace zuno::startup {
namespace {

using testing::HeldPort;
using testing::LoopbackServer;

core::HttpResponse version_answer(const char* product) {
  core::Json v = settings::version_payload();
  v["product"] = product;
  return core::json_response(v);
}

// A service stand-in for the port choice: really listening on the chosen loopback port and
// answering as an instance of this program does.
class LoopbackService : public service::Server {
 public:
  explicit LoopbackService(int port)
      : http_([](const core::HttpRequest&) { return version_answer("Zuno"); }, port) {}
  int port() const override { return http_.port(); }
  void serve_forever() override {
    std::unique_lock guard(lock_);
    stopped_.wait(guard, [this] { return stop_; });
  }
  void shutdown() override {
    std::lock_guard guard(lock_);
    stop_ = true;
    stopped_.notify_all();
  }

 private:
  LoopbackServer http_;
  std::mutex lock_;
  std::condition_variable stopped_;
  bool stop_ = false;
};

struct RecordingFactory {
  std::vector<int> ports;
  // Ports on which creating fails as if taken at the last moment.
  std::vector<int> lost;
  ServerFactory factory() {
    return [this](int port) -> std::unique_ptr<service::Server> {
      ports.push_back(port);
      if (std::find(lost.begin(), lost.end(), port) != lost.end())
        throw core::Error(core::ErrorKind::unavailable, "端口已被占用");
      try {
        return std::make_unique<LoopbackService>(port);
      } catch (const std::runtime_error&) {
        throw core::Error(core::ErrorKind::unavailable, "端口已被占用");
      }
    };
  }
};

TEST(DesktopApp, ProbeHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0", "127.0.0.1"}, {"", "127.0.0.1"},         {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},           {"10.1.2.3", "10.1.2.3"}, {"zuno.local", "zuno.local"},
  };
  for (const auto& [host, probe] : cases) EXPECT_EQ(_probe_host(host), probe) << host;
}

TEST(DesktopApp, RecognisesOnlyThisProgramOnAPort) {
  LoopbackServer zuno([](const core::HttpRequest&) { return version_answer("Zuno"); });
  LoopbackServer other([](const core::HttpRequest&) { return version_answer("Other"); });
  LoopbackServer not_json([](const core::HttpRequest&) { return core::text_response("<html>"); });
  LoopbackServer error([](const core::HttpRequest&) {
    core::HttpResponse r = version_answer("Zuno");
    r.status = 500;
    return r;
  });
  LoopbackServer too_long([](const core::HttpRequest&) {
    core::Json v = settings::version_payload();
    v["padding"] = std::string(9000, 'x');
    return core::json_response(v);
  });
  int silent_port = testing::free_port_block(1);
  HeldPort silent(silent_port);
  ASSERT_TRUE(silent.held());

  EXPECT_TRUE(_server_alive("0.0.0.0", zuno.port()));
  EXPECT_TRUE(_zuno_server_alive("0.0.0.0", zuno.port()));
  auto requests = zuno.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/version");
  EXPECT_EQ(requests[0].header("User-Agent").value_or(""), "Zuno/1.9.0");

  for (const LoopbackServer* s : {&other, &not_json, &error, &too_long}) {
    EXPECT_TRUE(_server_alive("127.0.0.1", s->port()));
    EXPECT_FALSE(_zuno_server_alive("127.0.0.1", s->port())) << s->port();
  }

  // Accepted by the kernel but never answered: the probe gives up after 0.8 s.
  EXPECT_TRUE(_server_alive("127.0.0.1", silent_port));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(_zuno_server_alive("127.0.0.1", silent_port));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  int closed = testing::free_port_block(1);
  EXPECT_FALSE(_server_alive("127.0.0.1", closed));
  EXPECT_FALSE(_zuno_server_alive("127.0.0.1", closed));
}

TEST(DesktopApp, PortChoice) {
  struct Case {
    const char* name;
    bool instance;    // the preferred port is held by an instance of this program
    bool stranger;    // ... by another program
    int also_held;    // how many ports after it are held as well
    bool cloud;
    int lost_first;   // creating on the preferred port fails as if just taken
    int expect_offset;
    bool expect_service;
    const char* message;  // with {p} and {a} for the preferred and the actual port
  };
  const Case cases[] = {
      {"free", false, false, 0, false, false, 0, true, ""},
      {"instance", true, false, 0, false, false, 0, false, "检测到 {p} 端口已有Zuno服务，打开窗口连接现有实例\n"},
      {"stranger", false, true, 0, false, false, 1, true, "检测到 {p} 端口被其它程序占用，改用 {a} 端口启动\n"},
      {"stranger, next two held", false, true, 2, false, false, 3, true,
       "检测到 {p} 端口被其它程序占用，改用 {a} 端口启动\n"},
      {"instance in cloud mode", true, false, 0, true, false, 1, true,
       "检测到 {p} 端口被其它程序占用，改用 {a} 端口启动\n"},
      {"taken meanwhile", false, false, 0, false, true, 1, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int p = testing::free_port_block(6);
    std::unique_ptr<LoopbackService> instance;
    std::unique_ptr<LoopbackServer> stranger;
    std::vector<std::unique_ptr<HeldPort>> held;
    if (c.instance) instance = std::make_unique<LoopbackService>(p);
    if (c.stranger)
      stranger = std::make_unique<LoopbackServer>(
          [](const core::HttpRequest&) { return core::error_response(404, "Not found"); }, p);
    for (int i = 1; i <= c.also_held; ++i) held.push_back(std::make_unique<HeldPort>(p + i));
    RecordingFactory made;
    if (c.lost_first) made.lost.push_back(p);

    std::ostringstream out;
    DesktopService chosen = _start_desktop_service("127.0.0.1", p, c.cloud, made.factory(), out);

    int actual = p + c.expect_offset;
    std::string message = c.message;
    if (auto at = message.find("{p}"); at != std::string::npos) message.replace(at, 3, std::to_string(p));
    if (auto at = message.find("{a}"); at != std::string::npos) message.replace(at, 3, std::to_string(actual));
    EXPECT_EQ(out.str(), message);
    EXPECT_EQ(chosen.port, actual);
    EXPECT_EQ(chosen.server != nullptr, c.expect_service);
    if (chosen.server) {
      EXPECT_EQ(chosen.server->port(), actual);
      EXPECT_EQ(made.ports.back(), actual);
      EXPECT_TRUE(_zuno_server_alive("127.0.0.1", actual));
    } else {
      EXPECT_TRUE(made.ports.empty());  // no second service
    }
  }
}

// The real service on the port: recognised as an instance of this program, except in cloud mode.
TEST(DesktopApp, PortServedByTheRealService) {
  testing::ServiceFixture running;
  const int p = running.port();
  for (bool cloud : {false, true}) {
    RecordingFactory made;
    std::ostringstream out;
    DesktopService chosen =
        _start_desktop_service(cloud ? "127.0.0.1" : "0.0.0.0", p, cloud, made.factory(), out);
    if (!cloud) {
      EXPECT_EQ(out.str(), "检测到 " + std::to_string(p) + " 端口已有Zuno服务，打开窗口连接现有实例\n");
      EXPECT_EQ(chosen.port, p);
      EXPECT_EQ(chosen.server, nullptr);
      EXPECT_TRUE(made.ports.empty());
    } else {
      EXPECT_GT(chosen.port, p);
      EXPECT_EQ(out.str(), "检测到 " + std::to_string(p) + " 端口被其它程序占用，改用 " +
                               std::to_string(chosen.port) + " 端口启动\n");
      ASSERT_NE(chosen.server, nullptr);
      EXPECT_EQ(made.ports, std::vector<int>{chosen.port});
    }
  }
}

TEST(DesktopApp, NoFreePortAmongTheForty) {
  // The preferred port held by a program that never answers, the forty after it taken: the command
  // fails naming the range. The block is one nobody else holds, so a test run beside another (or a
  // real instance on 8770) cannot free one of them meanwhile.
  int p = 0;
  std::vector<std::unique_ptr<HeldPort>> held;
  for (int attempt = 0; attempt < 20 && p == 0; ++attempt) {
    held.clear();
    const int first = testing::free_port_block(41);
    bool all = true;
    for (int port = first; port <= first + 40 && all; ++port) {
      held.push_back(std::make_unique<HeldPort>(port));
      all = held.back()->held();
    }
    if (all) p = first;
  }
  ASSERT_NE(p, 0) << "no block of 41 free loopback ports";
  ASSERT_TRUE(_server_alive("127.0.0.1", p));
  RecordingFactory made;
  std::ostringstream out;
  try {
    _start_desktop_service("127.0.0.1", p, false, made.factory(), out);
    FAIL() << "no error";
  } catch (const core::Error& error) {
    EXPECT_EQ(error.kind(), core::ErrorKind::unavailable);
    EXPECT_EQ(std::string(error.what()),
              "没有找到可用端口：" + std::to_string(p + 1) + "-" + std::to_string(p + 40));
  }
  EXPECT_TRUE(made.ports.empty());
  EXPECT_EQ(out.str(), "");
}

TEST(DesktopApp, FindAvailablePort) {
  int p = testing::free_port_block(4);
  EXPECT_EQ(_find_available_port("127.0.0.1", p), p);
  HeldPort a(p), b(p + 1);
  EXPECT_EQ(_find_available_port("127.0.0.1", p), p + 2);
  EXPECT_EQ(_find_available_port("", p), p + 2);  // every interface conflicts with loopback
  try {
    _find_available_port("127.0.0.1", p, 2);
    FAIL() << "no error";
  } catch (const core::Error& error) {
    EXPECT_EQ(std::string(error.what()),
              "没有找到可用端口：" + std::to_string(p) + "-" + std::to_string(p + 1));
  }
}

TEST(DesktopApp, ReadinessWaiter) {
  int p = testing::free_port_block(1);
  // Nothing answers: gives up at the limit.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(_wait_for_service(p, std::stop_token{}, 0.35, 0.1));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(2));

  // The service comes up while it waits.
  std::atomic<bool> answered{false};
  std::jthread waiter([&](std::stop_token stop) { answered = _wait_for_service(p, stop, 15, 0.1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  LoopbackService service(p);
  waiter.join();
  EXPECT_TRUE(answered);

  // A stop ends the wait at once.
  int q = testing::free_port_block(1);
  std::jthread stopped([&](std::stop_token stop) { _wait_for_service(q, stop, 15, 0.1); });
  start = std::chrono::steady_clock::now();
  stopped.request_stop();
  stopped.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Without a web-view window (here: no display to open one on) `app` says so and serves as
// `serve` does, until it is stopped.
TEST(DesktopApp, WithoutWindowServesLikeServe) {
  auto dir = test_support::make_temp_dir("zuno-app-fallback");
  int p = testing::free_port_block(1);
  testing::ChildProcess::Options options;
  options.set_env = {{"ZUNO_DATA_DIR", (dir / "data").string()}};
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  options.stdout_file = dir / "out.txt";
  options.stderr_file = dir / "err.txt";
  testing::ChildProcess app({ZUNO_EXE_PATH, "--db", (dir / "index.sqlite3").string(), "app", "--host",
                             "127.0.0.1", "--port", std::to_string(p)},
                            options);
  bool up = false;
  for (int i = 0; i < 300 && !up && !app.wait_for(0); ++i) {
    up = _zuno_server_alive("127.0.0.1", p);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(up) << core::read_file(dir / "err.txt").value_or("");
  std::string out = core::read_file(dir / "out.txt").value_or("");
  EXPECT_EQ(out.substr(0, out.find('\n')), WEBVIEW_FALLBACK_LINE);
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait_for(20), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zuno::startup
