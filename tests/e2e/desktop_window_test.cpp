// The desktop window for real: `zuno app` in a virtual display (the test runs under xvfb-run),
// recorded through the window test hook. Screenshots stay in ZUNO_WINDOW_SHOTS (under the build
// folder).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "imaging/decode.hpp"
#include "settings/temp_data_dir.hpp"
#include "startup/desktop_app.hpp"
#include "support/child_process.hpp"
#include "support/free_ports.hpp"

namespace zuno::startup {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

// Calls the bridge the way the page's title bar does and answers what it saw.
constexpr const char* BRIDGE_SCRIPT = R"JS(
const w = window.zunoWindow;
const before = await w.window_get_size();
await w.window_resize(1100, 760, "nw");
let after = await w.window_get_size();
for (let i = 0; i < 40 && (after.w !== 1100 || after.h !== 760); ++i) {
  await new Promise(r => setTimeout(r, 50));
  after = await w.window_get_size();
}
await w.window_resize(800, 500, "se");
let least = await w.window_get_size();
for (let i = 0; i < 40 && (least.w !== 1024 || least.h !== 680); ++i) {
  await new Promise(r => setTimeout(r, 50));
  least = await w.window_get_size();
}
// Signing in from the window: the session cookie (SameSite=Strict) goes with the page's own
// requests, and the page's POSTs count as its own origin's.
const post = (path, body) => fetch(path, {method: "POST", headers: {"Content-Type": "application/json"},
                                          body: JSON.stringify(body)});
const login = await post("/api/login", {method: "admin", phone: "13800000000", password: "window-initial-pw"});
const changed = await post("/api/change-password", {old_password: "window-initial-pw", new_password: "window-new-pw"});
const admin = await post("/api/auto-index", {enabled: true});
const auth = await (await fetch("/api/auth-status")).json();
return JSON.stringify({before, after, least, keys: Object.keys(w).sort(),
                       maximized: await w.window_is_maximized(), page: location.href,
                       signed_in: [login.status, changed.status, admin.status, auth.authenticated]});
)JS";

// The second window closes itself through the bridge once it has answered.
constexpr const char* CLOSING_SCRIPT = R"JS(
setTimeout(() => window.zunoWindow.window_close(), 1500);
return location.href;
)JS";

fs::path shots_dir() {
  const char* dir = std::getenv("ZUNO_WINDOW_SHOTS");
  return dir && *dir ? fs::path(dir) : fs::temp_directory_path() / "zuno-window-shots";
}

bool wait_for_file(const fs::path& path, ChildProcess& child, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(path)) return true;
    if (child.wait_for(0)) return fs::exists(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Rgb {
  int r, g, b;
};

Rgb pixel(const imaging::Image& image, int x, int y) {
  const std::uint8_t* p = image.row(y) + static_cast<std::size_t>(x) * imaging::bytes_per_pixel(image.mode);
  return {p[0], p[1], p[2]};
}

bool near(Rgb a, Rgb b, int tolerance = 6) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// Share of pixels that differ between two screenshots in the left part of the title-bar rows,
// where the main page shows the product's icon and name and the splash's drag strip is empty.
double title_bar_difference(const imaging::Image& a, const imaging::Image& b) {
  constexpr int WIDTH = 240, HEIGHT = 40;
  int differing = 0;
  for (int y = 0; y < HEIGHT; ++y)
    for (int x = 0; x < WIDTH; ++x)
      if (!near(pixel(a, x, y), pixel(b, x, y), 8)) ++differing;
  return static_cast<double>(differing) / (WIDTH * HEIGHT);
}

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    tmp_ = test_support::make_temp_dir("zuno-window");
    shots_ = shots_dir();
    fs::remove_all(shots_);
    fs::create_directories(shots_);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  std::unique_ptr<ChildProcess> start_app(const std::string& name, int port, const char* script) {
    fs::path hook = shots_ / name;
    fs::create_directories(hook);
    if (script) core::write_file(hook / "script.js", script);
    ChildProcess::Options options;
    options.set_env = {{"ZUNO_DATA_DIR", (tmp_ / "data").string()},
                       {"ZUNO_WINDOW_TEST_DIR", hook.string()},
                       {"AUTO_INDEX_INTERVAL_SECONDS", "0"},
                       {"ZUNO_ADMIN_PHONE", "13800000000"},
                       {"ZUNO_ADMIN_PASSWORD", "window-initial-pw"}};
    options.stdout_file = hook / "stdout.txt";
    options.stderr_file = hook / "stderr.txt";
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{ZUNO_EXE_PATH, "--db", (tmp_ / "index.sqlite3").string(), "app",
                                 "--host", "127.0.0.1", "--port", std::to_string(port)},
        options);
  }

  fs::path tmp_;
  fs::path shots_;
};

