// The desktop application: port choice, the service's background serving loop, the window with
// its splash, the readiness waiter, and the service's stop when the window is gone.
#include "startup/desktop_app.hpp"

#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "accounts/accounts_api.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "settings/env.hpp"
#include "settings/zuno_version.hpp"
#include "startup/desktop_bridge.hpp"
#include "startup/desktop_splash.hpp"
#include "startup/desktop_test_hook.hpp"
#include "startup/desktop_tray.hpp"
#include "startup/desktop_window.hpp"

namespace zuno::startup {
namespace {

using Clock = std::chrono::steady_clock;

// One budget for the whole probe: the clock starts before the name lookup, and the addresses found
// share what is left of it.
constexpr double SERVER_ALIVE_TIMEOUT_SEC = 0.4;
constexpr double ZUNO_ALIVE_TIMEOUT_SEC = 0.8;
// The port may belong to some other program, so its answer is read only up to this size.
constexpr std::size_t VERSION_ANSWER_MAX_BYTES = 8192;
constexpr int WINDOW_WIDTH = 1280;
constexpr int WINDOW_HEIGHT = 840;

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket NO_SOCKET = INVALID_SOCKET;
void close_socket(Socket s) { ::closesocket(s); }
bool set_nonblocking(Socket s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}
int poll_sockets(pollfd* fds, int count, int timeout_ms) { return ::WSAPoll(fds, count, timeout_ms); }
bool connect_in_progress() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
// The static's initialiser runs once per process, even when several threads arrive together. Both
// socket users, connect_within and can_bind, work on addresses from resolve, which calls this
// first.
void ensure_winsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
using Socket = int;
constexpr Socket NO_SOCKET = -1;
void close_socket(Socket s) { ::close(s); }
bool set_nonblocking(Socket s) {
  // The present flags are read and kept, because F_SETFL replaces the whole set.
  int flags = ::fcntl(s, F_GETFL, 0);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
int poll_sockets(pollfd* fds, int count, int timeout_ms) {
  return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
}
bool connect_in_progress() { return errno == EINPROGRESS; }
void ensure_winsock() {}
#endif

// Owns the list from getaddrinfo and frees it on every way out of the caller's scope. Pass it by
// reference: two copies would free the same list.
struct AddressList {
  addrinfo* list = nullptr;
  ~AddressList() {
    if (list) ::freeaddrinfo(list);
  }
};

// Resolves host (or every interface for "" when `passive`) and port for TCP.
bool resolve(const std::string& host, int port, bool passive, AddressList& out) {
  ensure_winsock();
  addrinfo hints{};
  // With no host and AI_PASSIVE, getaddrinfo gives the wildcard address; AF_INET makes that
  // 0.0.0.0. A named host may resolve to either IPv4 or IPv6.
  hints.ai_family = passive && host.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  std::string service = std::to_string(port);
  return ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &out.list) == 0 &&
         out.list != nullptr;
}

// Starts a non-blocking connect and polls for its result, because a blocking connect could outlast
// the deadline by far. The socket is closed again even on success: callers only want to know
// whether something accepts connections.
bool connect_within(const addrinfo& address, Clock::time_point deadline) {
  Socket s = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
  if (s == NO_SOCKET) return false;
  bool connected = false;
  if (set_nonblocking(s)) {
    if (::connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) {
      connected = true;
    } else if (connect_in_progress()) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Less than a whole millisecond truncates to 0 and ends the wait here, so poll never gets
        // a negative timeout, which would mean waiting without limit.
        if (left.count() <= 0) break;
        pollfd entry{};
        entry.fd = s;
        entry.events = POLLOUT;
        int ready = poll_sockets(&entry, 1, static_cast<int>(left.count()));
        // After an interrupted poll the time left is computed afresh from the fixed deadline, so
        // interruptions do not lengthen the wait.
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0) {
          // A refused connection makes the socket ready as well, so readiness alone proves
          // nothing; SO_ERROR is 0 only if the connect succeeded.
          int error = 0;
          socklen_t length = sizeof error;
          connected = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
                      error == 0;
        }
        break;
      }
    }
  }
  close_socket(s);
  return connected;
}

