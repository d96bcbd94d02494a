// Loopback HTTP/1.0 test server on plain sockets.
#include "support/loopback_server.hpp"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/sockets.hpp"

namespace zuno::testing {
namespace {

// Each server runs one accepting thread plus one thread per connection, which reads a single
// request, records it, asks the handler and sends an HTTP/1.0 answer before closing. The
// constructor binds and listens before it starts the accepting thread, so clients can connect as
// soon as it returns. lock_ guards the handler, the recorded requests and the worker list, which
// the test and the server's threads share. The destructor ends the accepting thread first and then
// waits for the workers.
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// send() may take only part of the data, so the sent prefix is dropped and the rest tried again:
// 10 bytes with 4 taken leaves 6. MSG_NOSIGNAL turns a client that has gone into a failed call
// instead of a SIGPIPE that would end the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), static_cast<int>(data.size()), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler, int port) : handler_(std::move(handler)) {
  listen_fd_ = open_socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    // A constructor that throws gets no destructor call, so the socket has to be closed here.
    close_socket(listen_fd_);
    throw std::runtime_error("loopback server: cannot listen");
  }
  // With port 0 the system chooses the port during bind, so the real number is read back for
  // port() and url().
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the accepting thread is joined, nothing adds to workers_ or polls listen_fd_, so the
  // socket can be closed and the list taken.
  acceptor_.join();
  close_socket(listen_fd_);
  std::vector<std::thread> workers;
  {
    // The threads are joined outside the lock because answer() takes it too; joining while holding
    // it would deadlock.
    std::lock_guard guard(lock_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<core::HttpRequest> LoopbackServer::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

std::size_t LoopbackServer::request_count() const {
  std::lock_guard guard(lock_);
  return requests_.size();
}

void LoopbackServer::set_handler(Handler handler) {
  std::lock_guard guard(lock_);
  handler_ = std::move(handler);
}

void LoopbackServer::serve() {
  while (!stopping_) {
    pollfd p{};
    p.fd = listen_fd_;
    p.events = POLLIN;
    // A timeout leads back to the loop test, so stopping_ is noticed within about 100 ms even when
    // no client connects.
    if (poll_sockets(&p, 1, 100) <= 0) continue;
    int fd = static_cast<int>(::accept(listen_fd_, nullptr, nullptr));
    if (fd < 0) continue;
    std::lock_guard guard(lock_);
    workers_.emplace_back([this, fd] { answer(fd); });
  }
}

void LoopbackServer::answer(int fd) {
  std::string data;
  char buf[8192];
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      close_socket(fd);
      return;
    }
    data.append(buf, static_cast<std::size_t>(n));
    // The whole buffer is searched again, so a blank line split across two reads is still found.
    header_end = data.find("\r\n\r\n");
  }
  core::HttpRequest req;
  std::string head = data.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  std::size_t sp1 = request_line.find(' ');
  // "GET /a?b=1 HTTP/1.0" has its spaces at 3 and 10, which gives the 6-character target "/a?b=1",
  // then path "/a" and query "b=1".
  std::size_t sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // head stops before the blank line, so the last header has no line break of its own.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      req.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    pos = end + 2;
  }
  std::size_t length = 0;
  if (auto cl = req.header("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
  std::string body = data.substr(header_end + 4);
  while (body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  req.body = body.substr(0, length);
  req.client_ip = "127.0.0.1";
  req.server_port = port_;
  if (auto cookie = req.header("Cookie"))
    req.session_token = core::cookie_value(*cookie, "zuno_session").value_or("");

  Handler handler;
  {
    std::lock_guard guard(lock_);
    requests_.push_back(req);
    // The handler is copied and then called without the lock, so it may itself call requests() or
    // set_handler().
    handler = handler_;
  }
  core::HttpResponse res = handler ? handler(req) : core::error_response(404, "Not found");
  std::string out = "HTTP/1.0 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  out += "Content-Type: " + res.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  out += "Cache-Control: " + res.effective_cache_control() + "\r\n";
  for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += res.body;
  send_all(fd, out);
  ::shutdown(fd, SHUT_WR);
  close_socket(fd);
}

}  // namespace zuno::testing
