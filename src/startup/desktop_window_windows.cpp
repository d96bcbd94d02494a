// The desktop window on Windows: a frameless Win32 window (system shadow and snapping kept)
// holding a WebView2 control. Everything here runs on the main thread's message loop except
// post(), which only posts a message to it.
#include <windows.h>
#include <dwmapi.h>
#include <shlwapi.h>
#include <windowsx.h>
#include <wrl.h>

#include <WebView2.h>

#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/json.hpp"
#include "settings/data_dir.hpp"
#include "startup/desktop_window.hpp"
#include "core/wide_text_windows.hpp"

#pragma comment(lib, "dwmapi.lib")
#pragma comment(lib, "shlwapi.lib")

using Microsoft::WRL::Callback;
using Microsoft::WRL::ComPtr;

namespace zuno::startup {
namespace {

using core::widen;
using core::narrow;

// Messages from WM_APP upwards are left to applications, so this one cannot clash with a system
// message. Its LPARAM carries a heap-allocated task.
constexpr UINT WM_APP_TASK = WM_APP + 1;
constexpr wchar_t WINDOW_CLASS[] = L"ZunoDesktopWindow";

// The web view arrives asynchronously: webview_ and controller_ stay null until the message loop
// has delivered both creation callbacks, and the methods have to cope with that. A null hwnd_
// means the window has been destroyed. The window and the callbacks hold this object's address, so
// it must not move.
class WindowsDesktopWindow : public DesktopWindow {
 public:
  // The script and first page are stored as wide copies because attach_web_view needs them long
  // after the arguments are gone. WebView2 requires a single-threaded COM apartment, so COM is
  // initialised before anything else.
  WindowsDesktopWindow(const WindowSpec& spec, const std::string& user_script, WindowEvents events)
      : events_(std::move(events)),
        user_script_(widen(user_script)),
        splash_(widen(spec.html)),
        min_width_(spec.min_width),
        min_height_(spec.min_height),
        frameless_(spec.frameless) {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WindowsDesktopWindow::window_proc;
    wc.hInstance = instance;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // This colour fills the client area as long as no web view covers it.
    wc.hbrBackground = ::CreateSolidBrush(RGB(0xf7, 0xf9, 0xfc));
    wc.lpszClassName = WINDOW_CLASS;
    wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
    ::RegisterClassExW(&wc);

    // Centres on the primary screen: 1920 pixels and a width of 1280 give x = 320. A window wider
    // than the screen would give a negative value, which is raised to 0 below so that the left and
    // top edges stay reachable.
    int x = (::GetSystemMetrics(SM_CXSCREEN) - spec.width) / 2;
    int y = (::GetSystemMetrics(SM_CYSCREEN) - spec.height) / 2;
    // Windows already sends messages during this call, while hwnd_ is still null; the last
    // argument lets window_proc find the object. The full overlapped style stays even for a
    // frameless window, as WM_NCCALCSIZE removes the visible frame.
    hwnd_ = ::CreateWindowExW(0, WINDOW_CLASS, widen(spec.title).c_str(), WS_OVERLAPPEDWINDOW,
                              x < 0 ? 0 : x, y < 0 ? 0 : y, spec.width, spec.height, nullptr,
                              nullptr, instance, this);
    if (hwnd_ == nullptr) throw core::Error(core::ErrorKind::unavailable, "无法创建窗口");
    // SWP_FRAMECHANGED makes Windows send WM_NCCALCSIZE again, so that the new margins and client
    // area take effect; the other flags leave position, size and stacking alone.
    if (frameless_) {
      // A one-pixel frame margin keeps the system shadow of a window without a title bar.
      MARGINS margins{0, 0, 0, 1};
      ::DwmExtendFrameIntoClientArea(hwnd_, &margins);
      ::SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0,
                     SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
    }
    // Needs a valid hwnd_, the parent of the web view.
    create_web_view();
  }

