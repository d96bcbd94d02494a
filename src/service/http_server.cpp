// The listener. A few event loops (Asio io_contexts, one thread each) own every socket: each
// accepts, waits for a request's first bytes, reads the head and the body through a Beast parser
// within the limits and time-outs, and writes the answers. A connection takes a handler thread
// only once its request is complete, for the request function's run; the answer goes back to the
// connection's loop.
//
// Costs per connection: a silent one holds a socket, a timer and its bookkeeping (no buffer);
// one being received adds a read chunk, its unparsed head (bounded by the header limit) and its
// body (bounded by the body limit and, over all connections, by the body total).
#include "service/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#if defined(_WIN32)
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "core/error.hpp"
#include "core/text.hpp"
#include "service/request_guards.hpp"
#include "settings/env.hpp"

namespace zuno::service {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* SERVER_TOKEN = "ZedeziZidurAvudez/1.0";
constexpr std::size_t READ_CHUNK = 16384;
// Connections being refused at once (answer written, then closed); past this they are closed
// without an answer.
constexpr std::size_t MAX_REFUSING = 1024;
// After an early answer, what is left of the request is read (and dropped) for this long, so that
// closing does not reset the connection before the client has read the answer.
constexpr double LINGER_SEC = 0.5;
constexpr std::size_t LINGER_MAX_BYTES = 4u << 20;

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// The Date header's text, made once a second per thread (the conversion takes the C library's
// time-zone lock, which every loop would otherwise queue on).
const std::string& http_date() {
  thread_local std::time_t made_for = -1;
  thread_local std::string text;
  const std::time_t t = std::time(nullptr);
  if (t == made_for) return text;
  made_for = t;
  std::tm tm{};
#if defined(_WIN32)
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char out[64];
  std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  text = out;
  return text;
}

// The status line and headers of an answer; the connection closes after it.
std::string response_head(const core::HttpResponse& response, std::size_t body_size) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.0 ";
  head += std::to_string(response.status);
  head += ' ';
  head += status_reason(response.status);
  head += "\r\nServer: ";
  head += SERVER_TOKEN;
  head += "\r\nDate: ";
  head += http_date();
  head += "\r\nContent-Type: ";
  head += response.content_type;
  head += "\r\nContent-Length: ";
  head += std::to_string(body_size);
  head += "\r\nCache-Control: ";
  head += response.effective_cache_control();
  for (const auto& [name, value] : response.headers) {
    // A header value can never split the answer.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      continue;
    head += "\r\n";
    head += name;
    head += ": ";
    head += value;
  }
  head += "\r\nConnection: close\r\n\r\n";
  return head;
}

std::string mib_text(std::uint64_t bytes) {
  std::uint64_t mib = bytes / (1024 * 1024);
  if (mib * 1024 * 1024 == bytes) return std::to_string(mib) + " MB";
  return std::to_string(bytes) + " 字节";
}

core::HttpResponse busy_answer() { return core::error_response(503, "服务器繁忙，请稍后再试"); }

// A request body kept in a std::string that grows with what arrives (the stock string body
// reserves the announced length up front, which a client could use to make the service commit
// memory it never sends).
struct GrowingBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length) body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 64 * 1024)));
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t total = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        total += b.size();
      }
      ec = {};
      return total;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<GrowingBody>;

#if !defined(_WIN32) && !defined(__linux__)
void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}
#endif

std::string address_text(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return address.to_v6().to_v4().to_string();
  return address.to_string();
}

}  // namespace

std::string status_reason(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason.empty() || reason == "<unknown-status>") return "Unknown";
  return std::string(reason);
}

ServerLimits default_server_limits() {
  ServerLimits limits;
  long long mb = settings::env().max_body_mb;
  if (mb < 1) mb = 1;
  limits.max_body_bytes = static_cast<std::uint64_t>(mb) * 1024 * 1024;
  return limits;
}

class Connection;

// One event loop: an io_context run by one thread, with its own handle on the listening socket
// (a duplicate, so that each loop accepts for itself). A connection lives on the loop that
// accepted it, so its work needs no locking.
struct Loop {
  asio::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running{
      asio::make_work_guard(io)};
};

struct HttpListener::Impl : std::enable_shared_from_this<Impl> {
  std::vector<std::unique_ptr<Loop>> loops;
  int bound_port = 0;
  RequestFunction on_request;
  AccessLogFunction access_log;
  HeadFunction on_head;
  LoopFunction on_loop;
  ServerLimits limits;

  std::atomic<bool> stopping{false};  // shutdown(): everything closes now
  std::atomic<bool> draining{false};  // stop() or shutdown(): no more connections
  std::atomic<bool> serving{false};

  // Bookkeeping, under `lock`.
  mutable std::mutex lock;
  std::condition_variable changed;  // a connection or request ended
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> live;
  std::unordered_map<std::string, std::size_t> per_address;
  std::size_t silent = 0;
  std::size_t in_progress = 0;
  std::size_t refusing = 0;
  std::uint64_t body_bytes = 0;
  std::size_t running_handlers = 0;  // request functions running now

