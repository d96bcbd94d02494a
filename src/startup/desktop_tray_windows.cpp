// The tray icon on Windows: Shell_NotifyIcon with a popup menu, owned by a hidden window whose
// message loop runs on a background thread.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "startup/desktop_tray.hpp"
#include "core/wide_text_windows.hpp"

namespace zuno::startup {
namespace {

using core::widen;

// Runs a tray icon on a thread of its own, which creates the hidden window, adds the icon and
// pumps messages until the window is destroyed. The constructor waits for that thread to report
// success or an error text. The shell then sends icon events to window_proc, which runs the menu
// actions on the same thread. Other threads reach it through hwnd_: stop posts a close message,
// and notify changes the icon that is registered under that window.
constexpr UINT WM_TRAY_CALLBACK = WM_APP + 11;
constexpr UINT TRAY_ICON_ID = 1;
constexpr wchar_t TRAY_CLASS[] = L"ZunoTrayWindow";

void copy_text(wchar_t* dst, std::size_t capacity, const std::string& text) {
  // Text too long for the shell's fixed-size field is cut to fit and still ends with a zero.
  std::wstring wide = widen(text);
  ::wcsncpy_s(dst, capacity, wide.c_str(), _TRUNCATE);
}

// A 32-bit icon with straight alpha from the RGBA picture.
HICON make_icon(const imaging::Image& picture) {
  // The V5 header is used because it can name an alpha mask.
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = picture.width;
  header.bV5Height = -picture.height;  // top-down rows
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  // Read as little-endian 32-bit values, these masks put the bytes in the order blue, green, red,
  // alpha.
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  HDC screen = ::GetDC(nullptr);
  void* bits = nullptr;
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                      &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // Swaps red and blue: (37, 99, 235, 255) is stored as 235, 99, 37, 255. Rows of 32-bit pixels
  // need no padding, so one run over the data covers the bitmap. The loop is bounded by the
  // picture's data, which must therefore hold exactly width × height × 4 bytes.
  for (std::size_t i = 0; i + 3 < picture.data.size(); i += 4) {
    out[i] = picture.data[i + 2];
    out[i + 1] = picture.data[i + 1];
    out[i + 2] = picture.data[i];
    out[i + 3] = picture.data[i + 3];
  }
  HBITMAP mask = ::CreateBitmap(picture.width, picture.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  // Windows copies both bitmaps into the icon, so they are deleted straight away. The caller owns
  // the returned icon and must release it with DestroyIcon.
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(colour);
  ::DeleteObject(mask);
  return icon;
}

class WindowsTrayIcon : public TrayIcon {
 public:
  explicit WindowsTrayIcon(TrayIconSpec spec) : spec_(std::move(spec)) {
    std::promise<std::string> ready;
    std::future<std::string> started = ready.get_future();
    thread_ = std::thread([this, &ready] { loop(ready); });
    // Blocks until loop() has reported, which also keeps the local promise alive while the thread
    // uses it.
    std::string error = started.get();
    if (!error.empty()) {
      // The destructor does not run when a constructor throws, and destroying a thread that is
      // still joinable ends the program, so it is joined here first.
      thread_.join();
      throw core::Error(core::ErrorKind::unavailable, error);
    }
  }

  ~WindowsTrayIcon() override {
    stop();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  void notify(const std::string& title, const std::string& text) override {
    NOTIFYICONDATAW data = base_data();
    // Only the balloon fields are flagged, so the icon, tooltip and callback stay as add_icon set
    // them.
    data.uFlags = NIF_INFO;
    copy_text(data.szInfoTitle, ARRAYSIZE(data.szInfoTitle), title);
    copy_text(data.szInfo, ARRAYSIZE(data.szInfo), text);
    data.dwInfoFlags = NIIF_INFO;
    if (!::Shell_NotifyIconW(NIM_MODIFY, &data))
      throw core::Error(core::ErrorKind::unavailable, "托盘通知失败");
  }

  // Safe from the menu actions: the window is closed through its own queue.
  void stop() override {
    // Read once into a local, because the tray thread may clear hwnd_ between the check and the
    // post. A message posted to a null window would land in the calling thread's own queue.
    HWND hwnd = hwnd_;
    if (hwnd != nullptr) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  }

 private:
  NOTIFYICONDATAW base_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    // The window and the number together identify the icon to the shell, so adding, changing and
    // deleting must all use this same pair.
    data.hWnd = hwnd_;
    data.uID = TRAY_ICON_ID;
    return data;
  }

  // Runs at start and again when the taskbar is recreated, so it relies only on members that last
  // as long as the loop.
  bool add_icon() {
    NOTIFYICONDATAW data = base_data();
    data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    data.uCallbackMessage = WM_TRAY_CALLBACK;
    data.hIcon = icon_;
    copy_text(data.szTip, ARRAYSIZE(data.szTip), spec_.tooltip);
    if (!::Shell_NotifyIconW(NIM_ADD, &data)) return false;
    // Version 4 changes the callback's layout: the event arrives in the low word of lparam, which
    // is where window_proc reads it. The version has to be set again after each add.
    data.uVersion = NOTIFYICON_VERSION_4;
    ::Shell_NotifyIconW(NIM_SETVERSION, &data);
    return true;
  }

  // Every way through the start-up must set `ready` exactly once, or the constructor would wait
  // forever. The window is created here because its messages go to the thread that made it.
  void loop(std::promise<std::string>& ready) {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WindowsTrayIcon::window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = TRAY_CLASS;
    ::RegisterClassExW(&wc);
    // An ordinary top-level window that is not shown; a message-only window would miss the
    // TaskbarCreated broadcast. The last argument carries this object to window_proc.
    HWND hwnd = ::CreateWindowExW(0, TRAY_CLASS, widen(spec_.id).c_str(), WS_OVERLAPPED, 0, 0, 0, 0,
                                  nullptr, nullptr, instance, this);
    if (hwnd == nullptr) return ready.set_value("无法创建托盘窗口");
    hwnd_ = hwnd;
    taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    icon_ = make_icon(spec_.picture);
    if (icon_ == nullptr || !add_icon()) {
      ::DestroyWindow(hwnd);
      hwnd_ = nullptr;
      return ready.set_value("Shell_NotifyIcon 失败");
    }
    ready.set_value("");
    MSG msg;
    // Ends on WM_QUIT, which gives 0, and also on an error, which gives -1.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    // Released only after the loop, since add_icon needs the handle again whenever the taskbar
    // comes back.
    if (icon_) ::DestroyIcon(icon_);
  }

  void run_default() {
    for (const auto& item : spec_.menu)
      if (item.is_default && item.action) return item.action();
  }

  void show_menu() {
    HMENU menu = ::CreatePopupMenu();
    // Command ids start at 1 because TrackPopupMenu answers 0 when the menu is dismissed. The
    // second entry has id 2 and is run as menu[1].
    for (std::size_t i = 0; i < spec_.menu.size(); ++i) {
      ::AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(i + 1), widen(spec_.menu[i].label).c_str());
      if (spec_.menu[i].is_default) ::SetMenuDefaultItem(menu, static_cast<UINT>(i + 1), FALSE);
    }
    POINT at{};
    ::GetCursorPos(&at);
    ::SetForegroundWindow(hwnd_);  // lets the menu close when the user clicks elsewhere
    // Waits until the user chooses or dismisses, and returns the id directly instead of sending
    // WM_COMMAND to the window.
    UINT chosen = ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0,
                                   hwnd_, nullptr);
    ::DestroyMenu(menu);
    if (chosen >= 1 && chosen <= spec_.menu.size() && spec_.menu[chosen - 1].action)
      spec_.menu[chosen - 1].action();
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    // Stores the object as soon as the window offers it, then goes on to the default handling,
    // which must accept WM_NCCREATE for the creation to continue.
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsTrayIcon*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Messages such as WM_GETMINMAXINFO can arrive before WM_NCCREATE, while no object is stored
    // yet.
    if (self == nullptr) return ::DefWindowProcW(hwnd, msg, wparam, lparam);
    // taskbar_created_ is 0 until it has been registered, so the second test keeps message 0 from
    // being taken for it.
    if (msg == self->taskbar_created_ && msg != 0) {
      self->add_icon();  // Explorer restarted
      return 0;
    }
    switch (msg) {
      case WM_TRAY_CALLBACK:
        switch (LOWORD(lparam)) {
          // The first is a selection by mouse, the second by keyboard; both do what the default
          // menu entry does.
          case NIN_SELECT:
          case NIN_KEYSELECT:
            self->run_default();
            break;
          case WM_CONTEXTMENU:
            self->show_menu();
            break;
          default:
            break;
        }
        return 0;
      case WM_CLOSE: {
        // The icon is removed while its window still exists, because the shell knows it by that
        // window's handle.
        NOTIFYICONDATAW data = self->base_data();
        ::Shell_NotifyIconW(NIM_DELETE, &data);
        ::DestroyWindow(hwnd);
        return 0;
      }
      case WM_DESTROY:
        // Cleared so that a later stop() posts nothing to a handle that is gone. The quit message
        // then ends loop().
        self->hwnd_ = nullptr;
        ::PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  }

  TrayIconSpec spec_;
  std::thread thread_;
  std::atomic<HWND> hwnd_{nullptr};  // set by the tray thread, read by stop() from any thread
  // Created, used and destroyed on the tray thread only, so it needs no lock.
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
};

}  // namespace

std::unique_ptr<TrayIcon> start_tray_icon(TrayIconSpec spec) {
  return std::make_unique<WindowsTrayIcon>(std::move(spec));
}

}  // namespace zuno::startup