// Tests by really binding, then gives the port back at once. The answer can therefore be stale by
// the time the service binds, which _start_desktop_service allows for.
bool can_bind(const std::string& host, int port) {
  // A search running past the last port, say from 65530 with 40 attempts, finds the numbers above
  // 65535 not free instead of failing in some other way.
  if (port < 0 || port > 65535) return false;
  AddressList addresses;
  if (!resolve(host, port, true, addresses)) return false;
  const addrinfo& address = *addresses.list;
  Socket s = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
  if (s == NO_SOCKET) return false;
#ifndef _WIN32
  // As the service's own listener does, so a port left in TIME_WAIT counts as free.
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
  bool bound = ::bind(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0;
  close_socket(s);
  return bound;
}

// An IPv6 literal needs brackets in a URL, or its colons would run into the port: "::1" becomes
// "[::1]".
std::string url_host(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string main_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// One per process, from the start; it shows nothing until the window starts it.
_TrayController& tray_controller() {
  static _TrayController tray;
  return tray;
}

}  // namespace

std::string _probe_host(const std::string& host) {
  return host.empty() || host == "0.0.0.0" ? "127.0.0.1" : host;
}

bool _server_alive(const std::string& host, int port) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(SERVER_ALIVE_TIMEOUT_SEC));
  AddressList addresses;
  if (!resolve(_probe_host(host), port, false, addresses)) return false;
  for (const addrinfo* a = addresses.list; a != nullptr; a = a->ai_next) {
    if (Clock::now() >= deadline) break;
    if (connect_within(*a, deadline)) return true;
  }
  return false;
}

bool _zuno_server_alive(const std::string& host, int port) {
  core::HttpClientRequest request;
  request.url = "http://" + url_host(_probe_host(host)) + ":" + std::to_string(port) + "/api/version";
  request.headers = {{"User-Agent", std::string(settings::APP_PRODUCT_NAME) + "/" +
                                        std::string(settings::APP_VERSION)}};
  request.timeout_sec = ZUNO_ALIVE_TIMEOUT_SEC;
  request.max_bytes = VERSION_ANSWER_MAX_BYTES;
  core::HttpClientResponse response = core::http_request(request);
  if (!response.ok || response.status < 200 || response.status >= 300) return false;
  std::optional<core::Json> answer = core::json_parse(response.body);
  // Any program may answer here, so the shape is checked step by step; get on a value of the wrong
  // type would throw instead of answering false.
  if (!answer || !answer->is_object()) return false;
  auto product = answer->find("product");
  return product != answer->end() && product->is_string() &&
         product->get<std::string>() == settings::APP_PRODUCT_NAME;
}

int _find_available_port(const std::string& host, int preferred, int attempts) {
  // The upper end is exclusive: called with 8771 and 40 attempts, it tries 8771 to 8810, the same
  // range the error message names.
  for (int port = preferred; port < preferred + attempts; ++port)
    if (can_bind(host, port)) return port;
  throw core::Error(core::ErrorKind::unavailable,
                    "没有找到可用端口：" + std::to_string(preferred) + "-" +
                        std::to_string(preferred + attempts - 1));
}

DesktopService _start_desktop_service(const std::string& host, int port, bool cloud_mode,
                                      const ServerFactory& create, std::ostream& out) {
  if (_server_alive(host, port)) {
    // In cloud mode the left side decides alone: no version request is sent, and a running
    // instance counts as an occupied port.
    if (!cloud_mode && _zuno_server_alive(host, port)) {
      out << "检测到 " << port << " 端口已有Zuno服务，打开窗口连接现有实例" << std::endl;
      // The null server tells run_desktop_app to start no serving loop and to stop nothing at the
      // end.
      return {port, nullptr};
    }
    int actual = _find_available_port(host, port + 1);
    out << "检测到 " << port << " 端口被其它程序占用，改用 " << actual << " 端口启动" << std::endl;
    return {actual, create(actual)};
  }
  // The connection test can miss a taken port, for instance one that is bound but not listening.
  // Only `unavailable` leads to another port; other errors go to the caller.
  try {
    return {port, create(port)};
  } catch (const core::Error& error) {
    if (error.kind() != core::ErrorKind::unavailable) throw;
  }
  // Taken between the check and the bind: move on without a word.
  int actual = _find_available_port(host, port + 1);
  // There is no third try: if this port is lost too, the error reaches the caller.
  return {actual, create(actual)};
}

// A false result means either timeout or stop, so a caller that must tell them apart has to ask
// the token. Without a stop request the service is probed at least once, even with a limit of 0.
bool _wait_for_service(int port, std::stop_token stop, double limit_sec, double step_sec) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(limit_sec));
  auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step_sec));
  while (!stop.stop_requested()) {
    if (_server_alive("127.0.0.1", port)) return true;
    if (Clock::now() >= deadline) return false;
    // Cutting the pause at the deadline gives one last probe there: with a limit of 1 s, a step of
    // 0.4 s and instant refusals, probes fall at about 0, 0.4, 0.8 and 1 s.
    auto next = std::min(Clock::now() + step, deadline);
    // Sleeping in slices of at most 20 ms lets a stop request through quickly even with a long
    // step; the closing window waits for this thread.
    while (!stop.stop_requested() && Clock::now() < next)
      std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(20)));
  }
  return false;
}