  // The handler pool, under `pool_lock`.
  std::mutex pool_lock;
  std::condition_variable work;
  std::deque<std::shared_ptr<Connection>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;      // sleeping for work
  std::size_t spinning = 0;  // looking for work before they sleep
  std::atomic<std::size_t> queued{0};
  std::size_t eager_threads = std::max(2u, std::thread::hardware_concurrency() / 4);
  bool growth_check_pending = false;

  void make_loops();
  void bind_listen(const std::string& host, int port);
  void start_accepting(Loop& loop);
  void accept_ready(Loop& loop);
  void start_connection(Loop& loop, tcp::socket socket, std::string peer);
  void close_everything();
  void drain_everything();
  void enqueue(std::shared_ptr<Connection> connection);
  void start_handler_thread();
  void schedule_growth_check();
  void handler_thread();
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { silent, header, body, handling, writing, lingering, closed };

  Connection(std::shared_ptr<HttpListener::Impl> owner, Loop& loop, tcp::socket socket, std::string peer)
      : owner_(std::move(owner)),
        loop_(loop),
        socket_(std::move(socket)),
        timer_(loop.io),
        peer_(std::move(peer)),
        accepted_(Clock::now()) {}

  // Before start(), under the owner's lock: answered 503 and closed (counted as refusing only).
  void refuse() { refused_ = true; }
  // Before start(), under the owner's lock: counted nowhere, closed when dropped.
  void forget() { released_ = true; }

  // Registered with the owner's counts already; called on its loop's thread, which runs all of
  // its work from here on.
  void start() { begin(); }
  // shutdown(): closed now.
  void close_from_outside() {
    asio::post(loop_.io, [self = shared_from_this()] { self->close_now(); });
  }
  // stop(): a request that has not fully arrived is taken with what is already here, or closed.
  void drain_from_outside() {
    asio::post(loop_.io, [self = shared_from_this()] { self->drain_now(); });
  }
  // On a handler thread.
  void run_handler();

  const std::string& peer() const { return peer_; }

 private:
  using Owner = HttpListener::Impl;

  void begin();
  void on_readable(const error_code& ec);
  bool become_active();
  void read_more();
  void on_read(const error_code& ec, std::size_t n);
  // Feeds bytes to the parser; answers whether the connection still wants more.
  bool feed(const char* data, std::size_t n);
  bool on_header_done();
  bool charge_body();
  void dispatch_request();
  void answer_early(core::HttpResponse response);
  void write_answer();
  std::size_t write_now(error_code& ec);
  bool write_needs_loop(const error_code& ec, std::size_t sent) const;
  void write_rest(std::size_t sent);
  void on_written(const error_code& ec);
  void linger_more();
  void drain_now();
  void drain_arrived();
  void arm_timer(Clock::time_point at);
  void on_timer(unsigned generation, const error_code& ec);
  void body_deadline_check();
  void close_now();
  std::string request_line() const;
  std::string_view body() const {
    return shared_body_ ? std::string_view(*shared_body_) : std::string_view(response_.body);
  }
  void release_counts();
  void release_body();

  std::shared_ptr<Owner> owner_;
  Loop& loop_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::atomic<unsigned> timer_generation_{0};
  // Held while a handler thread writes the answer, and by close_now.
  std::mutex socket_lock_;
  std::string peer_;
  Clock::time_point accepted_;
  bool refused_ = false;
  std::atomic<Phase> phase_{Phase::silent};
  bool counted_silent_ = true;
  bool counted_in_progress_ = false;
  bool released_ = false;

  std::unique_ptr<Parser> parser_;
  std::unique_ptr<char[]> chunk_;
  std::string pending_;  // bytes read and not yet taken by the parser (an incomplete head)
  bool header_checked_ = false;
  bool header_timer_armed_ = false;
  std::uint64_t body_limit_ = 0;
  std::uint64_t charged_ = 0;
  Clock::time_point body_started_{};
  Clock::time_point last_byte_{};
  std::size_t lingered_ = 0;

  core::HttpRequest request_;
  std::string line_;
  core::HttpResponse response_;
  // The body when it is shared with a cache (response_.body is empty then).
  std::shared_ptr<const std::string> shared_body_;
  std::string head_;
  bool early_ = false;
};

// ---- Connection ---------------------------------------------------------------------------

void Connection::begin() {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  if (refused_) {
    answer_early(busy_answer());
    return;
  }
  socket_.set_option(tcp::no_delay(true), ignored);
  if (owner_->draining.load()) {
    drain_arrived();
    return;
  }
  // The request usually follows the handshake at once: read it now when it is here.
  if (socket_.available(ignored) > 0) {
    if (!become_active()) return;
    read_more();
    return;
  }
  // One deadline for the whole head, counted from the connection's opening; a connection that
  // stays silent through it is closed without an answer.
  arm_timer(accepted_ + seconds(owner_->limits.header_timeout_sec));
  header_timer_armed_ = true;
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](const error_code& ec) {
                       self->on_readable(ec);
                     });
}

