// The desktop application: the service on a background thread (or the instance that already
// serves the port) shown in a native window, with the splash page until the service answers.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>

#include "service/server.hpp"

namespace zuno::startup {

// The `app` command. Without a web-view window it says so and serves like `serve`. Returns the
// exit status once the window is gone; a service this process started is stopped first. Raises
// core::Error when no port can be had.
int run_desktop_app(const std::string& fallback_root, const std::string& host, int port,
                    const std::string& db_path);

// The line printed when there is no web-view window and the service runs without one.
inline constexpr const char* WEBVIEW_FALLBACK_LINE =
    "未安装原生窗口组件（WebKitGTK / WebView2），改用浏览器模式运行";

// The address that reaches a service listening on `host` from this machine: "127.0.0.1" for
// "0.0.0.0" or "", else `host`.
std::string _probe_host(const std::string& host);

// A TCP connection to (probe host, port) succeeds within 0.4 s.
bool _server_alive(const std::string& host, int port);

// The service on that port is this program: GET /api/version (User-Agent "Zuno/{version}")
// answers within 0.8 s with a JSON object of at most 8192 bytes whose `product` is "Zuno".
bool _zuno_server_alive(const std::string& host, int port);

// The first port from `preferred` to preferred + attempts − 1 that a TCP socket can bind at
// `host` ("" = every interface). Raises core::Error(unavailable)
// "没有找到可用端口：{first}-{last}" when none can.
int _find_available_port(const std::string& host, int preferred, int attempts = 40);

// Creates the service on a port (service::create_server in the program, something smaller in
// tests); raises core::Error(unavailable) when the port is taken.
using ServerFactory = std::function<std::unique_ptr<service::Server>(int port)>;

struct DesktopService {
  int port = 0;                              // where the window finds the service
  std::unique_ptr<service::Server> server;  // null: another instance of this program serves it
};

// Chooses the port and creates the service: an instance of this program on `port` (outside
// cloud mode) is reused; a port held by anything else moves to the first free one after it; a
// port lost between the check and the bind moves silently. Messages go to `out`.
DesktopService _start_desktop_service(const std::string& host, int port, bool cloud_mode,
                                      const ServerFactory& create, std::ostream& out);

// Tests `_server_alive` on 127.0.0.1:port every `step_sec` until it answers, `limit_sec` have
// passed or a stop is requested. Answers whether the service answered.
bool _wait_for_service(int port, std::stop_token stop, double limit_sec = 15, double step_sec = 0.1);

}  // namespace zuno::startup