int run_desktop_app(const std::string& fallback_root, const std::string& host, int port,
                    const std::string& db_path) {
  if (!webview_available()) {
    std::cout << WEBVIEW_FALLBACK_LINE << std::endl;
    return service::run_server(fallback_root, host, port, db_path);
  }

  DesktopService chosen = _start_desktop_service(
      host, port, accounts::cloud_mode(),
      [&](int p) { return service::create_server(fallback_root, host, p, db_path); }, std::cout);
  // Port 0 asks the service for any free port; the window needs the one it got.
  const int actual_port = chosen.server ? chosen.server->port() : chosen.port;

  // The serving loop runs on a thread of its own that keeps nothing alive; the server is shared
  // with it so that a slow stop never leaves it serving a destroyed object.
  std::shared_ptr<service::Server> server(std::move(chosen.server));
  std::future<void> served;
  if (server) {
    // The detached thread may outlive this function, so it shares ownership of the promise just as
    // it does of the server.
    auto done = std::make_shared<std::promise<void>>();
    served = done->get_future();
    std::thread([server, done] {
      try {
        server->serve_forever();
      } catch (const std::exception& error) {
        std::cerr << "serving loop stopped: " << error.what() << std::endl;
      }
      // Reached after a caught exception too, so the shutdown wait below also ends when the loop
      // has failed.
      done->set_value();
    }).detach();
  }

  _TrayController& tray = tray_controller();
  _WindowControlApi api(&tray);
  WindowTestHook hook(WindowTestHook::dir_from_environment());
  // Declaration order matters: destruction runs backwards, so the waiter is stopped and joined
  // before the window goes, and the window goes before the hook and api its callbacks refer to.
  std::unique_ptr<DesktopWindow> window;
  std::jthread waiter;

  WindowSpec spec;
  spec.title = std::string(settings::APP_DISPLAY_NAME);
  spec.width = WINDOW_WIDTH;
  spec.height = WINDOW_HEIGHT;
  spec.min_width = WINDOW_MIN_WIDTH;
  spec.min_height = WINDOW_MIN_HEIGHT;
#ifdef __APPLE__
  spec.frameless = false;  // the native frame stays on macOS
#else
  spec.frameless = true;
#endif
  spec.html = std::string(SPLASH_HTML);

  WindowEvents events;
  events.closing = [&tray] { return tray.hide_to_tray(); };
  events.bridge = [&api](const std::string& message) { return dispatch_bridge_message(api, message); };
  events.loaded = [&hook](const std::string& url) { hook.page_loaded(url); };
  // Captures the variable `window`, which is still null here; it is filled by
  // create_desktop_window before run is called.
  events.started = [&] {
    hook.start(*window, main_url(actual_port));
    // Waiting can take the full 15 s, so it gets its own thread and the splash can stay responsive
    // meanwhile.
    waiter = std::jthread([&, actual_port](std::stop_token stop) {
      _wait_for_service(actual_port, stop);
      // The wait's result cannot show a stop, and once the window is closing no page load may be
      // posted to it.
      if (stop.stop_requested()) return;
      // Whether it answered or not: a service that never does shows the web view's own error.
      DesktopWindow* target = window.get();
      target->post([&hook, target, actual_port] { hook.load_main(*target, main_url(actual_port)); });
    });
  };

  window = create_desktop_window(spec, bridge_user_script(bridge_transport()), std::move(events));
  // Until this call the bridge operations find no window and do nothing, so it has to come before
  // run.
  api.attach(window.get());
  tray.start(window.get());
  window->run();

  // From here a late bridge call is ignored instead of reaching a window that has finished.
  api.attach(nullptr);
  // Not joinable if `started` never fired. The join comes before hook.stop because the waiter uses
  // both the hook and the window.
  if (waiter.joinable()) {
    waiter.request_stop();
    waiter.join();
  }
  hook.stop();
  // An instance that was already running is not ours to stop; it keeps serving after this window
  // is gone.
  if (server) {
    // As `serve` on a signal: requests already received are answered (within the grace), then
    // the background work stops.
    const double grace = settings::env().stop_grace_sec;
    server->stop(grace);
    // The wait is bounded so that a stuck loop cannot keep the process from returning; the
    // thread's own share keeps the server alive meanwhile.
    if (served.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      std::cerr << "service did not stop within 5 s" << std::endl;
  }
  return 0;
}

}  // namespace zuno::startup