void Connection::on_readable(const error_code& ec) {
  if (phase_ != Phase::silent) return;
  if (ec) {
    if (ec == asio::error::operation_aborted && owner_->draining.load() && !owner_->stopping.load())
      drain_arrived();
    else
      close_now();
    return;
  }
  if (owner_->draining.load()) {
    drain_arrived();
    return;
  }
  if (!become_active()) return;
  read_more();
}

bool Connection::become_active() {
  bool over = false;
  {
    std::lock_guard guard(owner_->lock);
    --owner_->silent;
    counted_silent_ = false;
    over = owner_->in_progress >= owner_->limits.max_connections;
    if (!over) {
      ++owner_->in_progress;
      counted_in_progress_ = true;
    }
  }
  phase_ = Phase::header;
  parser_ = std::make_unique<Parser>();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(owner_->limits.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  parser_->body_limit(owner_->limits.max_body_bytes);
  parser_->eager(true);
  body_limit_ = owner_->limits.max_body_bytes;
  chunk_ = std::make_unique<char[]>(READ_CHUNK);
  if (over) {
    answer_early(busy_answer());
    return false;
  }
  return true;
}

void Connection::read_more() {
  if (phase_ == Phase::header && !header_timer_armed_) {
    arm_timer(accepted_ + seconds(owner_->limits.header_timeout_sec));
    header_timer_armed_ = true;
  }
  socket_.async_read_some(
      asio::buffer(chunk_.get(), READ_CHUNK),
      [self = shared_from_this()](const error_code& ec, std::size_t n) {
        self->on_read(ec, n);
      });
}

void Connection::on_read(const error_code& ec, std::size_t n) {
  if (phase_ != Phase::header && phase_ != Phase::body) return;
  if (ec) {
    if (ec == asio::error::operation_aborted && owner_->draining.load() && !owner_->stopping.load())
      drain_arrived();
    else
      close_now();  // the client went away before its request was complete
    return;
  }
  last_byte_ = Clock::now();
  if (!feed(chunk_.get(), n)) return;
  if (owner_->draining.load()) {
    drain_arrived();
    return;
  }
  read_more();
}

std::string Connection::request_line() const {
  const auto& msg = parser_->get();
  return "\"" + std::string(msg.method_string()) + " " + std::string(msg.target()) + " HTTP/" +
         std::to_string(msg.version() / 10) + "." + std::to_string(msg.version() % 10) + "\"";
}

bool Connection::feed(const char* data, std::size_t n) {
  const auto& limits = owner_->limits;
  // The head is parsed from `pending_` (it may come in pieces); body bytes go straight in.
  std::string_view input(data, n);
  if (!pending_.empty() || !parser_->is_header_done()) {
    pending_.append(data, n);
    input = pending_;
  }
  std::size_t offset = 0;
  while (true) {
    error_code ec;
    std::size_t used = 0;
    if (offset < input.size())
      used = parser_->put(asio::buffer(input.data() + offset, input.size() - offset), ec);
    offset += used;
    if (ec == http::error::need_more) ec = {};
    if (ec) {
      const std::string line = parser_->is_header_done() ? request_line() : "\"-\"";
      line_ = line;
      if (ec == http::error::header_limit) {
        answer_early(core::error_response(
            431, "请求头过大（上限 " + std::to_string(limits.max_header_bytes / 1024) + " KB）"));
      } else if (ec == http::error::body_limit) {
        answer_early(core::error_response(413, "请求内容过大（上限 " + mib_text(body_limit_) + "）"));
      } else if (ec == http::error::bad_content_length) {
        answer_early(core::error_response(400, "Content-Length 无效"));
      } else {
        answer_early(core::error_response(400, "请求格式错误"));
      }
      return false;
    }
    if (parser_->is_header_done() && !header_checked_) {
      header_checked_ = true;
      if (!on_header_done()) return false;
    }
    if (parser_->is_header_done() && !charge_body()) return false;
    if (parser_->is_done()) {
      pending_.clear();
      dispatch_request();
      return false;
    }
    if (used == 0 || offset >= input.size()) break;
  }
  // Keep what the parser has not taken (only ever part of a head).
  if (!pending_.empty()) {
    pending_.erase(0, offset);
  } else if (offset < input.size()) {
    pending_.assign(input.data() + offset, input.size() - offset);
  }
  if (!parser_->is_header_done() && pending_.size() > limits.max_header_bytes + READ_CHUNK) {
    // Beast stops at the limit too; this only bounds the buffer while it has not seen it.
    line_ = "\"-\"";
    answer_early(core::error_response(
        431, "请求头过大（上限 " + std::to_string(limits.max_header_bytes / 1024) + " KB）"));
    return false;
  }
  if (parser_->is_header_done()) pending_.shrink_to_fit();
  return true;
}

bool Connection::on_header_done() {
  const auto& limits = owner_->limits;
  const auto& msg = parser_->get();
  line_ = request_line();
  if (msg.method() != http::verb::get && msg.method() != http::verb::post) {
    answer_early(core::error_response(501, "Unsupported method (" + std::string(msg.method_string()) + ")"));
    return false;
  }
  const auto length = parser_->content_length();
  if (length && *length > limits.max_body_bytes) {
    answer_early(core::error_response(413, "请求内容过大（上限 " + mib_text(limits.max_body_bytes) + "）"));
    return false;
  }
  request_.method = std::string(msg.method_string());
  request_.target = std::string(msg.target());
  auto q = request_.target.find('?');
  request_.path = request_.target.substr(0, q);
  request_.query = q == std::string::npos ? std::string() : request_.target.substr(q + 1);
  for (const auto& field : msg)
    request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  for (const auto& [name, value] : request_.headers) {
    if (core::ascii_lower(name) != "cookie") continue;
    if (auto token = core::cookie_value(value, "zuno_session")) {
      request_.session_token = *token;
      break;
    }
  }
  request_.client_ip = peer_;
  request_.server_port = owner_->bound_port;
  if (owner_->on_head) {
    HeadDecision decision;
    try {
      decision = owner_->on_head(request_);
    } catch (const std::exception&) {
      decision = {};  // the handler decides
    }
    if (decision.answer) {
      answer_early(std::move(*decision.answer));
      return false;
    }
    if (decision.max_body_bytes && *decision.max_body_bytes < body_limit_) {
      body_limit_ = *decision.max_body_bytes;
      if (length && *length > body_limit_) {
        answer_early(core::error_response(413, "请求内容过大（上限 " + mib_text(body_limit_) + "）"));
        return false;
      }
    }
  }
  const bool has_body = parser_->chunked() || (length && *length > 0);
  bool over_total = false;
  if (has_body) {
    // Refused from its head when its announced body does not fit beside those held now.
    std::lock_guard guard(owner_->lock);
    over_total = owner_->body_bytes >= limits.max_body_total_bytes ||
                 (length && *length > limits.max_body_total_bytes - owner_->body_bytes);
  }
  if (over_total) {
    answer_early(busy_answer());
    return false;
  }
  phase_ = Phase::body;
  body_started_ = Clock::now();
  last_byte_ = body_started_;
  if (has_body && !parser_->is_done()) body_deadline_check();
  return true;
}

// Brings the owner's body total up to what this body holds; answers false (and 503) when the
// total would go above its limit, and 413 when the body is over this request's limit.
bool Connection::charge_body() {
  const std::uint64_t held = parser_->get().body().size();
  if (held > body_limit_) {
    answer_early(core::error_response(413, "请求内容过大（上限 " + mib_text(body_limit_) + "）"));
    return false;
  }
  if (held <= charged_) return true;
  const std::uint64_t more = held - charged_;
  bool over = false;
  {
    std::lock_guard guard(owner_->lock);
    if (owner_->body_bytes + more > owner_->limits.max_body_total_bytes) {
      over = true;
    } else {
      owner_->body_bytes += more;
      charged_ = held;
    }
  }
  if (over) {
    answer_early(busy_answer());
    return false;
  }
  return true;
}

void Connection::dispatch_request() {
  phase_ = Phase::handling;
  ++timer_generation_;
  timer_.cancel();
  chunk_.reset();
  auto message = parser_->release();
  request_.body = std::move(message.body());
  parser_.reset();
  // Cheap answers are given here: a hand-off to a handler thread costs more than they do.
  if (owner_->on_loop && request_.body.empty() && request_.method == "GET" &&
      !owner_->stopping.load()) {
    std::optional<LoopAnswer> answer;
    try {
      answer = owner_->on_loop(request_);
    } catch (const std::exception&) {
      answer.reset();  // the handler thread answers it, errors included
    }
    if (answer) {
      response_ = std::move(answer->response);
      shared_body_ = std::move(answer->shared_body);
      if (owner_->access_log)
        owner_->access_log(peer_, line_ + " " + std::to_string(response_.status) + " -");
      request_ = {};
      release_body();
      write_answer();
      return;
    }
  }
  owner_->enqueue(shared_from_this());
}

void Connection::run_handler() {
  try {
    response_ = owner_->on_request(request_);
  } catch (const std::exception& e) {
    response_ = core::error_response(500, e.what());
  }
  // Logged when the answer starts, as the status line goes out.
  if (owner_->access_log) owner_->access_log(peer_, line_ + " " + std::to_string(response_.status) + " -");
  request_ = {};
  release_body();
  // The answer is written from here when the socket takes it at once (a call that never waits,
  // and one wake-up of the loop less); what it does not take goes to the loop.
  std::unique_lock guard(socket_lock_);
  if (phase_ != Phase::handling) return;  // closed meanwhile
  phase_ = Phase::writing;
  error_code ec;
  const std::size_t sent = write_now(ec);
  if (!write_needs_loop(ec, sent)) {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    phase_ = Phase::closed;
    head_ = {};
    response_ = {};
    shared_body_.reset();
    release_counts();
    socket_.close(ignored);
    return;
  }
  guard.unlock();
  asio::post(loop_.io, [self = shared_from_this(), sent = ec ? 0 : sent] {
    if (self->phase_ != Phase::writing) return;
    self->write_rest(sent);
  });
}

void Connection::answer_early(core::HttpResponse response) {
  add_security_headers(response);
  if (!refused_ && owner_->access_log) {
    if (line_.empty()) line_ = "\"-\"";
    owner_->access_log(peer_, line_ + " " + std::to_string(response.status) + " -");
  }
  early_ = true;
  response_ = std::move(response);
  pending_.clear();
  pending_.shrink_to_fit();
  parser_.reset();
  release_body();
  write_answer();
}

// Lays out the answer's bytes and writes what the socket takes now (it never waits); answers
// the bytes written, 0 with `ec` set when nothing could be.
std::size_t Connection::write_now(error_code& ec) {
  head_ = response_head(response_, body().size());
  if (body().size() <= 64 * 1024) {
    // Small answers go out in one piece.
    head_ += body();
    response_.body.clear();
    shared_body_.reset();
  } else if (body().size() <= 1024 * 1024) {
    // A socket buffer the size of the answer lets it go out in one write too (the kernel keeps
    // only what is queued, and only until the client has read it).
    error_code ignored;
    socket_.set_option(
        asio::socket_base::send_buffer_size(static_cast<int>(body().size() + head_.size() + 4096)),
        ignored);
  }
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head_),
                                            asio::buffer(body().data(), body().size())};
  return socket_.write_some(buffers, ec);
}

