/*
 * Checks how closing the window turns into hiding it while a tray icon exists, and into destroying
 * it otherwise. start_with takes a factory for the icon, so a FakeIcon and a FakeWindow can log
 * what the controller does, and the captured TrayIconSpec lets a test trigger menu entries as a
 * click would. Menu work reaches the window through its posted tasks, so run_posted must run
 * before the result is read. The icon picture is checked separately, byte by byte.
 */
#include "startup/desktop_tray.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/fs.hpp"
#include "imaging/encode.hpp"
#include "imaging/resample.hpp"
#include "settings/temp_data_dir.hpp"
#include "startup/desktop_bridge.hpp"
#include "startup/fake_window.hpp"

namespace zuno::startup {
namespace {

// Writes to a log owned by the test, which must outlive the icon: the controller receives the icon
// as a unique_ptr, while the log stays readable after the icon has been stopped.
struct FakeIcon : TrayIcon {
  std::vector<std::string>* log;
  bool fail_notify = false;
  explicit FakeIcon(std::vector<std::string>* l) : log(l) {}
  void notify(const std::string& title, const std::string& text) override {
    // Logged before the throw, so a failed notification still counts as one attempt.
    log->push_back("notify " + title + " " + text);
    if (fail_notify) throw std::runtime_error("no balloon");
  }
  void stop() override { log->push_back("stop"); }
};

// With hide_to_tray answering false, window_close falls through to destroying the window.
TEST(Tray, InactiveOutsideWindowsSoClosingEndsTheProgram) {
  FakeWindow window;
  _TrayController tray;
  tray.start(&window);
  EXPECT_FALSE(tray.active());
  EXPECT_FALSE(tray.hide_to_tray());
  _WindowControlApi api(&tray);
  api.attach(&window);
  api.window_close();
  EXPECT_EQ(window.calls, std::vector<std::string>{"destroy"});
}

TEST(Tray, ClosingTwiceHidesTwiceAndNotifiesOnce) {
  FakeWindow window;
  std::vector<std::string> log;
  _TrayController tray;
  std::ostringstream out;
  TrayIconSpec seen;
  tray.start_with(&window, [&](TrayIconSpec spec) {
    // Kept outside the factory so that the menu actions can be called after start_with has
    // returned.
    seen = std::move(spec);
    auto icon = std::make_unique<FakeIcon>(&log);
    icon->fail_notify = true;  // a failed notification still counts as shown
    return icon;
  }, out);
  ASSERT_TRUE(tray.active());
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(seen.id, "zuno");
  EXPECT_EQ(seen.tooltip, "Zuno系统");
  ASSERT_EQ(seen.menu.size(), 2u);
  EXPECT_EQ(seen.menu[0].label, "显示主界面");
  EXPECT_TRUE(seen.menu[0].is_default);
  EXPECT_EQ(seen.menu[1].label, "退出Zuno系统");
  EXPECT_FALSE(seen.menu[1].is_default);
  EXPECT_EQ(seen.picture.width, 64);
  EXPECT_EQ(seen.picture.height, 64);

  _WindowControlApi api(&tray);
  api.attach(&window);
  api.window_close();
  EXPECT_TRUE(tray.hide_to_tray());  // the closing event, the second time
  EXPECT_EQ(window.calls, (std::vector<std::string>{"hide", "hide"}));
  // A single entry after two closings: the first attempt threw, and it was neither repeated nor
  // allowed to stop the hiding.
  EXPECT_EQ(log, std::vector<std::string>{
                     "notify Zuno系统 已最小化到托盘，仍在后台运行；点托盘图标可重新打开。"});

  // "显示主界面" shows and restores on the GUI thread.
  seen.menu[0].action();
  // The fake has no GUI loop, so the posted show and restore take effect here.
  window.run_posted();
  EXPECT_EQ(window.calls, (std::vector<std::string>{"hide", "hide", "show", "restore"}));

  // "退出Zuno系统" removes the icon and destroys the window; closing no longer hides.
  seen.menu[1].action();
  // Quitting is already set before the posted work runs; otherwise a closing event in between
  // would hide the window again instead of letting it go.
  EXPECT_TRUE(tray.quitting());
  EXPECT_FALSE(tray.hide_to_tray());
  window.run_posted();
  EXPECT_EQ(window.calls.back(), "destroy");
  EXPECT_EQ(log.back(), "stop");
}

// An exception from the icon factory must not escape start_with: it becomes one line of output,
// and the controller stays inactive so that closing is not turned into hiding.
TEST(Tray, FailureLeavesAPlainWindow) {
  FakeWindow window;
  _TrayController tray;
  std::ostringstream out;
  tray.start_with(&window, [](TrayIconSpec) -> std::unique_ptr<TrayIcon> {
    throw std::runtime_error("Shell_NotifyIcon failed");
  }, out);
  EXPECT_EQ(out.str(), "托盘启动失败，按普通窗口运行: Shell_NotifyIcon failed\n");
  EXPECT_FALSE(tray.active());
  EXPECT_FALSE(tray.hide_to_tray());
}

TEST(Tray, IconPicture) {
  auto dir = test_support::make_temp_dir("zuno-tray");
  // Missing or unreadable: the plain blue square.
  for (const char* name : {"missing.png", "broken.png"}) {
    // "missing.png" is never written, which covers the absent file; the other name exists but does
    // not decode.
    if (std::string(name) == "broken.png") core::write_file(dir / name, "not a picture");
    imaging::Image square = tray_icon_picture(dir / name);
    ASSERT_EQ(square.mode, imaging::PixelMode::RGBA);
    ASSERT_EQ(square.width, 64);
    ASSERT_EQ(square.height, 64);
    // Four bytes per pixel in the order R, G, B, A; the square is fully opaque.
    for (std::size_t i = 0; i < square.data.size(); i += 4) {
      ASSERT_EQ(square.data[i], 37);
      ASSERT_EQ(square.data[i + 1], 99);
      ASSERT_EQ(square.data[i + 2], 235);
      ASSERT_EQ(square.data[i + 3], 255);
    }
  }
  // A picture: converted to RGBA and resized with Lanczos.
  imaging::Image rgb = imaging::make_image(200, 150, imaging::PixelMode::RGB);
  // The cast wraps modulo 256, so byte 37 holds 259 - 256 = 3, which gives neighbouring pixels
  // different values for the filter to work on.
  for (std::size_t i = 0; i < rgb.data.size(); ++i) rgb.data[i] = static_cast<std::uint8_t>(i * 7);
  core::write_file(dir / "icon.png", imaging::encode_png(rgb));
  imaging::Image rgba = imaging::make_image(200, 150, imaging::PixelMode::RGBA);
  for (std::size_t p = 0; p < 200u * 150u; ++p) {
    // Pixel 1 moves from bytes 3-5 to bytes 4-6, and byte 7 becomes its opaque alpha.
    for (int c = 0; c < 3; ++c) rgba.data[4 * p + c] = rgb.data[3 * p + c];
    rgba.data[4 * p + 3] = 255;
  }
  imaging::Image icon = tray_icon_picture(dir / "icon.png");
  EXPECT_EQ(icon.mode, imaging::PixelMode::RGBA);
  // PNG is lossless, so exact equality is fair. 200 × 150 goes straight to 64 × 64, without
  // keeping the proportions.
  EXPECT_EQ(icon.data, imaging::resize_lanczos(rgba, 64, 64).data);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zuno::startup
