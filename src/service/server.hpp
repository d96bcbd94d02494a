// The HTTP service: creating the listening server, serving it, and stopping it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "service/app_state.hpp"
#include "service/http_server.hpp"

namespace zuno::service {

// A server that is bound and listening (and has started its background work) but not yet
// serving. One per process.
class Server {
 public:
  virtual ~Server() = default;
  // The port actually bound.
  virtual int port() const = 0;
  // Serves on the calling thread until shutdown() is called.
  virtual void serve_forever() = 0;
  // Thread-safe and idempotent: serve_forever returns, open connections are closed.
  virtual void shutdown() = 0;
  // Thread-safe: stops accepting at once, lets the requests already received be answered for at
  // most grace_sec, then stops the background work (the index job) as shutdown() does. Answers
  // whether every request was answered in time.
  virtual bool stop(double grace_sec) {
    (void)grace_sec;
    shutdown();
    return true;
  }
  // The service state this server created (registered as the process's service context).
  virtual std::shared_ptr<AppState> app_state() const { return nullptr; }
};

// Everything create_server takes; the defaults are the product's.
struct ServerConfig {
  std::string fallback_root;
  std::string host = "0.0.0.0";
  int port = 8768;
  std::string db_path;  // "" = the default database
  std::optional<ServerLimits> limits;  // unset: default_server_limits()
  AppStateOptions state_options;
  bool print_startup = true;  // the start-up lines on standard output
  bool access_log = true;     // one line per answered request on standard error
};

std::unique_ptr<Server> create_server(const ServerConfig& config);

// Prepares the service and binds host:port. A port in use raises core::Error(unavailable).
std::unique_ptr<Server> create_server(const std::string& fallback_root, const std::string& host,
                                      int port, const std::string& db_path);

// create_server, the start-up lines, then serving in the foreground until SIGINT or SIGTERM
// (which stop() the server with ZUNO_STOP_GRACE_SEC); answers the exit status (0 after a stop).
int run_server(const std::string& fallback_root, const std::string& host, int port,
               const std::string& db_path);

}  // namespace zuno::service