bool Connection::write_needs_loop(const error_code& ec, std::size_t sent) const {
  if (ec) return ec == asio::error::would_block || ec == asio::error::try_again;
  return sent < head_.size() + body().size();
}

void Connection::write_answer() {
  phase_ = Phase::writing;
  // Most answers fit the socket's buffer: written at once, without a wait or a timer.
  error_code ec;
  const std::size_t sent = write_now(ec);
  if (!write_needs_loop(ec, sent)) {
    on_written(ec);
    return;
  }
  write_rest(ec ? 0 : sent);
}

void Connection::write_rest(std::size_t sent) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head_),
                                            asio::buffer(body().data(), body().size())};
  if (sent < head_.size()) {
    buffers[0] = asio::buffer(head_.data() + sent, head_.size() - sent);
  } else {
    buffers[0] = asio::const_buffer();
    buffers[1] =
        asio::buffer(body().data() + (sent - head_.size()), body().size() - (sent - head_.size()));
  }
  arm_timer(Clock::now() + seconds(owner_->limits.write_timeout_sec));
  asio::async_write(socket_, buffers, [self = shared_from_this()](const error_code& ec, std::size_t) {
    self->on_written(ec);
  });
}

void Connection::on_written(const error_code& ec) {
  if (phase_ != Phase::writing) return;
  head_.clear();
  head_.shrink_to_fit();
  response_ = {};
  shared_body_.reset();
  error_code ignored;
  if (ec || !early_) {
    // A client that went away is no error of ours.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    close_now();
    return;
  }
  // The answer went out before the request was read in full.
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  phase_ = Phase::lingering;
  if (!chunk_) chunk_ = std::make_unique<char[]>(READ_CHUNK);
  arm_timer(Clock::now() + seconds(LINGER_SEC));
  linger_more();
}

