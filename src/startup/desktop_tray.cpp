// The tray controller's decisions and the tray picture; the icon itself is per system.
#include "startup/desktop_tray.hpp"

#include <algorithm>
#include <exception>
#include <iostream>

#include "imaging/convert.hpp"
#include "imaging/decode.hpp"
#include "imaging/resample.hpp"
#include "settings/app_paths.hpp"
#include "settings/zuno_version.hpp"

namespace zuno::startup {
namespace {

// Keeps the program reachable from a tray icon while its window is hidden. start_with builds the
// icon's description with tray_icon_spec and hands it to a factory; active_ then tells
// hide_to_tray whether a close may become a hide. The menu actions run on the tray's thread, so
// they touch the window only through post, while the two atomic flags carry state between the
// threads. Once quitting_ is set, hide_to_tray refuses, so the window can really close.
constexpr int TRAY_ICON_SIZE = 64;

// The stand-by picture when the icon file is unusable; its colour equals the splash tile's
// #2563eb.
imaging::Image blue_square() {
  imaging::Image out = imaging::make_image(TRAY_ICON_SIZE, TRAY_ICON_SIZE, imaging::PixelMode::RGBA);
  for (std::size_t i = 0; i < out.data.size(); i += 4) {
    out.data[i] = 37;
    out.data[i + 1] = 99;
    out.data[i + 2] = 235;
    out.data[i + 3] = 255;
  }
  return out;
}

// Straight RGBA of any decoded picture, pixels as stored (no orientation applied).
imaging::Image to_rgba(const imaging::Image& src) {
  using imaging::PixelMode;
  if (src.mode == PixelMode::RGBA) return src;
  imaging::Image out = imaging::make_image(src.width, src.height, PixelMode::RGBA);
  // Widened before multiplying, so a large picture does not overflow int.
  const std::size_t n = static_cast<std::size_t>(src.width) * src.height;
  const std::uint8_t* s = src.data.data();
  std::uint8_t* d = out.data.data();
  switch (src.mode) {
    case PixelMode::L:
      for (std::size_t i = 0; i < n; ++i) d[4 * i] = d[4 * i + 1] = d[4 * i + 2] = s[i], d[4 * i + 3] = 255;
      return out;
    case PixelMode::LA:
      for (std::size_t i = 0; i < n; ++i)
        d[4 * i] = d[4 * i + 1] = d[4 * i + 2] = s[2 * i], d[4 * i + 3] = s[2 * i + 1];
      return out;
    case PixelMode::P:
      for (std::size_t i = 0; i < n; ++i) {
        // The palette holds four bytes per entry: index 3 starts at byte 12 and its alpha is byte
        // 15. Bytes beyond a short palette read as opaque black.
        std::size_t entry = static_cast<std::size_t>(s[i]) * 4;
        for (int c = 0; c < 4; ++c)
          d[4 * i + c] = entry + c < src.palette.size() ? src.palette[entry + c] : (c == 3 ? 255 : 0);
      }
      return out;
    default: {
      imaging::Image oriented = src;
      // Orientation 1 means upright, so normalising does not turn the picture. A quarter turn
      // would swap width and height, and the pixels would no longer line up with the output.
      oriented.orientation = 1;
      imaging::Image rgb = imaging::normalize_image(oriented);
      const std::uint8_t* r = rgb.data.data();
      for (std::size_t i = 0; i < n; ++i) {
        d[4 * i] = r[3 * i];
        d[4 * i + 1] = r[3 * i + 1];
        d[4 * i + 2] = r[3 * i + 2];
        d[4 * i + 3] = 255;
      }
      return out;
    }
  }
}

}  // namespace

imaging::Image tray_icon_picture(const std::filesystem::path& icon_png) {
  try {
    imaging::Image picture = to_rgba(imaging::decode_image_file(icon_png));
    // An empty picture raises no exception here, so it needs its own way to the blue square.
    if (picture.empty()) return blue_square();
    return imaging::resize_lanczos(picture, TRAY_ICON_SIZE, TRAY_ICON_SIZE);
  } catch (const std::exception&) {
    return blue_square();
  }
}

TrayIconSpec tray_icon_spec(_TrayController& tray) {
  TrayIconSpec spec;
  spec.id = "zuno";
  spec.tooltip = std::string(settings::APP_DISPLAY_NAME);
  // The actions hold the controller by reference, so it must outlive the icon; it does so by
  // owning the icon in icon_.
  spec.menu.push_back({"显示主界面", true, [&tray] { tray.show_main(); }});
  spec.menu.push_back({"退出" + std::string(settings::APP_DISPLAY_NAME), false, [&tray] { tray.quit(); }});
  spec.picture = tray_icon_picture(settings::WEB_DIR / "icon.png");
  return spec;
}

void _TrayController::start(DesktopWindow* window) {
#ifdef _WIN32
  start_with(window, [](TrayIconSpec spec) { return start_tray_icon(std::move(spec)); }, std::cout);
#else
  window_ = window;
#endif
}

void _TrayController::start_with(DesktopWindow* window, const IconFactory& make_icon,
                                 std::ostream& out) {
  window_ = window;
  try {
    icon_ = make_icon(tray_icon_spec(*this));
    // A factory may also answer null without throwing; the tray then stays inactive and nothing is
    // printed.
    active_ = icon_ != nullptr;
  } catch (const std::exception& error) {
    icon_.reset();
    active_ = false;
    out << "托盘启动失败，按普通窗口运行: " << error.what() << std::endl;
  }
}

bool _TrayController::hide_to_tray() {
  // False tells the caller that the window is still there and has to be closed the ordinary way.
  if (!active_ || quitting_ || window_ == nullptr) return false;
  try {
    window_->hide();
  } catch (const std::exception&) {
    return false;
  }
  if (!notified_ && icon_) {
    // Set before the attempt, so a failed notification is not tried again at the next hide.
    notified_ = true;
    try {
      icon_->notify(std::string(settings::APP_DISPLAY_NAME),
                    "已最小化到托盘，仍在后台运行；点托盘图标可重新打开。");
    } catch (const std::exception&) {
    }
  }
  return true;
}

void _TrayController::show_main() {
  DesktopWindow* window = window_;
  if (window == nullptr) return;
  // Captures the window pointer rather than this, so the posted work does not depend on the
  // controller. Errors are caught inside because they would otherwise surface in the GUI thread's
  // queue.
  window->post([window] {
    try {
      window->show();
      window->restore();
    } catch (const std::exception&) {
    }
  });
}

void _TrayController::quit() {
  // Set first, so that a close arriving during the steps below is not turned into a hide.
  quitting_ = true;
  if (icon_) {
    try {
      // Only stops the icon and does not release it: this method runs from one of the icon's own
      // menu actions, and releasing it would destroy the function being executed.
      icon_->stop();
    } catch (const std::exception&) {
    }
  }
  active_ = false;
  DesktopWindow* window = window_;
  if (window == nullptr) return;
  window->post([window] {
    try {
      window->destroy();
    } catch (const std::exception&) {
    }
  });
}

#ifndef _WIN32
std::unique_ptr<TrayIcon> start_tray_icon(TrayIconSpec) { return nullptr; }
#endif

}  // namespace zuno::startup
