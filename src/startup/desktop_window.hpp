// The native web-view window behind the desktop application: one small interface, one
// implementation per system (WebKitGTK, WebView2, WKWebView) in the desktop_window_* files.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace zuno::startup {

// Outer window position and size in screen pixels.
struct WindowFrame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// How the page reaches the program: the injected script differs only in how it posts a message
// and receives the answer.
enum class BridgeTransport {
  webkit_reply,  // window.webkit.messageHandlers.<name>.postMessage(text) answers a promise
  webview2,      // window.chrome.webview.postMessage(text); answers come back as web messages
};

struct WindowSpec {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool frameless = true;
  std::string html;  // first content
};

// Every callback runs on the GUI thread.
struct WindowEvents {
  // The user (or close()) asks to close the window; true cancels the close.
  std::function<bool()> closing;
  // One bridge message from the page (JSON text); answers the reply (JSON text).
  std::function<std::string(const std::string& message)> bridge;
  // Once, as soon as the window loop runs.
  std::function<void()> started;
  // After each finished page load, with the page's address ("about:blank" for the first page).
  std::function<void(const std::string& url)> loaded;
};

class DesktopWindow {
 public:
  virtual ~DesktopWindow() = default;

  // The window loop, on the main thread; returns once the window is destroyed.
  virtual void run() = 0;
  // Thread-safe: queues the task on the GUI thread's idle queue. Tasks still queued when the
  // loop has ended never run.
  virtual void post(std::function<void()> task) = 0;

  // The rest is for the GUI thread only.
  virtual void load_url(const std::string& url) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  // Back from minimised or maximised to the normal state.
  virtual void restore() = 0;
  virtual bool is_maximized() = 0;
  virtual WindowFrame frame() = 0;
  virtual void set_frame(const WindowFrame& frame) = 0;
  // As the user's close: the closing event runs and may cancel it.
  virtual void close() = 0;
  // Destroys the window at once; the window loop ends.
  virtual void destroy() = 0;

  // Test support: a PNG of the visible page, and the result of an async function body evaluated
  // in the page (its awaited value as text, or the error text with ok = false).
  virtual void snapshot_png(const std::string& path, std::function<void(bool ok)> done) = 0;
  virtual void run_script(const std::string& function_body,
                          std::function<void(bool ok, const std::string& result)> done) = 0;
};

// Whether this build has a web-view window and it can open here (on Linux: built with
// WebKitGTK and a display is reachable). Call from the main thread.
bool webview_available();

// The transport of this system's web view.
BridgeTransport bridge_transport();

// Creates the window with its web view showing spec.html and the bridge script injected before
// any page script. Main thread only; throws core::Error(unavailable) when it cannot be created.
std::unique_ptr<DesktopWindow> create_desktop_window(const WindowSpec& spec,
                                                     const std::string& user_script,
                                                     WindowEvents events);

}  // namespace zuno::startup