void Connection::linger_more() {
  socket_.async_read_some(
      asio::buffer(chunk_.get(), READ_CHUNK),
      [self = shared_from_this()](const error_code& ec, std::size_t n) {
        if (self->phase_ != Phase::lingering) return;
        self->lingered_ += n;
        if (ec || self->lingered_ >= LINGER_MAX_BYTES) {
          self->close_now();
          return;
        }
        self->linger_more();
      });
}

void Connection::drain_now() {
  // The pending wait ends at once; its completion (or one already queued with bytes) reads what
  // is left without waiting (drain_arrived).
  if (phase_ != Phase::silent && phase_ != Phase::header && phase_ != Phase::body) return;
  error_code ignored;
  socket_.cancel(ignored);
}

void Connection::drain_arrived() {
  if (phase_ != Phase::silent && phase_ != Phase::header && phase_ != Phase::body) return;
  error_code ec;
  socket_.non_blocking(true, ec);
  if (phase_ == Phase::silent) {
    std::size_t available = socket_.available(ec);
    if (ec || available == 0) {
      close_now();
      return;
    }
    if (!become_active()) return;
  }
  while (true) {
    std::size_t n = socket_.read_some(asio::buffer(chunk_.get(), READ_CHUNK), ec);
    if (ec) break;  // would_block: nothing more is here; or the client has gone
    if (!feed(chunk_.get(), n)) return;
  }
  close_now();  // what has not fully arrived by now is not waited for
}

void Connection::arm_timer(Clock::time_point at) {
  const unsigned generation = ++timer_generation_;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
    self->on_timer(generation, ec);
  });
}

void Connection::on_timer(unsigned generation, const error_code& ec) {
  if (generation != timer_generation_ || ec == asio::error::operation_aborted) return;
  switch (phase_) {
    case Phase::silent:
      close_now();  // an idle connection that never sent anything is closed quietly
      return;
    case Phase::header:
      line_ = "\"-\"";
      answer_early(core::error_response(408, "请求超时"));
      return;
    case Phase::body:
      body_deadline_check();
      return;
    case Phase::writing:
    case Phase::lingering:
      close_now();
      return;
    default:
      return;
  }
}