  // DestroyWindow delivers WM_DESTROY before it returns, so window_proc can still release the web
  // view through the living members.
  ~WindowsDesktopWindow() override {
    if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
  }

  void run() override {
    ::ShowWindow(hwnd_, SW_SHOW);
    ::UpdateWindow(hwnd_);
    // Posted so that the callback runs from the loop below and not ahead of it.
    post([this] {
      if (events_.started) events_.started();
    });
    MSG msg;
    // WM_QUIT gives 0 and an error gives -1; the comparison ends the loop on both.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }

  // Ownership of the heap copy travels with the message: window_proc frees it after a successful
  // post, and this method frees it when there is no window or the post fails.
  void post(std::function<void()> task) override {
    auto* queued = new std::function<void()>(std::move(task));
    HWND target = hwnd_;
    if (target == nullptr || !::PostMessageW(target, WM_APP_TASK, 0, reinterpret_cast<LPARAM>(queued)))
      delete queued;
  }

  void load_url(const std::string& url) override {
    if (webview_) {
      webview_->Navigate(widen(url).c_str());
    } else {
      // No web view yet: the address waits for attach_web_view, which opens it in place of the
      // first page. A second early call replaces the first.
      pending_url_ = widen(url);
    }
  }
  void show() override {
    if (hwnd_) ::ShowWindow(hwnd_, SW_SHOW);
  }
  void hide() override {
    if (hwnd_) ::ShowWindow(hwnd_, SW_HIDE);
  }
  void minimize() override {
    if (hwnd_) ::ShowWindow(hwnd_, SW_MINIMIZE);
  }
  void maximize() override {
    if (hwnd_) ::ShowWindow(hwnd_, SW_MAXIMIZE);
  }
  void restore() override {
    // A window minimised while maximised comes back maximised; another call then returns it to its
    // normal size.
    if (hwnd_) ::ShowWindow(hwnd_, SW_RESTORE);
  }
  bool is_maximized() override { return hwnd_ != nullptr && ::IsZoomed(hwnd_); }
  WindowFrame frame() override {
    RECT r{};
    if (hwnd_ == nullptr || !::GetWindowRect(hwnd_, &r)) return {};
    // The right and bottom edges lie just outside the window, so plain differences give the size:
    // edges 100 and 1380 mean a width of 1280.
    return {r.left, r.top, r.right - r.left, r.bottom - r.top};
  }
  void set_frame(const WindowFrame& f) override {
    if (hwnd_) ::SetWindowPos(hwnd_, nullptr, f.x, f.y, f.width, f.height, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  void close() override {
    // Posted, so this returns before the closing callback runs; WM_CLOSE is also what the user's
    // close produces.
    if (hwnd_) ::PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  }
  void destroy() override {
    // After the current callback, so that a bridge call is answered first.
    post([this] {
      if (hwnd_) ::DestroyWindow(hwnd_);
    });
  }

  void snapshot_png(const std::string& path, std::function<void(bool)> done) override {
    if (!webview_) return done(false);
    ComPtr<IStream> stream;
    // An existing file at the path is replaced. If it cannot be created, done(false) runs at once.
    if (FAILED(::SHCreateStreamOnFileEx(widen(path).c_str(), STGM_CREATE | STGM_WRITE, FILE_ATTRIBUTE_NORMAL,
                                        TRUE, nullptr, &stream)))
      return done(false);
    webview_->CapturePreview(
        COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT_PNG, stream.Get(),
        Callback<ICoreWebView2CapturePreviewCompletedHandler>([stream, done](HRESULT result) -> HRESULT {
          stream->Commit(STGC_DEFAULT);
          done(SUCCEEDED(result));
          return S_OK;
        }).Get());
  }

  // ExecuteScript does not wait for promises; the window test runs on Linux only.
  void run_script(const std::string&, std::function<void(bool, const std::string&)> done) override {
    done(false, "not available in this window");
  }

 private:
  // Two asynchronous steps, first the environment, then a controller tied to the window. Both
  // callbacks arrive through the message loop, so the constructor finishes without a web view.
  void create_web_view() {
    // Browser data such as cookies and cache goes under the data directory; by default WebView2
    // would put it beside the executable.
    std::wstring user_data = (settings::data_dir() / "webview2").wstring();
    HRESULT hr = ::CreateCoreWebView2EnvironmentWithOptions(
        nullptr, user_data.c_str(), nullptr,
        Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            [this](HRESULT result, ICoreWebView2Environment* env) -> HRESULT {
              // The window may have been closed while the environment was being created; without
              // it there is nothing to attach to.
              if (FAILED(result) || env == nullptr || hwnd_ == nullptr) return S_OK;
              return env->CreateCoreWebView2Controller(
                  hwnd_, Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                             [this](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
                               if (FAILED(result) || controller == nullptr || hwnd_ == nullptr) return S_OK;
                               // The pointer is only lent for the duration of the callback;
                               // storing it in the ComPtr adds the reference that keeps the
                               // controller alive.
                               controller_ = controller;
                               controller_->get_CoreWebView2(&webview_);
                               attach_web_view();
                               return S_OK;
                             })
                             .Get());
            })
            .Get());
    if (FAILED(hr)) throw core::Error(core::ErrorKind::unavailable, "无法创建网页视图");
  }

  // The script and handlers are registered before the first navigation, so that page already has
  // the bridge. The bounds are set explicitly because no WM_SIZE need follow once the view exists.
  void attach_web_view() {
    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(webview_->get_Settings(&settings))) {
      settings->put_AreDevToolsEnabled(FALSE);
      settings->put_IsStatusBarEnabled(FALSE);
      settings->put_IsZoomControlEnabled(FALSE);
    }
    webview_->AddScriptToExecuteOnDocumentCreated(user_script_.c_str(), nullptr);
    webview_->add_WebMessageReceived(
        Callback<ICoreWebView2WebMessageReceivedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
              LPWSTR raw = nullptr;
              // This call fails for a message that is not a string, so the page has to post text;
              // other messages are ignored.
              if (FAILED(args->TryGetWebMessageAsString(&raw)) || raw == nullptr) return S_OK;
              // The buffer belongs to the caller, so the text is copied before it is freed.
              std::string text = narrow(raw);
              ::CoTaskMemFree(raw);
              on_message(text);
              return S_OK;
            })
            .Get(),
        nullptr);
    // This fires for failed navigations too. If the address cannot be read, the callback gets an
    // empty string.
    webview_->add_NavigationCompleted(
        Callback<ICoreWebView2NavigationCompletedEventHandler>(
            [this](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs*) -> HRESULT {
              LPWSTR uri = nullptr;
              std::string url;
              if (SUCCEEDED(sender->get_Source(&uri)) && uri != nullptr) {
                url = narrow(uri);
                ::CoTaskMemFree(uri);
              }
              if (events_.loaded) events_.loaded(url);
              return S_OK;
            })
            .Get(),
        nullptr);
    resize_web_view();
    if (!pending_url_.empty()) {
      webview_->Navigate(pending_url_.c_str());
      pending_url_.clear();
    } else {
      webview_->NavigateToString(splash_.c_str());
    }
  }

