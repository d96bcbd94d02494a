// Creating the service (state, start-up checks, listener, background work) and serving it in
// the foreground until a signal stops it.
#include "service/server.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <thread>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "accounts/accounts_api.hpp"
#include "core/net.hpp"
#include "core/process.hpp"
#include "core/service_context.hpp"
#include "core/stop_signal.hpp"
#include "index/database.hpp"
#include "library/roots.hpp"
#include "search/scope_counts.hpp"
#include "service/endpoints.hpp"
#include "service/request_guards.hpp"
#include "service/request_handler.hpp"
#include "service/routes.hpp"
#include "settings/app_paths.hpp"
#include "settings/data_dir.hpp"
#include "settings/env.hpp"
#include "settings/runtime_log.hpp"
#include "settings/zuno_version.hpp"

namespace zuno::service {
namespace {

class ServiceServer final : public Server {
 public:
  ServiceServer(std::shared_ptr<AppState> state, std::unique_ptr<HttpListener> listener)
      : state_(std::move(state)), listener_(std::move(listener)) {}
  ~ServiceServer() override {
    shutdown();
    listener_.reset();
    // Leave the process without a service only if it is still ours.
    if (core::service_context() == state_) core::set_service_context(nullptr);
  }
  int port() const override { return listener_->port(); }
  void serve_forever() override { listener_->serve_forever(); }
  void shutdown() override {
    listener_->shutdown();
    state_->stop_background();
  }
  bool stop(double grace_sec) override {
    const bool finished = listener_->stop(grace_sec);
    state_->stop_background();
    return finished;
  }
  std::shared_ptr<AppState> app_state() const override { return state_; }