// The body's deadlines: the longest pause, the longest time, and the lowest average rate after
// the grace period. Past one of them: 408; else the timer is set for the nearest.
void Connection::body_deadline_check() {
  const auto& limits = owner_->limits;
  const auto now = Clock::now();
  const double received = static_cast<double>(charged_);
  Clock::time_point next = std::min(last_byte_ + seconds(limits.body_idle_timeout_sec),
                                    body_started_ + seconds(limits.body_total_timeout_sec));
  if (limits.body_min_rate_bytes_per_sec > 0) {
    const double enough_until = std::max(limits.body_rate_grace_sec, received / limits.body_min_rate_bytes_per_sec);
    next = std::min(next, body_started_ + seconds(enough_until));
  }
  if (now >= next) {
    answer_early(core::error_response(408, "请求超时"));
    return;
  }
  arm_timer(next);
}

void Connection::close_now() {
  std::lock_guard guard(socket_lock_);
  if (phase_ == Phase::closed) return;
  phase_ = Phase::closed;
  ++timer_generation_;
  error_code ignored;
  timer_.cancel();
  parser_.reset();
  chunk_.reset();
  pending_ = {};
  request_ = {};
  response_ = {};
  shared_body_.reset();
  head_ = {};
  // The counts go before the socket does, so that a client who saw the end finds them free.
  release_counts();
  socket_.close(ignored);
}

void Connection::release_body() {
  if (charged_ == 0) return;
  std::lock_guard guard(owner_->lock);
  owner_->body_bytes -= charged_;
  charged_ = 0;
}

void Connection::release_counts() {
  if (released_) return;
  released_ = true;
  std::lock_guard guard(owner_->lock);
  if (refused_) {
    --owner_->refusing;
  } else {
    if (counted_silent_) --owner_->silent;
    if (counted_in_progress_) --owner_->in_progress;
    owner_->body_bytes -= charged_;
    auto it = owner_->per_address.find(peer_);
    if (it != owner_->per_address.end() && --it->second == 0) owner_->per_address.erase(it);
  }
  owner_->live.erase(this);
  owner_->changed.notify_all();
}

// ---- Listener -----------------------------------------------------------------------------

void HttpListener::Impl::make_loops() {
  std::size_t count = limits.io_threads;
  if (count == 0) count = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 1, 4);
#if defined(_WIN32)
  count = 1;  // a socket belongs to one completion port: one loop accepts and serves
#endif
  for (std::size_t i = 0; i < count; ++i) loops.push_back(std::make_unique<Loop>());
}

void HttpListener::Impl::bind_listen(const std::string& host, int port) {
  const std::string service = std::to_string(port);
  error_code ec;
  asio::io_context& io = loops.front()->io;
  tcp::resolver resolver(io);
  auto found = resolver.resolve(host.empty() ? std::string("0.0.0.0") : host, service,
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) {
    throw core::Error(core::ErrorKind::unavailable,
                      "无法监听 " + host + ":" + service + "：" + (ec ? ec.message() : std::string("no address")));
  }
  std::string failure = "no address";
  for (const auto& entry : found) {
    const tcp::endpoint endpoint = entry.endpoint();
    tcp::acceptor candidate(io);
#if defined(_WIN32)
    candidate.open(endpoint.protocol(), ec);
#else
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failure = std::strerror(errno);
      continue;
    }
    candidate.assign(endpoint.protocol(), fd, ec);
#endif
    if (ec) {
      failure = ec.message();
      continue;
    }
    candidate.set_option(asio::socket_base::reuse_address(true), ec);
    candidate.bind(endpoint, ec);
    if (!ec) candidate.listen(1024, ec);
    if (ec) {
      failure = "[Errno " + std::to_string(ec.value()) + "] " + ec.message();
      continue;
    }
    bound_port = candidate.local_endpoint(ec).port();
    candidate.non_blocking(true, ec);
#if !defined(_WIN32)
    // Every further loop accepts through a duplicate of the socket.
    for (std::size_t i = 1; i < loops.size(); ++i) {
      int copy = ::fcntl(candidate.native_handle(), F_DUPFD_CLOEXEC, 0);
      if (copy < 0) {
        loops.resize(i);
        break;
      }
      loops[i]->acceptor.emplace(loops[i]->io);
      loops[i]->acceptor->assign(endpoint.protocol(), copy, ec);
      loops[i]->acceptor->non_blocking(true, ec);
    }
#endif
    loops.front()->acceptor.emplace(std::move(candidate));
    return;
  }
  throw core::Error(core::ErrorKind::unavailable, "无法监听 " + host + ":" + service + "：" + failure);
}

