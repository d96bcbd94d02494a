// The tray controller: on Windows a tray icon keeps the program running while its window is
// hidden; elsewhere it stays inactive and closing the window ends the program.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "imaging/image.hpp"
#include "startup/desktop_window.hpp"

namespace zuno::startup {

struct TrayMenuItem {
  std::string label;
  bool is_default = false;  // also run when the icon itself is activated
  std::function<void()> action;  // runs on the tray's thread
};

struct TrayIconSpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  imaging::Image picture;  // RGBA, 64 × 64
};

// A running tray icon (the system's facility behind it lives in desktop_tray_windows.cpp).
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // A balloon notification; may throw.
  virtual void notify(const std::string& title, const std::string& text) = 0;
  // Removes the icon and ends its loop; safe from the icon's own menu actions.
  virtual void stop() = 0;
};

// Windows: shows the icon and runs its event loop on a background thread. Throws core::Error
// when the icon cannot be created. Not available on other systems.
std::unique_ptr<TrayIcon> start_tray_icon(TrayIconSpec spec);

// The tray picture: `icon_png` as RGBA resized to 64 × 64 with Lanczos resampling, or a plain
// opaque 64 × 64 square of (37, 99, 235) when the file cannot be read.
imaging::Image tray_icon_picture(const std::filesystem::path& icon_png);

// The icon's identifier, tooltip, menu ("显示主界面" as the default item, "退出Zuno系统") and
// picture from WEB_DIR/icon.png, wired to `tray`.
class _TrayController;
TrayIconSpec tray_icon_spec(_TrayController& tray);

// One per process. start and hide_to_tray run on the GUI thread; the menu actions on the tray's.
class _TrayController {
 public:
  using IconFactory = std::function<std::unique_ptr<TrayIcon>(TrayIconSpec)>;

  // Remembers the window. On Windows also builds and starts the tray icon; elsewhere the tray
  // stays inactive.
  void start(DesktopWindow* window);
  // What start does on Windows, with the icon made by `make_icon`. A failure prints
  // "托盘启动失败，按普通窗口运行: {error}" on `out` and leaves the tray inactive.
  void start_with(DesktopWindow* window, const IconFactory& make_icon, std::ostream& out);

  // Hides the window when the tray is active, the user is not quitting and there is a window;
  // the first time only, a notification says so. Answers whether the window was hidden.
  bool hide_to_tray();
  // Menu "显示主界面": shows the window again and restores it (errors ignored).
  void show_main();
  // Menu "退出Zuno系统": marks quitting, removes the icon and destroys the window.
  void quit();

  bool active() const { return active_; }
  bool quitting() const { return quitting_; }

 private:
  DesktopWindow* window_ = nullptr;
  std::unique_ptr<TrayIcon> icon_;
  std::atomic<bool> active_{false};
  std::atomic<bool> quitting_{false};
  bool notified_ = false;
};

}  // namespace zuno::startup