  // One channel carries two kinds of message: a drag request, which gets no answer, and a bridge
  // call. Web messages have no built-in reply, so the call's id is copied into the answer for the
  // page to match: a call with "id":7 answered by {"ok":true} goes back with "id":7 added.
  void on_message(const std::string& text) {
    std::optional<core::Json> message = core::json_parse(text);
    if (!message || !message->is_object()) return;
    if (message->value("drag", false)) {
      // Releasing the mouse capture and reporting a press on the caption starts the system's own
      // move loop, as if the page were a title bar. SendMessage returns when the drag is over. A
      // maximised window stays put.
      if (hwnd_ && !::IsZoomed(hwnd_)) {
        ::ReleaseCapture();
        ::SendMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
      }
      return;
    }
    core::Json id = message->value("id", core::Json());
    std::string answer = events_.bridge ? events_.bridge(text) : R"({"ok":false,"error":"no bridge"})";
    std::optional<core::Json> reply = core::json_parse(answer);
    // Only an object can take the id, so other answers are dropped. The web view is tested after
    // the callback, which may have run code that took it away.
    if (!reply || !reply->is_object() || !webview_) return;
    (*reply)["id"] = id;
    webview_->PostWebMessageAsString(widen(core::json_compact(*reply)).c_str());
  }