void HttpListener::Impl::start_accepting(Loop& loop) {
  if (!loop.acceptor || !loop.acceptor->is_open()) return;
#if defined(_WIN32)
  // A completion port has no readiness of a listening socket (a wait on it is a zero-byte read,
  // which a listening socket never completes): connections come from an overlapped accept.
  auto socket = std::make_shared<tcp::socket>(loop.io);
  loop.acceptor->async_accept(*socket, [self = shared_from_this(), &loop, socket](const error_code& ec) {
    if (!ec && !self->stopping.load()) {
      // Accepted as stop() began: taken with what it has sent, like those in the queue.
      error_code gone;
      auto remote = socket->remote_endpoint(gone);
      if (!gone) self->start_connection(loop, std::move(*socket), address_text(remote.address()));
    }
    if (ec == asio::error::operation_aborted || self->draining.load()) return;
    self->start_accepting(loop);
  });
#else
  loop.acceptor->async_wait(tcp::acceptor::wait_read, [self = shared_from_this(), &loop](const error_code& ec) {
    if (ec || self->draining.load()) return;
    self->accept_ready(loop);
    self->start_accepting(loop);
  });
#endif
}

// Takes the connections waiting in the listen queue (on the loop's thread).
void HttpListener::Impl::accept_ready(Loop& loop) {
  if (!loop.acceptor || !loop.acceptor->is_open()) return;
  tcp::acceptor& acceptor = *loop.acceptor;
  asio::io_context& io = loop.io;
  for (int taken = 0; taken < 256; ++taken) {
    error_code ec;
    std::string peer;
#if defined(__linux__)
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // EAGAIN: the queue is empty; EMFILE and the like: tried again at the next readiness.
      return;
    }
    tcp::socket socket(io);
    socket.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
#else
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      return;
    }
#if !defined(_WIN32)
    set_cloexec(socket.native_handle());
#endif
#endif
    auto remote = socket.remote_endpoint(ec);
    if (ec) continue;  // already gone
    peer = address_text(remote.address());
    start_connection(loop, std::move(socket), std::move(peer));
  }
}

void HttpListener::Impl::start_connection(Loop& loop, tcp::socket socket, std::string peer) {
  auto connection = std::make_shared<Connection>(shared_from_this(), loop, std::move(socket), peer);
  {
    std::lock_guard guard(lock);
    auto& from_peer = per_address[peer];
    if (silent >= limits.max_waiting_connections || from_peer >= limits.max_connections_per_address ||
        in_progress >= limits.max_connections) {
      if (from_peer == 0) per_address.erase(peer);
      if (refusing >= MAX_REFUSING) {
        connection->forget();
        return;  // closed without an answer
      }
      ++refusing;
      connection->refuse();
    } else {
      ++from_peer;
      ++silent;
    }
    live.emplace(connection.get(), connection);
  }
  connection->start();
}

void HttpListener::Impl::close_everything() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard guard(lock);
    for (auto& [key, weak] : live)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->close_from_outside();
}

void HttpListener::Impl::drain_everything() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard guard(lock);
    for (auto& [key, weak] : live)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->drain_from_outside();
}

void HttpListener::Impl::enqueue(std::shared_ptr<Connection> connection) {
  {
    std::lock_guard guard(pool_lock);
    const std::size_t waiting = queue.size();
    queue.push_back(std::move(connection));
    queued.store(queue.size(), std::memory_order_relaxed);
    if (spinning > waiting) return;  // a thread that has just finished takes it
    if (idle + spinning > waiting) {
      work.notify_one();
      return;
    }
    if (threads >= std::max<std::size_t>(1, limits.max_handler_threads)) return;  // waits its turn
    if (threads >= eager_threads) {
      // Past one thread per core a thread is added only when requests wait: most handlers take
      // microseconds, and a large pool of sleeping threads costs a wake-up per request.
      if (!growth_check_pending) {
        growth_check_pending = true;
        schedule_growth_check();
      }
      return;
    }
    ++threads;
  }
  start_handler_thread();
}

void HttpListener::Impl::start_handler_thread() {
  try {
    std::thread([self = shared_from_this()] { self->handler_thread(); }).detach();
  } catch (const std::system_error&) {
    std::lock_guard guard(pool_lock);
    --threads;  // the request waits for a thread that is already running
  }
}

void HttpListener::Impl::schedule_growth_check() {
  auto timer = std::make_shared<asio::steady_timer>(loops.front()->io, std::chrono::milliseconds(20));
  timer->async_wait([self = shared_from_this(), timer](const error_code& ec) {
    bool start = false;
    {
      std::lock_guard guard(self->pool_lock);
      self->growth_check_pending = false;
      if (ec || self->stopping.load() || self->queue.empty()) return;
      // Requests have waited a whole check without a thread taking them: one thread more, and
      // another look later while they keep waiting.
      if (self->idle + self->spinning == 0 &&
          self->threads < std::max<std::size_t>(1, self->limits.max_handler_threads)) {
        ++self->threads;
        start = true;
      }
      self->growth_check_pending = true;
    }
    if (start) self->start_handler_thread();
    self->schedule_growth_check();
  });
}

