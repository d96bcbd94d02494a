// The HTTP/1.0 listener: a listening socket, a bounded set of connection threads, request parsing
// (Boost.Beast) with header, body and time limits, and the writing of plain responses. It knows
// nothing of routes: every parsed request goes to one function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/http_types.hpp"

namespace zuno::service {

struct ServerLimits {
  // Connections served at once (each holds a connection thread while its request arrives and
  // is answered); one more is answered 503 and closed at once.
  std::size_t max_connections = 256;
  // Connections open but silent (no byte of a request yet); they hold no thread. One more is
  // answered 503.
  std::size_t max_waiting_connections = 4096;
  // Request line plus headers.
  std::size_t max_header_bytes = 64 * 1024;
  // Request body; a larger Content-Length is answered 413 before the body is read.
  std::uint64_t max_body_bytes = 128ull * 1024 * 1024;
  // The request line and headers must be complete this long after the connection opened.
  double header_timeout_sec = 20.0;
  // Longest pause while the body arrives, and the longest time for the whole body.
  double body_idle_timeout_sec = 30.0;
  double body_total_timeout_sec = 600.0;
  // Longest wait for a client to take the answer.
  double write_timeout_sec = 60.0;
  // Idle connection threads end after this long without work.
  double idle_thread_sec = 60.0;
};

// ZUNO_MAX_BODY_MB (whole mebibytes, default 128) and the defaults above.
ServerLimits default_server_limits();

// Called on a connection thread for every complete GET or POST request (other methods get 501
// without it). Must not throw; the answer is written and the connection closed.
using RequestFunction = std::function<core::HttpResponse(const core::HttpRequest& request)>;
// One line per answered request: client address and the message ("\"GET / HTTP/1.1\" 200 -").
using AccessLogFunction = std::function<void(const std::string& client_ip, const std::string& message)>;

class HttpListener {
 public:
  // Binds and listens at once (port 0: a free port). Throws core::Error(unavailable) when the
  // address cannot be bound (port in use, unknown host).
  HttpListener(const std::string& host, int port, RequestFunction on_request,
               AccessLogFunction access_log, ServerLimits limits = default_server_limits());
  // shutdown(), then closes the socket. Connection threads still running finish on their own.
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  int port() const;
  // Accepts connections on the calling thread until shutdown().
  void serve_forever();
  // Thread-safe, idempotent: serve_forever returns and open connections are shut down.
  void shutdown();
  // Connections being served now (tests, diagnostics).
  std::size_t active_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The reason phrase of a status code ("OK", "Not Found", ...).
std::string status_reason(int status);

}  // namespace zuno::service
