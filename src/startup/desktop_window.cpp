// Builds without any web-view window: `app` serves like `serve` instead.
#include "startup/desktop_window.hpp"

#include "core/error.hpp"

namespace zuno::startup {

#if !defined(ZUNO_HAVE_WEBKIT) && !defined(ZUNO_HAVE_WEBVIEW2) && !defined(__APPLE__)
bool webview_available() { return false; }

BridgeTransport bridge_transport() { return BridgeTransport::webkit_reply; }

std::unique_ptr<DesktopWindow> create_desktop_window(const WindowSpec&, const std::string&,
                                                     WindowEvents) {
  throw core::Error(core::ErrorKind::unavailable, "这个版本没有原生窗口组件");
}
#endif

}  // namespace zuno::startup