void HttpListener::Impl::handler_thread() {
  // A thread that has just finished looks for the next request for a few microseconds before it
  // sleeps: under load the next one is usually there by then, and waking a sleeping thread costs
  // more than the request itself.
  const std::size_t max_spinning = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 1, 4);
  std::unique_lock guard(pool_lock);
  while (true) {
    if (queue.empty() && spinning < max_spinning && !stopping.load()) {
      ++spinning;
      guard.unlock();
      const auto until = Clock::now() + std::chrono::microseconds(50);
      for (unsigned i = 0; queued.load(std::memory_order_relaxed) == 0; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if ((i & 63) == 63 && Clock::now() >= until) break;
      }
      guard.lock();
      --spinning;
    }
    if (queue.empty()) {
      ++idle;
      bool got = work.wait_for(guard, std::chrono::duration<double>(limits.idle_thread_sec),
                               [&] { return !queue.empty() || stopping.load(); });
      --idle;
      if (!got || queue.empty()) break;
    }
    auto next = std::move(queue.front());
    queue.pop_front();
    queued.store(queue.size(), std::memory_order_relaxed);
    guard.unlock();
    if (!stopping.load()) {
      {
        std::lock_guard count(lock);
        ++running_handlers;
      }
      next->run_handler();
      next.reset();
      std::lock_guard count(lock);
      --running_handlers;
      changed.notify_all();
    }
    next.reset();
    guard.lock();
  }
  --threads;
}

HttpListener::HttpListener(const std::string& host, int port, RequestFunction on_request,
                           AccessLogFunction access_log, ServerLimits limits)
    : impl_(std::make_shared<Impl>()) {
  impl_->on_request = std::move(on_request);
  impl_->access_log = std::move(access_log);
  impl_->limits = limits;
  impl_->make_loops();
  impl_->bind_listen(host, port);
}

HttpListener::~HttpListener() {
  shutdown();
  // Requests already being handled may finish (their sockets are closed, so only the handler
  // itself can take time); whatever is left after that finishes on its own.
  {
    std::unique_lock guard(impl_->lock);
    impl_->changed.wait_for(guard, std::chrono::seconds(10), [&] { return impl_->running_handlers == 0; });
  }
  if (!impl_->serving.load()) {
    // Nobody runs the loops any more: let what is queued in them end here, so that the
    // connections they hold let go of the listener.
    for (auto& loop : impl_->loops) {
      loop->io.restart();
      loop->io.poll();
    }
  }
}

int HttpListener::port() const { return impl_->bound_port; }

void HttpListener::set_head_function(HeadFunction on_head) { impl_->on_head = std::move(on_head); }

void HttpListener::set_loop_function(LoopFunction on_loop) { impl_->on_loop = std::move(on_loop); }

void HttpListener::serve_forever() {
  if (impl_->draining.load()) return;
  impl_->serving.store(true);
  for (auto& loop : impl_->loops) {
    Loop* l = loop.get();
    asio::post(l->io, [self = impl_, l] {
      if (!self->draining.load()) self->start_accepting(*l);
    });
  }
  std::vector<std::thread> more;
  for (std::size_t i = 1; i < impl_->loops.size(); ++i) {
    Loop* l = impl_->loops[i].get();
    try {
      more.emplace_back([l] { l->io.run(); });
    } catch (const std::system_error&) {
      // Its connections are served when this thread has run the first loop.
      more.emplace_back();
    }
  }
  impl_->loops.front()->io.run();
  for (std::size_t i = 0; i < more.size(); ++i) {
    if (more[i].joinable()) more[i].join();
    else impl_->loops[i + 1]->io.run();
  }
  impl_->serving.store(false);
}

void HttpListener::shutdown() {
  impl_->draining.store(true);
  if (impl_->stopping.exchange(true)) return;
  for (auto& loop : impl_->loops) {
    Loop* l = loop.get();
    asio::post(l->io, [l] {
      error_code ignored;
      if (l->acceptor) l->acceptor->close(ignored);
    });
  }
  impl_->close_everything();
  {
    std::lock_guard guard(impl_->pool_lock);
    impl_->work.notify_all();
  }
  for (auto& loop : impl_->loops) loop->keep_running.reset();
}

bool HttpListener::stop(double grace_sec) {
  if (impl_->stopping.load()) return false;
  if (!impl_->draining.exchange(true)) {
    // Connections already in the listen queue are taken with what they have sent; then the
    // socket closes and new ones are refused by the system.
    auto left = std::make_shared<std::atomic<std::size_t>>(impl_->loops.size());
    for (auto& loop : impl_->loops) {
      Loop* l = loop.get();
      asio::post(l->io, [self = impl_, l, left] {
        self->accept_ready(*l);
        error_code ignored;
        if (l->acceptor) l->acceptor->close(ignored);
        // The last loop to close its socket asks every connection to finish what has arrived.
        if (left->fetch_sub(1) == 1) self->drain_everything();
      });
    }
  }
  bool finished = false;
  {
    std::unique_lock guard(impl_->lock);
    finished = impl_->changed.wait_for(guard, std::chrono::duration<double>(std::max(0.0, grace_sec)),
                                       [&] { return impl_->live.empty(); });
  }
  shutdown();
  return finished;
}

std::size_t HttpListener::active_connections() const {
  std::lock_guard guard(impl_->lock);
  return impl_->in_progress;
}

std::size_t HttpListener::open_connections() const {
  std::lock_guard guard(impl_->lock);
  return impl_->live.size();
}

std::uint64_t HttpListener::body_bytes_held() const {
  std::lock_guard guard(impl_->lock);
  return impl_->body_bytes;
}

}  // namespace zuno::service
