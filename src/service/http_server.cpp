// The listener: accept loop, the pool of connection threads, parsing with limits and time-outs,
// and writing answers. Sockets are non-blocking and every wait is a poll with a deadline, so no
// client can hold a thread longer than the limits allow.
#include "service/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "service/http_parse.hpp"
#include "settings/env.hpp"

namespace zuno::service {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* SERVER_TOKEN = "ZedeziZidurAvudez/1.0";
constexpr int FIRST_BYTES_WAIT_MS = 100;

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::string peer_text(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, a->sin6_addr.s6_addr + 12, 4);
      inet_ntop(AF_INET, &v4, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    }
  }
  return text;
}

std::string http_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[64];
  std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return out;
}

// The status line and headers of an answer; the connection closes after it.
std::string response_head(const core::HttpResponse& response) {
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
  head += std::to_string(response.body.size());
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

// Writes everything or gives up at the deadline or when the client has gone (errors ignored:
// a client that went away is no error of ours).
bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int wait = ms_until(deadline);
      if (wait == 0) return false;
      int r = ::poll(&p, 1, wait);
      if (r <= 0 && !(r < 0 && errno == EINTR)) return false;
      continue;
    }
    return false;  // EPIPE, ECONNRESET, ...
  }
  return true;
}

// Reads what is left of the request for a moment after an early answer, so that closing does not
// reset the connection before the client has read the answer.
void linger_drain(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = after(0.5);
  char sink[16384];
  std::size_t total = 0;
  while (total < (4u << 20)) {
    pollfd p{fd, POLLIN, 0};
    int wait = ms_until(deadline);
    if (wait == 0) break;
    int r = ::poll(&p, 1, wait);
    if (r <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

std::string mib_text(std::uint64_t bytes) {
  std::uint64_t mib = bytes / (1024 * 1024);
  if (mib * 1024 * 1024 == bytes) return std::to_string(mib) + " MB";
  return std::to_string(bytes) + " 字节";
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

struct HttpListener::Impl : std::enable_shared_from_this<Impl> {
  int listen_fd = -1;
  int wake_fd = -1;
  int bound_port = 0;
  RequestFunction on_request;
  AccessLogFunction access_log;
  ServerLimits limits;

  std::atomic<bool> stopping{false};

  // The pool: accepted sockets wait in `queue` for an idle connection thread.
  std::mutex lock;
  std::condition_variable work;
  struct Queued {
    int fd;
    std::string peer;
    Clock::time_point accepted;
  };
  std::deque<Queued> queue;
  std::size_t threads = 0;  // connection threads alive
  std::size_t idle = 0;     // of which waiting for work
  std::size_t connections = 0;  // accepted and not yet closed (waiting, queued or being served)
  std::size_t acceptors = 0;       // accepting threads alive
  std::size_t idle_acceptors = 0;  // of which blocked in accept
  std::size_t min_acceptors = 4;
  struct Incoming {
    int fd;
    std::string peer;
    Clock::time_point accepted;
  };
  std::vector<Incoming> incoming;  // silent connections on their way to the waiting room
  std::set<int> open_fds;   // sockets being served (shut down at shutdown())
  std::atomic<std::size_t> busy{0};
  std::condition_variable drained;  // a connection finished

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void bind_listen(const std::string& host, int port);
  void accept_loop();
  void hand_over(int fd, std::string peer, Clock::time_point accepted);
  void release_connection();
  void start_acceptor();
  void acceptor_main();
  void reject_busy(int fd);
  void thread_main();
  void serve_connection(int fd, const std::string& peer, Clock::time_point accepted);
};

void HttpListener::Impl::bind_listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const char* node = host.empty() ? nullptr : host.c_str();
  int rc = ::getaddrinfo(node, service.c_str(), &hints, &found);
  if (rc != 0 || !found) {
    throw core::Error(core::ErrorKind::unavailable,
                      "无法监听 " + host + ":" + service + "：" + ::gai_strerror(rc));
  }
  std::string failure = "no address";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      failure = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
      failure = "[Errno " + std::to_string(errno) + "] " + std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    bound_port = local.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    listen_fd = fd;
    break;
  }
  ::freeaddrinfo(found);
  if (listen_fd < 0)
    throw core::Error(core::ErrorKind::unavailable, "无法监听 " + host + ":" + service + "：" + failure);
  // Acceptors block in accept(); the time-out lets an idle one notice that it may end.
  timeval tick{1, 0};
  ::setsockopt(listen_fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void HttpListener::Impl::accept_loop() {
  // Connections that have sent nothing yet wait here, in one epoll set, without a thread; the
  // first bytes move them to a connection thread. All share one time limit, so the oldest is
  // always at the front.
  struct Waiting {
    int fd;
    std::string peer;
    Clock::time_point accepted;
  };
  std::deque<Waiting> waiting;
  std::set<int> waiting_fds;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, wake_fd, &ev);
  const auto header_limit = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(limits.header_timeout_sec));
  std::vector<epoll_event> events(256);

  while (!stopping.load()) {
    // Close the connections that stayed silent for the whole header time.
    const auto now = Clock::now();
    while (!waiting.empty() &&
           (waiting_fds.count(waiting.front().fd) == 0 || waiting.front().accepted + header_limit <= now)) {
      if (waiting_fds.erase(waiting.front().fd)) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, waiting.front().fd, nullptr);
        ::close(waiting.front().fd);
        release_connection();
      }
      waiting.pop_front();
    }
    int timeout = waiting.empty() ? -1 : std::max(1, ms_until(waiting.front().accepted + header_limit));
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stopping.load()) break;
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == wake_fd) {
        std::uint64_t drained_count = 0;
        (void)!::read(wake_fd, &drained_count, sizeof drained_count);
        std::vector<Incoming> arrived;
        {
          std::lock_guard guard(lock);
          arrived.swap(incoming);
        }
        for (auto& in : arrived) {
          if (waiting_fds.size() >= limits.max_waiting_connections) {
            reject_busy(in.fd);
            release_connection();
            continue;
          }
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLRDHUP;
          cev.data.fd = in.fd;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, in.fd, &cev);
          waiting_fds.insert(in.fd);
          waiting.push_back(Waiting{in.fd, std::move(in.peer), in.accepted});
        }
        continue;
      }
      // First bytes (or a hang-up): a connection thread takes it from here.
      if (!waiting_fds.erase(fd)) continue;
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      auto it = std::find_if(waiting.begin(), waiting.end(), [fd](const Waiting& w) { return w.fd == fd; });
      if (it != waiting.end()) {
        hand_over(fd, std::move(it->peer), it->accepted);
        it->fd = -1;
      }
    }
    // Entries handed over are dropped from the front lazily; keep the queue from growing when the
    // front stays silent while later ones are handed over.
    if (waiting.size() > 2 * waiting_fds.size() + 64)
      std::erase_if(waiting, [&](const Waiting& w) { return waiting_fds.count(w.fd) == 0; });
  }
  for (int fd : waiting_fds) {
    ::close(fd);
    release_connection();
  }
  ::close(ep);
}