 private:
  std::shared_ptr<AppState> state_;
  std::unique_ptr<HttpListener> listener_;
};

// Bodies of the routes that take JSON (every one but the picture uploads).
constexpr std::uint64_t JSON_BODY_LIMIT = 1024 * 1024;

// Whether the route needs a session before its body is worth reading. Only "is there a live
// session" is asked here; the handler runs the route's whole gate.
bool needs_session_first(const core::HttpRequest& head, const Route* route) {
  if (accounts::cloud_mode() && accounts::is_cloud_proxy_path(head.path)) return false;
  if (!route) return false;
  switch (route->gate) {
    case Gate::login:
    case Gate::password_change:
    case Gate::admin:
    case Gate::own_machine:
      return true;
    default:
      return false;
  }
}

// The decisions taken from a request's head on the event loop: the body limit of its route and,
// for a gated route that is sent a body, the login check before the body is read.
HeadDecision check_head(const core::HttpRequest& head, std::uint64_t upload_limit) {
  HeadDecision decision;
  const Route* route = find_route(head.method, head.path);
  const bool upload = route && route->body == Body::multipart;
  decision.max_body_bytes = upload ? upload_limit : JSON_BODY_LIMIT;
  // Another site's POST is refused first, as the handler would, whatever its session.
  if (auto refused = cross_site_refusal(head)) {
    decision.answer = std::move(*refused);
    return decision;
  }
  const auto length = head.header("Content-Length");
  const bool has_body = head.header("Transfer-Encoding").has_value() ||
                        (length && !length->empty() && *length != "0");
  if (has_body && needs_session_first(head, route)) {
    // In account-center mode the session is the center's to judge (a network call): only a
    // request without any token is refused here.
    const bool refused = accounts::cloud_mode() ? head.session_token.empty() && !head.header("Cookie")
                                                : !accounts::current_user(head).has_value();
    if (refused) decision.answer = core::error_response(401, "请先登录");
  }
  return decision;
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

bool is_any_host(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

std::unique_ptr<Server> create_server(const ServerConfig& config) {
  // 1. Data directory and stored sessions.
  settings::ensure_dirs();
  accounts::init_accounts();

  // 2-3. Configured locations and the one service state.
  const library::ConfiguredPaths configured = library::load_configured_paths(config.fallback_root);
  const std::string db_path =
      config.db_path.empty() ? settings::default_db_path().string() : config.db_path;
  auto state = make_app_state(configured, db_path, config.state_options);
  core::set_service_context(state);

  std::vector<library::LibraryRoot> enabled = state->get_enabled_roots();
  std::vector<std::string> enabled_paths;
  for (const auto& r : enabled) enabled_paths.push_back(r.path);

  // 4. One-time purge of cache images indexed as library files.
  try {
    core::Json purge = index::purge_indexed_cache_junk(db_path, enabled_paths);
    if (purge.value("ran", false) && purge.contains("removed")) {
      if (config.print_startup)
        std::cout << "一次性清理误索引的缓存图记录：删除 " << purge["removed"].dump()
                  << " 条，已压缩数据库" << std::endl;
      state->location_state().invalidate_index_counts();
    }
  } catch (const std::exception& error) {
    settings::write_exception_log("cache_junk_purge_startup_failed", error);
  }

  // 5-6. Indexed count and the initial status.
  const long long indexed = search::count_indexed_roots(db_path, enabled);
  if (!library::roots_available(state->get_roots())) {
    mark_root_unavailable(*state, "idle", "system");
  } else if (indexed == 0) {
    state->set_status(core::Json{{"running", false}, {"message", "索引为空，请点击更新索引"}});
  }

  // 7. Bind and listen.
  SimilarImageHandler handler(state);
  AccessLogFunction access_log;
  if (config.access_log) access_log = &SimilarImageHandler::log_message;
  auto listener = std::make_unique<HttpListener>(
      config.host, config.port,
      [handler](const core::HttpRequest& request) { return handler.handle(request); },
      std::move(access_log), config.limits.value_or(default_server_limits()));
  {
    const std::uint64_t upload_limit = config.limits.value_or(default_server_limits()).max_body_bytes;
    listener->set_head_function(
        [upload_limit](const core::HttpRequest& head) { return check_head(head, upload_limit); });
    listener->set_loop_function([handler](const core::HttpRequest& request) { return handler.handle_quick(request); });
  }
  // Launch at login starts the service where this one listens.
  set_startup_bind_host(config.host);

  // 8. Background work.
  start_auto_indexer(state, state->auto_interval_sec());
  maybe_resume_interrupted_index(state);
  state->warm_search_cache_async();

  // 9-12. Addresses and the start-up record. Only addresses the service listens on are shown:
  // the LAN address when it listens on every address, else the one it was given.
  const int port = listener->port();
  std::string lan_ip;
  if (is_any_host(config.host)) lan_ip = core::get_lan_ip();
  else if (!is_loopback_host(config.host)) lan_ip = config.host;
  const std::string url_host =
      lan_ip.find(':') != std::string::npos ? "[" + lan_ip + "]" : lan_ip;
  settings::write_runtime_log(
      "info", "server_started", "Zuno系统服务已启动",
      core::Json{{"host", config.host},
                 {"port", port},
                 {"lan_ip", lan_ip},
                 {"app_version", settings::APP_VERSION},
                 {"app_build", settings::APP_BUILD},
                 {"db_path", db_path},
                 {"data_dir", settings::data_dir().string()},
                 {"enabled_root_count", enabled.size()},
                 {"indexed", indexed}});
  if (config.print_startup) {
    std::cout << "Zuno系统服务已启动\n";
    std::cout << "数据目录：" << settings::data_dir().string() << "\n";
    if (is_loopback_host(config.host) || is_any_host(config.host))
      std::cout << "本机访问：http://127.0.0.1:" << port << "\n";
    if (!lan_ip.empty()) std::cout << "同事访问：http://" << url_host << ":" << port << "\n";
    else if (is_loopback_host(config.host))
      std::cout << "同事访问：仅监听本机地址 " << config.host << "，同事无法访问\n";
    else std::cout << "同事访问：未获取到内网 IP，请检查网络\n";
    std::cout << "素材库：" << enabled.size() << " 个已启用\n";
    for (const auto& path : enabled_paths) std::cout << "  - " << path << "\n";
    std::cout << "当前索引：" << indexed << " 张\n";
    const long long interval = state->auto_interval_sec();
    if (interval > 0)
      std::cout << "自动索引：每 " << one_decimal(static_cast<double>(interval) / 60.0)
                << " 分钟检查新增/修改图片\n";
    else
      std::cout << "自动索引：关闭\n";
    std::cout.flush();
  }
  return std::make_unique<ServiceServer>(std::move(state), std::move(listener));
}

std::unique_ptr<Server> create_server(const std::string& fallback_root, const std::string& host,
                                      int port, const std::string& db_path) {
  ServerConfig config;
  config.fallback_root = fallback_root;
  config.host = host;
  config.port = port;
  config.db_path = db_path;
  return create_server(config);
}

namespace {

void open_browser_later(int port) {
  std::thread([port] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
#if defined(__APPLE__)
    core::run_process({"open", url}, 10);
#elif defined(_WIN32)
    core::run_process({"explorer.exe", url}, 10);
#else
    core::run_process({"xdg-open", url}, 10);
#endif
  }).detach();
}

}  // namespace

// The file-descriptor limit raised to its ceiling: thousands of open connections are memory only.
void raise_open_file_limit() {
#if !defined(_WIN32)
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
}

int run_server(const std::string& fallback_root, const std::string& host, int port,
               const std::string& db_path) {
  // SIGINT / SIGTERM are caught from before start-up, so that a stop asked for meanwhile is kept
  // and honoured as soon as the server stands. The stop lets requests already received finish
  // (ZUNO_STOP_GRACE_SEC), then stops the background work.
  boost::asio::io_context signals_io;
  boost::asio::signal_set signals(signals_io, SIGINT, SIGTERM);
  raise_open_file_limit();
  std::unique_ptr<Server> server;
  try {
    server = create_server(fallback_root, host, port, db_path);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
  std::cout << "按 Ctrl+C 停止服务" << std::endl;
  if (settings::IS_FROZEN) open_browser_later(server->port());

  // The first signal stops gracefully (on a thread of its own, so that a second one is still
  // heard); a second one closes everything at once.
  Server* serving = server.get();
  std::atomic<bool> served{false};
  std::thread stopper;
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int) {
        if (ec || served.load()) return;
        if (!stopper.joinable()) {
          stopper = std::thread([serving] { serving->stop(settings::env().stop_grace_sec); });
          signals.async_wait(on_signal);
        } else {
          serving->shutdown();
        }
      };
  signals.async_wait(on_signal);
  std::thread watcher([&signals_io] { signals_io.run(); });

  server->serve_forever();
  served.store(true);
  boost::asio::post(signals_io, [&signals] {
    boost::system::error_code ignored;
    signals.cancel(ignored);
  });
  watcher.join();
  // The stopper may still be stopping the background work: let it finish before the server goes.
  if (stopper.joinable()) stopper.join();
  server->shutdown();
  std::cout << "服务已停止" << std::endl;
  // The process ends right after (core::exit_process); handler and job threads are not waited
  // for and touch only what they hold.
  return 0;
}

}  // namespace zuno::service
