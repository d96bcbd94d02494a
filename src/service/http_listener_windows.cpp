// The HTTP/1.0 listener on Winsock, for Windows builds while the portable listener still needs
// POSIX sockets: a listening socket, a bounded number of connection threads, request parsing
// (Boost.Beast) with header, body and time limits, and the writing of plain responses.
#include "core/winsock_windows.hpp"

#include <algorithm>
#include <atomic>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "service/http_server.hpp"
#include "settings/env.hpp"

namespace zuno::service {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Serves HTTP over Winsock, one request per connection, with a detached thread for each admitted
// connection. The constructor binds the socket; serve_forever accepts clients, registers them in
// the shared Impl and starts connection_main, which runs serve_connection, then unregisters and
// closes the socket. serve_connection feeds received bytes to Beast's parser until the request is
// done, calls on_request and writes the answer; refusals go through answer_early. The listener and
// its threads share ownership of Impl, whose lock guards the set of open sockets. shutdown ends
// the accept loop and wakes open connections; the destructor calls it, then waits up to ten
// seconds for them.
constexpr const char* SERVER_TOKEN = "ZedeziZidurAvudez/1.0";

// Deadlines are points on the steady clock, so a change of the system time does not move them.
// Fractions work: 0.5 gives a deadline half a second ahead.
Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Rounds down, so less than one millisecond left counts as expired; callers treat 0 as "time is
// up". The cap of 1 << 30 ms (about 12 days) keeps the value within an int.
int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// The client's address as text for the log and the request; empty for a family other than IPv4 or
// IPv6.
std::string peer_text(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    // On a dual-stack socket an IPv4 client appears as a mapped IPv6 address. Its last four of 16
    // bytes are the IPv4 address, so the client gets the same text as on a plain IPv4 socket.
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
  std::tm tm = core::utc_tm(t);
  char out[64];
  // %a and %b follow the process's C locale; the English names HTTP requires depend on that locale
  // staying at "C".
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
  // Counts the bytes of the body, so callers must send response.body unchanged right after this
  // head.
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

// Writes everything or gives up at the deadline or when the client has gone.
bool write_all(SOCKET fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // send takes its length as an int; pieces of at most 1 MiB keep the cast from overflowing on
    // large bodies.
    const int piece = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
    const int n = ::send(fd, data.data(), piece, 0);
    if (n > 0) {
      // send may take less than it was offered; the rest goes out on the next pass.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
      WSAPOLLFD p{fd, POLLWRNORM, 0};
      int wait = ms_until(deadline);
      if (wait == 0 || ::WSAPoll(&p, 1, wait) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Reads what is left of the request for a moment after an early answer, so that closing does not
// reset the connection before the client has read the answer.
void linger_drain(SOCKET fd) {
  ::shutdown(fd, SD_SEND);
  // Set once for the whole drain, so a client that keeps sending cannot extend it. The loop also
  // ends at about 4 MiB or when the client closes.
  auto deadline = after(0.5);
  char sink[16384];
  std::size_t total = 0;
  while (total < (4u << 20)) {
    WSAPOLLFD p{fd, POLLRDNORM, 0};
    int wait = ms_until(deadline);
    if (wait == 0 || ::WSAPoll(&p, 1, wait) <= 0) break;
    int n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

// Whole mebibytes are shown as MB, anything else as exact bytes: 8388608 gives "8 MB", while 1500
// stays 1500 bytes. The multiplication back detects a remainder lost in the division.
std::string mib_text(std::uint64_t bytes) {
  std::uint64_t mib = bytes / (1024 * 1024);
  if (mib * 1024 * 1024 == bytes) return std::to_string(mib) + " MB";
  return std::to_string(bytes) + " 字节";
}

}  // namespace

std::string status_reason(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  // Beast returns "<unknown-status>" for codes it has no name for; the status line then says
  // "Unknown".
  if (reason.empty() || reason == "<unknown-status>") return "Unknown";
  return std::string(reason);
}

ServerLimits default_server_limits() {
  ServerLimits limits;
  long long mb = settings::env().max_body_mb;
  // Must come before the unsigned cast, where a negative setting would turn into a huge limit. A
  // setting of 0 becomes 1, giving 1048576 bytes.
  if (mb < 1) mb = 1;
  limits.max_body_bytes = static_cast<std::uint64_t>(mb) * 1024 * 1024;
  return limits;
}

// State shared by the accept loop and the connection threads. Each thread holds its own reference,
// so this can outlive the HttpListener when a handler runs longer than the destructor waits.
struct HttpListener::Impl : std::enable_shared_from_this<Impl> {
  SOCKET listen_fd = INVALID_SOCKET;
  int bound_port = 0;
  RequestFunction on_request;
  AccessLogFunction access_log;
  ServerLimits limits;
  // Goes from false to true once, in shutdown; the accept loop and the connection threads poll it.
  std::atomic<bool> stopping{false};
  std::mutex lock;
  std::condition_variable drained;
  // Sockets handed to connection threads, guarded by lock. A socket leaves the set before it is
  // closed, so shutdown does not touch a handle the system has already given to something else.
  std::set<SOCKET> open_fds;
  // Admitted connections still running. It changes under lock together with open_fds, and is
  // atomic so that active_connections can read it without the lock.
  std::atomic<std::size_t> busy{0};

  ~Impl() {
    if (listen_fd != INVALID_SOCKET) ::closesocket(listen_fd);
  }
  void bind_listen(const std::string& host, int port);
  void serve_connection(SOCKET fd, const std::string& peer, Clock::time_point accepted);
  void connection_main(SOCKET fd, std::string peer, Clock::time_point accepted);
};

// Tries the resolved addresses in order and keeps the first that binds and listens, so a host with
// several addresses is served on one of them. Throws core::Error(unavailable) when none works.
void HttpListener::Impl::bind_listen(const std::string& host, int port) {
  // Name lookup and sockets fail until Winsock has been started, so this comes first.
  core::ensure_winsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // A null node together with AI_PASSIVE means the wildcard address, so an empty host listens on
  // all interfaces of the chosen family.
  const char* node = host.empty() ? nullptr : host.c_str();
  int rc = ::getaddrinfo(node, service.c_str(), &hints, &found);
  if (rc != 0 || !found) {
    throw core::Error(core::ErrorKind::unavailable,
                      "无法监听 " + host + ":" + service + "：" + ::gai_strerrorA(rc));
  }
  std::string failure = "no address";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    SOCKET fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd == INVALID_SOCKET) continue;
    // Windows lets a second listener take a port with SO_REUSEADDR; exclusive use instead.
    BOOL one = TRUE;
    ::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (::bind(fd, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      // The error code is read before closesocket, which could overwrite it. After several
      // failures the message carries the last one.
      failure = "[WinError " + std::to_string(::WSAGetLastError()) + "] address in use or unavailable";
      ::closesocket(fd);
      continue;
    }
    listen_fd = fd;
    break;
  }
  ::freeaddrinfo(found);
  if (listen_fd == INVALID_SOCKET)
    throw core::Error(core::ErrorKind::unavailable, "无法监听 " + host + ":" + service + "：" + failure);
  // Reads the port back from the socket: for port 0 the system picks a free one, and port() has to
  // report that one.
  sockaddr_storage local{};
  int len = sizeof local;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&local), &len);
  bound_port = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

void HttpListener::Impl::connection_main(SOCKET fd, std::string peer, Clock::time_point accepted) {
  serve_connection(fd, peer, accepted);
  // Removing, closing and counting down happen under one lock, so shutdown sees the socket either
  // open and listed or gone. Notifying under the lock also means the destructor's wait cannot miss
  // the last connection.
  std::lock_guard guard(lock);
  open_fds.erase(fd);
  ::closesocket(fd);
  --busy;
  drained.notify_all();
}

void HttpListener::Impl::serve_connection(SOCKET fd, const std::string& peer,
                                          Clock::time_point accepted) {
  http::request_parser<http::string_body> parser;
  // The limit is clamped before it is narrowed to 32 bits; without that, 4294967296 would become
  // 0.
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(limits.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(limits.max_body_bytes);
  parser.eager(true);

  std::string buffer;
  char chunk[16384];
  // Counted from the accept and not renewed by arriving bytes, so a header sent one byte at a time
  // still has to be complete by then.
  const auto header_deadline =
      accepted + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(limits.header_timeout_sec));
  Clock::time_point body_deadline{};
  bool header_checked = false;
  // Answers before the request has been read in full: logs, writes the response, then drains
  // input. Callers return right after it, and connection_main closes the socket.
  const auto answer_early = [&](const core::HttpResponse& response, const std::string& line) {
    if (access_log) access_log(peer, line + " " + std::to_string(response.status) + " -");
    std::string data = response_head(response) + response.body;
    write_all(fd, data, after(limits.write_timeout_sec));
    linger_drain(fd);
  };
  // Valid once the header is done; before that, callers log "-" instead. Beast stores the version
  // as major * 10 + minor, so 11 prints as HTTP/1.1.
  const auto request_line = [&]() -> std::string {
    const auto& msg = parser.get();
    return "\"" + std::string(msg.method_string()) + " " + std::string(msg.target()) + " HTTP/" +
           std::to_string(msg.version() / 10) + "." + std::to_string(msg.version() % 10) + "\"";
  };

  while (true) {
    if (!buffer.empty()) {
      boost::beast::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
      // put may consume part of the buffer. What it leaves must be kept and offered again in front
      // of the next bytes.
      buffer.erase(0, used);
      if (ec == http::error::need_more) {
        // need_more means the bytes so far are fine but incomplete, so it is not a failure.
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
        // These checks run once per request. Repeating them for later chunks would also push
        // body_deadline forward each time.
        header_checked = true;
        const auto& msg = parser.get();
        if (msg.method() != http::verb::get && msg.method() != http::verb::post) {
          answer_early(core::error_response(501, "Unsupported method (" +
                                                     std::string(msg.method_string()) + ")"),
                       request_line());
          return;
        }
        // Refuses by the declared length, without waiting for a body that would be turned away
        // anyway.
        if (auto length = parser.content_length(); length && *length > limits.max_body_bytes) {
          answer_early(core::error_response(413, "请求内容过大（上限 " +
                                                     mib_text(limits.max_body_bytes) + "）"),
                       request_line());
          return;
        }
        body_deadline = after(limits.body_total_timeout_sec);
      }
      // Bytes after the complete request stay in the buffer and are dropped, since the connection
      // closes after one answer.
      if (parser.is_done()) break;
      // The parser made progress and bytes remain, so they are parsed before waiting on the
      // socket, which may have nothing more to deliver.
      if (used > 0 && !buffer.empty()) continue;
    }
    // Wait for more bytes, within the phase's limit.
    Clock::time_point deadline;
    if (!parser.is_header_done()) {
      deadline = header_deadline;
    } else {
      deadline = std::min(after(limits.body_idle_timeout_sec), body_deadline);
    }
    WSAPOLLFD p{fd, POLLRDNORM, 0};
    int wait = ms_until(deadline);
    // Waits in slices of at most 200 ms so that a stop is noticed soon. With 1000 ms left, an
    // empty slice loops again; with 150 ms left, the slice covers the rest and r == 0 means the
    // deadline has passed.
    int r = wait == 0 ? 0 : ::WSAPoll(&p, 1, std::min(wait, 200));
    if (r == 0 && wait > 200 && !stopping.load()) continue;
    if (r <= 0 || stopping.load()) {
      if (r == 0 && !stopping.load() && (parser.is_header_done() || !buffer.empty())) {
        // A request that began but did not arrive in time.
        answer_early(core::error_response(408, "请求超时"),
                     parser.is_header_done() ? request_line() : "\"-\"");
      }
      return;  // an idle connection that never sent anything is closed quietly
    }
    int n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (n <= 0) return;  // the client went away before its request was complete
    buffer.append(chunk, static_cast<std::size_t>(n));
    // One chunk of slack allows for body bytes that arrived in the same read as the end of the
    // header.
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
  core::HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  // Without a "?" q is npos, so path takes the whole target and query stays empty. "/a?b=1?c"
  // gives path "/a" and query "b=1?c".
  auto q = request.target.find('?');
  request.path = request.target.substr(0, q);
  request.query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
  for (const auto& field : message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  for (const auto& [name, value] : request.headers) {
    // A Cookie header without the session cookie does not end the search; the first one that has
    // it wins. to_http_request in http_parse.cpp maps messages the same way, so keep the two in
    // step.
    if (core::ascii_lower(name) != "cookie") continue;
    if (auto token = core::cookie_value(value, "zuno_session")) {
      request.session_token = *token;
      break;
    }
  }
  request.client_ip = peer;
  request.server_port = bound_port;
  request.body = std::move(message.body());
  const std::string line = "\"" + request.method + " " + request.target + " HTTP/" +
                           std::to_string(message.version() / 10) + "." +
                           std::to_string(message.version() % 10) + "\"";

  core::HttpResponse response;
  // An exception that escaped a detached thread would end the whole process; here it becomes a 500
  // for this client.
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
  // One deadline covers head and body together, so splitting a large answer does not double the
  // time allowed.
  const auto deadline = after(limits.write_timeout_sec);
  if (response.body.size() <= 64 * 1024) {
    data += response.body;
    sent = write_all(fd, data, deadline);
  } else {
    sent = write_all(fd, data, deadline) && write_all(fd, response.body, deadline);
  }
  (void)sent;
  ::shutdown(fd, SD_SEND);
}

HttpListener::HttpListener(const std::string& host, int port, RequestFunction on_request,
                           AccessLogFunction access_log, ServerLimits limits)
    : impl_(std::make_shared<Impl>()) {
  impl_->on_request = std::move(on_request);
  impl_->access_log = std::move(access_log);
  impl_->limits = limits;
  // Comes last because it can throw. Clients may queue from here on, but none is served until
  // serve_forever runs.
  impl_->bind_listen(host, port);
}

HttpListener::~HttpListener() {
  shutdown();
  // Connection threads need this lock to finish, and wait_for releases it while waiting. The
  // accept loop is not waited for: serve_forever uses this object and must have returned before it
  // is destroyed.
  std::unique_lock guard(impl_->lock);
  impl_->drained.wait_for(guard, std::chrono::seconds(10), [&] { return impl_->busy.load() == 0; });
}

int HttpListener::port() const { return impl_->bound_port; }

void HttpListener::serve_forever() {
  while (!impl_->stopping.load()) {
    // The short timeout lets the loop see stopping even when no client connects.
    WSAPOLLFD p{impl_->listen_fd, POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, 200) <= 0) continue;
    sockaddr_storage peer{};
    int len = sizeof peer;
    SOCKET fd = ::accept(impl_->listen_fd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd == INVALID_SOCKET) continue;
    const auto accepted = Clock::now();
    BOOL one = TRUE;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    std::unique_lock guard(impl_->lock);
    // stopping is checked again under the lock: a socket is either listed before shutdown walks
    // open_fds, or refused here. With max_connections at 2, a third client gets the 503.
    if (impl_->stopping.load() || impl_->busy.load() >= impl_->limits.max_connections) {
      guard.unlock();
      core::HttpResponse busy_answer = core::error_response(503, "服务器繁忙，请稍后再试");
      // Runs on the accept thread, hence the short deadline: other clients wait meanwhile.
      write_all(fd, response_head(busy_answer) + busy_answer.body, after(1.0));
      linger_drain(fd);
      ::closesocket(fd);
      continue;
    }
    impl_->open_fds.insert(fd);
    ++impl_->busy;
    guard.unlock();
    try {
      // Captures impl_ by value, not this, so the thread stays valid after the listener is gone.
      std::thread([self = impl_, fd, peer_ip = peer_text(peer), accepted] {
        self->connection_main(fd, peer_ip, accepted);
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard again(impl_->lock);
      // No thread will run connection_main for this socket, so its registration is undone here;
      // otherwise the slot would stay taken for good.
      impl_->open_fds.erase(fd);
      ::closesocket(fd);
      --impl_->busy;
    }
  }
}

void HttpListener::shutdown() {
  // Only the first call does the work; the destructor calls this again after an explicit shutdown.
  if (impl_->stopping.exchange(true)) return;
  std::lock_guard guard(impl_->lock);
  // Wakes threads blocked on these sockets without closing them; each thread still closes its own.
  for (SOCKET fd : impl_->open_fds) ::shutdown(fd, SD_BOTH);
}

std::size_t HttpListener::active_connections() const { return impl_->busy.load(); }

}  // namespace zuno::service
