// The HTTP/1.0 listener: an event loop (Boost.Asio) that accepts, reads requests (parsed by
// Boost.Beast) within header, body, rate and time limits and writes the answers, and a bounded
// pool of handler threads that run the request function once a request is complete. It knows
// nothing of routes: a request's head goes to one function (limits, early refusals), the complete
// request to another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/http_types.hpp"

namespace zuno::service {

struct ServerLimits {
  // Requests in progress (being received, waiting for or in the handler, being answered); one
  // more is answered 503 and closed at once. A request being received holds no thread.
  std::size_t max_connections = 1024;
  // Connections open but silent (no byte of a request yet). One more is answered 503.
  std::size_t max_waiting_connections = 16384;
  // Connections open at once from one client address, loopback included (a browser opens a
  // handful, the desktop window as many). One more is answered 503 and closed at once.
  std::size_t max_connections_per_address = 128;
  // Request line plus headers.
  std::size_t max_header_bytes = 64 * 1024;
  // Request body; a larger Content-Length is answered 413 before the body is read. The head
  // function may set a smaller limit for a request.
  std::uint64_t max_body_bytes = 128ull * 1024 * 1024;
  // Bytes of all bodies held at once (being received or handled). An upload whose announced body
  // does not fit beside those held is answered 503 from its head, one without a length as soon
  // as its bytes would go above it.
  std::uint64_t max_body_total_bytes = 1024ull * 1024 * 1024;
  // The request line and headers must be complete this long after the connection opened.
  double header_timeout_sec = 20.0;
  // Longest pause while the body arrives, and the longest time for the whole body.
  double body_idle_timeout_sec = 30.0;
  double body_total_timeout_sec = 600.0;
  // After the grace period a body must have arrived at this average rate at least (else 408).
  double body_min_rate_bytes_per_sec = 8 * 1024;
  double body_rate_grace_sec = 10.0;
  // Longest wait for a client to take the answer.
  double write_timeout_sec = 60.0;
  // Handler threads at most (started as needed); complete requests wait for one in order.
  std::size_t max_handler_threads = 128;
  // Idle handler threads end after this long without work.
  double idle_thread_sec = 60.0;
  // Threads of the event loop; 0: from the number of cores (1 to 4).
  std::size_t io_threads = 0;
};

// ZUNO_MAX_BODY_MB (whole mebibytes, default 128) and the defaults above.
ServerLimits default_server_limits();

// Called on a handler thread for every complete GET or POST request (other methods get 501
// without it). Must not throw; the answer is written and the connection closed.
using RequestFunction = std::function<core::HttpResponse(const core::HttpRequest& request)>;

// What is decided from a request's line and headers alone, before its body is read.
struct HeadDecision {
  // Answered at once; the body is never read and the request function is not called.
  std::optional<core::HttpResponse> answer;
  // This request's body limit when smaller than the listener's (413 above it).
  std::optional<std::uint64_t> max_body_bytes;
};
// Called on the event loop for every GET or POST request once its headers are complete (the
// request has no body yet). Must be quick and must not block.
using HeadFunction = std::function<HeadDecision(const core::HttpRequest& head)>;
// An answer given on the event loop. Its body may be shared with a cache instead of copied:
// `shared_body`, when set, is sent in place of `response.body`.
struct LoopAnswer {
  core::HttpResponse response;
  std::shared_ptr<const std::string> shared_body;
};
// Called on the event loop for a complete GET request without a body before it goes to a handler
// thread: the answer when it can be given at once, without waiting (no disk or network I/O that
// may stall, no lock that long work holds), else nothing and the request goes to a handler
// thread as usual. Must not throw.
using LoopFunction = std::function<std::optional<LoopAnswer>(const core::HttpRequest& request)>;
// One line per answered request: client address and the message ("\"GET / HTTP/1.1\" 200 -").
using AccessLogFunction = std::function<void(const std::string& client_ip, const std::string& message)>;

class HttpListener {
 public:
  // Binds and listens at once (port 0: a free port). Throws core::Error(unavailable) when the
  // address cannot be bound (port in use, unknown host).
  HttpListener(const std::string& host, int port, RequestFunction on_request,
               AccessLogFunction access_log, ServerLimits limits = default_server_limits());
  // shutdown(), then closes the socket. Handler threads still running finish on their own.
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  int port() const;
  // Set before serve_forever.
  void set_head_function(HeadFunction on_head);
  void set_loop_function(LoopFunction on_loop);
  // Runs the event loop on the calling thread (and on io_threads - 1 more) until shutdown() or
  // the end of stop().
  void serve_forever();
  // Thread-safe, idempotent: serve_forever returns and open connections are shut down.
  void shutdown();
  // Thread-safe: stops accepting at once (connections already waiting in the queue are taken,
  // with what they have sent), closes connections whose request has not fully arrived, lets the
  // requests already received be handled and answered for at most grace_sec, then shutdown().
  // Blocks until then; answers whether every request was answered.
  bool stop(double grace_sec);
  // Requests in progress now (tests, diagnostics).
  std::size_t active_connections() const;
  // Connections open now, silent ones included (tests, diagnostics).
  std::size_t open_connections() const;
  // Body bytes held now (tests, diagnostics).
  std::uint64_t body_bytes_held() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The reason phrase of a status code ("OK", "Not Found", ...).
std::string status_reason(int status);

}  // namespace zuno::service