  void resize_web_view() {
    // WM_SIZE can come before the controller exists; attach_web_view then catches up on the size.
    if (!controller_ || hwnd_ == nullptr) return;
    RECT bounds{};
    ::GetClientRect(hwnd_, &bounds);
    controller_->put_Bounds(bounds);
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    // WM_NCCREATE carries the pointer given to CreateWindowExW; storing it in the window makes it
    // available to later messages. Anything that arrives earlier finds null and gets the default
    // handling.
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsDesktopWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(hwnd, msg, wparam, lparam);
    switch (msg) {
      case WM_APP_TASK: {
        // Takes ownership before the test, so a task that is skipped is freed as well.
        std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
        if (self->hwnd_ != nullptr) (*task)();
        return 0;
      }
      case WM_NCCALCSIZE:
        // Returning 0 with the proposed rectangle unchanged makes the client area as large as the
        // window, which leaves no room for a title bar.
        if (self->frameless_ && wparam == TRUE) {
          // The client area covers the whole window; a maximised window would otherwise hang
          // its invisible border over the screen edges.
          if (::IsZoomed(hwnd)) {
            auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
            // Windows places a maximised window this far outside the screen on each side. With 4 +
            // 4 = 8 pixels the window starts at -8, and moving the edge in by 8 puts the client
            // area at 0.
            int border = ::GetSystemMetrics(SM_CXFRAME) + ::GetSystemMetrics(SM_CXPADDEDBORDER);
            params->rgrc[0].left += border;
            params->rgrc[0].top += border;
            params->rgrc[0].right -= border;
            params->rgrc[0].bottom -= border;
          }
          return 0;
        }
        break;
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        // Windows asks for these limits before it resizes the window; they apply to the outer
        // size.
        info->ptMinTrackSize.x = self->min_width_;
        info->ptMinTrackSize.y = self->min_height_;
        return 0;
      }
      case WM_SIZE:
        self->resize_web_view();
        return 0;
      case WM_CLOSE:
        // Returning without DestroyWindow is what cancels the close.
        if (self->events_.closing && self->events_.closing()) return 0;
        ::DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        // The web view is released while the window handle is still valid. The null hwnd_ then
        // makes later calls no-ops, and the quit message ends the loop in run().
        self->controller_.Reset();
        self->webview_.Reset();
        self->hwnd_ = nullptr;
        ::PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  }

  WindowEvents events_;
  std::wstring user_script_;
  std::wstring splash_;
  // Empty means that no address is waiting.
  std::wstring pending_url_;
  int min_width_;
  int min_height_;
  bool frameless_;
  HWND hwnd_ = nullptr;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> webview_;
};

}  // namespace

bool webview_available() {
  // Only the existence of a version matters here: the call finds one when a WebView2 runtime is
  // installed. The string is allocated for the caller and has to be freed.
  LPWSTR version = nullptr;
  HRESULT hr = ::GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
  bool found = SUCCEEDED(hr) && version != nullptr;
  if (version) ::CoTaskMemFree(version);
  return found;
}

BridgeTransport bridge_transport() { return BridgeTransport::webview2; }

std::unique_ptr<DesktopWindow> create_desktop_window(const WindowSpec& spec,
                                                     const std::string& user_script,
                                                     WindowEvents events) {
  return std::make_unique<WindowsDesktopWindow>(spec, user_script, std::move(events));
}

}  // namespace zuno::startup