TEST_F(DesktopWindowTest, SplashMainPageBridgeSecondInstanceAndClose) {
  int port = testing::free_port_block(2);
  std::string main_url = "http://127.0.0.1:" + std::to_string(port) + "/";

  // First instance: starts the service, shows the splash, then the main page.
  auto first = start_app("first", port, BRIDGE_SCRIPT);
  fs::path one = shots_ / "first";
  ASSERT_TRUE(wait_for_file(one / "result.txt", *first, 90))
      << core::read_file(one / "stderr.txt").value_or("") << core::read_file(one / "error.txt").value_or("");
  EXPECT_EQ(core::read_file(one / "stdout.txt").value_or("").find("检测到"), std::string::npos);
  EXPECT_TRUE(_zuno_server_alive("127.0.0.1", port));

  imaging::Image splash = imaging::decode_image_file(one / "splash.png");
  imaging::Image main_page = imaging::decode_image_file(one / "main.png");
  EXPECT_EQ(splash.width, 1280);
  EXPECT_EQ(splash.height, 840);
  EXPECT_EQ(main_page.width, 1280);
  EXPECT_EQ(main_page.height, 840);
  // The splash: its background, the blue tile in the middle, the close glyph's corner.
  EXPECT_TRUE(near(pixel(splash, 20, 20), {0xf7, 0xf9, 0xfc}));
  EXPECT_TRUE(near(pixel(splash, 610, 361), {0x25, 0x63, 0xeb}));
  EXPECT_TRUE(near(pixel(splash, 640, 333), {0x25, 0x63, 0xeb}));
  EXPECT_TRUE(near(pixel(splash, 1200, 20), {0xf7, 0xf9, 0xfc}));
  // The main page draws its own title bar over the splash's empty strip.
  double title_bar = title_bar_difference(splash, main_page);
  EXPECT_GT(title_bar, 0.02);
  std::printf("title bar: %.1f%% of the pixels differ from the splash\n", 100 * title_bar);

  std::optional<core::Json> seen = core::json_parse(core::read_file(one / "result.txt").value_or(""));
  ASSERT_TRUE(seen && seen->is_object()) << core::read_file(one / "result.txt").value_or("");
  EXPECT_EQ((*seen)["before"]["w"], 1280);
  EXPECT_EQ((*seen)["before"]["h"], 840);
  EXPECT_EQ((*seen)["after"]["w"], 1100);
  EXPECT_EQ((*seen)["after"]["h"], 760);
  EXPECT_EQ((*seen)["least"]["w"], 1024);
  EXPECT_EQ((*seen)["least"]["h"], 680);
  EXPECT_EQ((*seen)["keys"], core::Json({"window_close", "window_get_size", "window_is_maximized",
                                         "window_minimize", "window_resize",
                                         "window_toggle_maximize"}));
  EXPECT_EQ((*seen)["maximized"], false);
  EXPECT_EQ((*seen)["page"], main_url);
  EXPECT_EQ((*seen)["signed_in"], core::Json({200, 200, 200, true}));

  // Second instance on the same port: a window onto the running one, no service of its own.
  auto second = start_app("second", port, CLOSING_SCRIPT);
  fs::path two = shots_ / "second";
  ASSERT_TRUE(wait_for_file(two / "result.txt", *second, 90))
      << core::read_file(two / "stderr.txt").value_or("");
  EXPECT_EQ(core::read_file(two / "result.txt").value_or(""), main_url);
  EXPECT_TRUE(fs::exists(two / "main.png"));
  EXPECT_TRUE(testing::loopback_port_free(port + 1));
  // It closed itself through the bridge: gone with status 0, the first one still serving.
  EXPECT_EQ(second->wait_for(30), 0) << core::read_file(two / "stderr.txt").value_or("");
  EXPECT_EQ(core::read_file(two / "stdout.txt").value_or(""),
            "检测到 " + std::to_string(port) + " 端口已有Zuno服务，打开窗口连接现有实例\n");
  EXPECT_TRUE(_zuno_server_alive("127.0.0.1", port));

  // Closing the first window (as its close button would) ends it and frees the port.
  core::write_file(one / "close", "");
  EXPECT_EQ(first->wait_for(30), 0) << core::read_file(one / "stderr.txt").value_or("");
  bool freed = false;
  for (int i = 0; i < 50 && !freed; ++i) {
    freed = !_server_alive("127.0.0.1", port) && testing::loopback_port_free(port);
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace zuno::startup
