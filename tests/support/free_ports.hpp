// Loopback ports for tests: a run of free ones, and holding ports the way another program would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace zuno::testing {

// A socket listening on 127.0.0.1:port that never accepts (a program that holds the port);
// fd -1 when the port could not be had.
class HeldPort {
 public:
  explicit HeldPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline bool loopback_port_free(int port) { return HeldPort(port).held(); }

// The first of `count` consecutive free loopback ports, below the usual ephemeral range so that
// outgoing connections do not take them meanwhile.
inline int free_port_block(int count) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> base(20000, 30000 - count);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int first = base(rng);
    bool all = true;
    for (int p = first; p < first + count && all; ++p) all = loopback_port_free(p);
    if (all) return first;
  }
  throw std::runtime_error("no run of free loopback ports");
}

}  // namespace zuno::testing
