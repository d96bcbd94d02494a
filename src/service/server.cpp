// Creating the service (state, start-up checks, listener, background work) and serving it in
// the foreground until a signal stops it.
#include "service/server.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "accounts/accounts_api.hpp"
#include "core/net.hpp"
#include "core/process.hpp"
#include "core/service_context.hpp"
#include "core/stop_signal.hpp"
#include "index/database.hpp"
#include "library/roots.hpp"
#include "search/scope_counts.hpp"
#include "service/endpoints.hpp"
#include "service/request_handler.hpp"
#include "settings/app_paths.hpp"
#include "settings/data_dir.hpp"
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
  std::shared_ptr<AppState> app_state() const override { return state_; }

 private:
  std::shared_ptr<AppState> state_;
  std::unique_ptr<HttpListener> listener_;
};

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
  // Launch at login starts the service where this one listens.
  set_startup_bind_host(config.host);

  // 8. Background work.
  start_auto_indexer(state, state->auto_interval_sec());
  maybe_resume_interrupted_index(state);
  state->warm_search_cache_async();

  // 9-12. Addresses and the start-up record.
  const std::string lan_ip = core::get_lan_ip();
  const int port = listener->port();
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
    if (!lan_ip.empty()) std::cout << "同事访问：http://" << lan_ip << ":" << port << "\n";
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

int run_server(const std::string& fallback_root, const std::string& host, int port,
               const std::string& db_path) {
  // SIGINT / SIGTERM wake a watcher thread that stops the serving loop; the handler itself only
  // writes to an eventfd. It is in place before start-up, so that a stop asked for meanwhile is
  // kept and honoured as soon as the server stands.
  core::install_stop_signal_handler();
  std::unique_ptr<Server> server;
  try {
    server = create_server(fallback_root, host, port, db_path);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
  std::cout << "按 Ctrl+C 停止服务" << std::endl;
  if (settings::IS_FROZEN) open_browser_later(server->port());

  Server* serving = server.get();
  std::thread watcher([serving] {
    core::wait_for_stop_signal();
    serving->shutdown();
  });

  server->serve_forever();
  // The watcher may still be inside shutdown(): wake it if need be and let it finish before the
  // server goes away.
  core::wake_stop_waiter();
  watcher.join();
  std::cout << "服务已停止" << std::endl;
  // The process ends right after (core::exit_process); connection and job threads are not
  // waited for and touch only what they hold.
  return 0;
}

}  // namespace zuno::service