void HttpListener::Impl::release_connection() {
  std::lock_guard guard(lock);
  --connections;
  drained.notify_all();
}

void HttpListener::Impl::start_acceptor() {
  // Caller holds `lock` and has counted the thread in `acceptors`.
  try {
    std::thread([self = shared_from_this()] { self->acceptor_main(); }).detach();
  } catch (const std::system_error&) {
    --acceptors;
  }
}

void HttpListener::Impl::acceptor_main() {
  // Accepts on the shared socket (the kernel wakes one waiting acceptor per connection) and
  // serves the connection on this thread when its request is already here; a silent one goes
  // to the waiting room. One more acceptor starts whenever none is left waiting.
  auto idle_since = Clock::now();
  std::unique_lock guard(lock);
  while (!stopping.load()) {
    ++idle_acceptors;
    guard.unlock();
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    const int err = errno;
    guard.lock();
    --idle_acceptors;
    if (fd < 0) {
      if (stopping.load()) break;
      if (err == EMFILE || err == ENFILE) {  // out of descriptors: breathe, then go on
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        guard.lock();
      } else if ((err == EAGAIN || err == EWOULDBLOCK) && acceptors > min_acceptors &&
                 Clock::now() - idle_since > std::chrono::duration<double>(limits.idle_thread_sec)) {
        break;
      }
      continue;
    }
    if (stopping.load()) {
      ::close(fd);
      break;
    }
    if (connections >= limits.max_connections + limits.max_waiting_connections ||
        busy.load() >= limits.max_connections) {
      guard.unlock();
      reject_busy(fd);
      guard.lock();
      continue;
    }
    ++connections;
    // One acceptor more than the cap, so that a connection over it is refused at once.
    if (idle_acceptors == 0 && acceptors <= limits.max_connections) {
      ++acceptors;
      start_acceptor();
    }
    guard.unlock();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string peer_ip = peer_text(peer);
    const auto accepted = Clock::now();
    // The request usually follows the handshake within microseconds: wait a moment for it on
    // this thread before parking the connection in the waiting room.
    pollfd first{fd, POLLIN, 0};
    if (::poll(&first, 1, FIRST_BYTES_WAIT_MS) <= 0) {
      guard.lock();
      incoming.push_back(Incoming{fd, std::move(peer_ip), accepted});
      guard.unlock();
      std::uint64_t one_event = 1;
      (void)!::write(wake_fd, &one_event, sizeof one_event);
      guard.lock();
      continue;
    }
    guard.lock();
    open_fds.insert(fd);
    ++busy;
    guard.unlock();
    serve_connection(fd, peer_ip, accepted);
    guard.lock();
    --busy;
    open_fds.erase(fd);
    ::close(fd);
    --connections;
    drained.notify_all();
    idle_since = Clock::now();
  }
  --acceptors;
}

