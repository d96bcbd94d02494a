// The HTTP service: creating the listening server, serving it, and stopping it.
#pragma once

#include <memory>
#include <string>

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
};

// Prepares the service and binds host:port. A port in use raises core::Error(unavailable).
std::unique_ptr<Server> create_server(const std::string& fallback_root, const std::string& host,
                                      int port, const std::string& db_path);

// create_server, the start-up lines, then serving in the foreground until SIGINT or SIGTERM;
// answers the exit status (0 after a clean stop).
int run_server(const std::string& fallback_root, const std::string& host, int port,
               const std::string& db_path);

}  // namespace zuno::service
