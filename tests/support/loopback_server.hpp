// A small real HTTP server on 127.0.0.1 for tests: it stands for the peers the product talks to
// (SMS relay, account center, update manifest). Each request is handed to the handler and
// recorded; every answer closes the connection.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http_types.hpp"

namespace zuno::testing {

class LoopbackServer {
 public:
  using Handler = std::function<core::HttpResponse(const core::HttpRequest&)>;

  // Binds 127.0.0.1 on `port` (0: a free one) and starts serving at once; throws
  // std::runtime_error when the port cannot be had.
  explicit LoopbackServer(Handler handler, int port = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  // Copies of the requests received so far, in arrival order.
  std::vector<core::HttpRequest> requests() const;
  std::size_t request_count() const;
  void set_handler(Handler handler);

 private:
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  Handler handler_;
  std::vector<core::HttpRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace zuno::testing