void HttpListener::Impl::hand_over(int fd, std::string peer, Clock::time_point accepted) {
  {
    std::unique_lock guard(lock);
    if (stopping.load()) {
      ::close(fd);
      --connections;
      return;
    }
    const std::size_t waiting = queue.size();
    if (busy.load() + queue.size() >= limits.max_connections) {
      --connections;
      guard.unlock();
      reject_busy(fd);
      return;
    }
    queue.push_back(Queued{fd, std::move(peer), accepted});
    if (idle > waiting) {
      work.notify_one();
      return;
    }
    ++threads;
  }
  try {
    std::thread([self = shared_from_this()] { self->thread_main(); }).detach();
  } catch (const std::system_error&) {
    std::lock_guard guard(lock);
    --threads;  // the queued socket waits for a thread that is already running
  }
}

void HttpListener::Impl::reject_busy(int fd) {
  core::HttpResponse busy_answer = core::error_response(503, "服务器繁忙，请稍后再试");
  std::string data = response_head(busy_answer) + busy_answer.body;
  // Never wait here: this is the accept thread.
  ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

void HttpListener::Impl::thread_main() {
  std::unique_lock guard(lock);
  while (true) {
    if (queue.empty()) {
      ++idle;
      bool got = work.wait_for(guard, std::chrono::duration<double>(limits.idle_thread_sec),
                               [&] { return !queue.empty() || stopping.load(); });
      --idle;
      if (!got || (queue.empty() && stopping.load())) break;
      if (queue.empty()) continue;
    }
    Queued next = std::move(queue.front());
    queue.pop_front();
    const int fd = next.fd;
    open_fds.insert(fd);
    ++busy;
    guard.unlock();
    serve_connection(fd, next.peer, next.accepted);
    guard.lock();
    --busy;
    open_fds.erase(fd);
    ::close(fd);
    --connections;
    drained.notify_all();
  }
  --threads;
}

void HttpListener::Impl::serve_connection(int fd, const std::string& peer,
                                          Clock::time_point accepted) {
  RequestParser parser;
  configure_request_parser(parser, limits.max_header_bytes, limits.max_body_bytes);

  std::string buffer;
  char chunk[16384];
  const auto header_deadline =
      accepted + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(limits.header_timeout_sec));
  Clock::time_point body_deadline{};
  bool header_checked = false;
  const auto answer_early = [&](const core::HttpResponse& response, const std::string& line) {
    if (access_log) access_log(peer, line + " " + std::to_string(response.status) + " -");
    std::string data = response_head(response) + response.body;
    write_all(fd, data, after(limits.write_timeout_sec));
    linger_drain(fd);
  };
  const auto request_line = [&]() -> std::string {
    const auto& msg = parser.get();
    return "\"" + std::string(msg.method_string()) + " " + std::string(msg.target()) + " HTTP/" +
           std::to_string(msg.version() / 10) + "." + std::to_string(msg.version() % 10) + "\"";
  };

  while (true) {
    if (!buffer.empty()) {
      boost::beast::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
      buffer.erase(0, used);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        std::string line = parser.is_header_done() ? request_line() : "\"-\"";
        if (ec == http::error::header_limit) {
          answer_early(core::error_response(431, "请求头过大（上限 " +
                                                     std::to_string(limits.max_header_bytes / 1024) +
                                                     " KB）"),
                       line);
        } else if (ec == http::error::body_limit) {
          answer_early(core::error_response(413, "请求内容过大（上限 " +
                                                     mib_text(limits.max_body_bytes) + "）"),
                       line);
        } else if (ec == http::error::bad_content_length) {
          answer_early(core::error_response(400, "Content-Length 无效"), line);
        } else {
          answer_early(core::error_response(400, "请求格式错误"), line);
        }
        return;
      }
      if (parser.is_header_done() && !header_checked) {
        header_checked = true;
        const auto& msg = parser.get();
        if (msg.method() != http::verb::get && msg.method() != http::verb::post) {
          answer_early(core::error_response(501, "Unsupported method (" +
                                                     std::string(msg.method_string()) + ")"),
                       request_line());
          return;
        }
        if (auto length = parser.content_length(); length && *length > limits.max_body_bytes) {
          answer_early(core::error_response(413, "请求内容过大（上限 " +
                                                     mib_text(limits.max_body_bytes) + "）"),
                       request_line());
          return;
        }
        body_deadline = after(limits.body_total_timeout_sec);
      }
      if (parser.is_done()) break;
      if (used > 0 && !buffer.empty()) continue;
    }
    // Wait for more bytes, within the phase's limit.
    Clock::time_point deadline;
    if (!parser.is_header_done()) {
      deadline = header_deadline;
    } else {
      deadline = std::min(after(limits.body_idle_timeout_sec), body_deadline);
    }
    pollfd p{fd, POLLIN, 0};
    int wait = ms_until(deadline);
    int r = wait == 0 ? 0 : ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || stopping.load()) {
      if (r == 0 && !stopping.load() && (parser.is_header_done() || !buffer.empty())) {
        // A request that began but did not arrive in time.
        answer_early(core::error_response(408, "请求超时"),
                     parser.is_header_done() ? request_line() : "\"-\"");
      }
      return;  // an idle connection that never sent anything is closed quietly
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;  // the client went away before its request was complete
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (!parser.is_header_done() && buffer.size() > limits.max_header_bytes + sizeof chunk) {
      // Beast stops at the limit too; this only bounds the buffer while it has not seen it.
      answer_early(core::error_response(431, "请求头过大（上限 " +
                                                 std::to_string(limits.max_header_bytes / 1024) +
                                                 " KB）"),
                   "\"-\"");
      return;
    }
  }

  auto message = parser.release();
  const unsigned version = message.version();
  core::HttpRequest request = to_http_request(std::move(message), peer, bound_port);
  const std::string line = "\"" + request.method + " " + request.target + " HTTP/" +
                           std::to_string(version / 10) + "." + std::to_string(version % 10) + "\"";

  core::HttpResponse response;
  try {
    response = on_request(request);
  } catch (const std::exception& e) {
    response = core::error_response(500, e.what());
  }
  // Logged when the answer starts, as the status line goes out.
  if (access_log) access_log(peer, line + " " + std::to_string(response.status) + " -");
  std::string data = response_head(response);
  // Small answers go out in one write; large bodies are not copied again.
  bool sent;
  const auto deadline = after(limits.write_timeout_sec);
  if (response.body.size() <= 64 * 1024) {
    data += response.body;
    sent = write_all(fd, data, deadline);
  } else {
    sent = write_all(fd, data, deadline) && write_all(fd, response.body, deadline);
  }
  (void)sent;
  ::shutdown(fd, SHUT_WR);
}

