// The few BSD socket calls the test helpers use, spelled for POSIX and for Winsock.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace zuno::testing {

#ifdef _WIN32
using socklen_t = int;
using ssize_t = long long;
inline constexpr int MSG_NOSIGNAL = 0;
inline constexpr int SHUT_WR = SD_SEND;
inline constexpr int SHUT_RDWR = SD_BOTH;
// Winsock is started once, before the first socket.
inline int open_socket(int family, int type, int protocol) {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  return static_cast<int>(::socket(family, type, protocol));
}
inline int close_socket(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }
inline int poll_sockets(WSAPOLLFD* fds, unsigned long count, int timeout_ms) {
  return ::WSAPoll(fds, count, timeout_ms);
}
using pollfd = WSAPOLLFD;
#else
inline int open_socket(int family, int type, int protocol) { return ::socket(family, type, protocol); }
inline int close_socket(int fd) { return ::close(fd); }
inline int poll_sockets(::pollfd* fds, nfds_t count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }
#endif

}  // namespace zuno::testing