HttpListener::HttpListener(const std::string& host, int port, RequestFunction on_request,
                           AccessLogFunction access_log, ServerLimits limits)
    : impl_(std::make_shared<Impl>()) {
  impl_->on_request = std::move(on_request);
  impl_->access_log = std::move(access_log);
  impl_->limits = limits;
  impl_->bind_listen(host, port);
}

HttpListener::~HttpListener() {
  shutdown();
  // Requests already being handled may finish (their sockets are shut down, so only the handler
  // itself can take time); whatever is left after that finishes on its own.
  std::unique_lock guard(impl_->lock);
  impl_->drained.wait_for(guard, std::chrono::seconds(10), [&] { return impl_->busy.load() == 0; });
}

int HttpListener::port() const { return impl_->bound_port; }

void HttpListener::serve_forever() {
  {
    std::lock_guard guard(impl_->lock);
    if (impl_->stopping.load()) return;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    impl_->min_acceptors = std::min(std::clamp<std::size_t>(cores, 4, 16), impl_->limits.max_connections);
    while (impl_->acceptors < impl_->min_acceptors) {
      ++impl_->acceptors;
      impl_->start_acceptor();
    }
  }
  impl_->accept_loop();
}

void HttpListener::shutdown() {
  if (impl_->stopping.exchange(true)) return;
  std::uint64_t one = 1;
  if (impl_->wake_fd >= 0) (void)!::write(impl_->wake_fd, &one, sizeof one);
  // Wakes the acceptors blocked in accept().
  if (impl_->listen_fd >= 0) ::shutdown(impl_->listen_fd, SHUT_RD);
  std::lock_guard guard(impl_->lock);
  for (auto& in : impl_->incoming) {
    ::close(in.fd);
    --impl_->connections;
  }
  impl_->incoming.clear();
  for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& queued : impl_->queue) ::close(queued.fd);
  impl_->connections -= impl_->queue.size();
  impl_->queue.clear();
  impl_->work.notify_all();
}

std::size_t HttpListener::active_connections() const { return impl_->busy.load(); }

}  // namespace zuno::service
