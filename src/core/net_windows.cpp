// LAN address probe with Winsock.
#include "core/winsock_windows.hpp"

#include "core/net.hpp"

namespace zuno::core {

std::string get_lan_ip() {
  // Winsock calls fail until the library has been started in the process, so this has to come
  // before socket().
  ensure_winsock();
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
  // SOCKET is an unsigned type, so failure is tested against INVALID_SOCKET; a "< 0" test would
  // never be true.
  if (s == INVALID_SOCKET) return {};
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  std::string out;
  if (::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    sockaddr_in local{};
    int len = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) && local.sin_addr.s_addr != 0)
        out = text;
    }
  }
  ::closesocket(s);
  return out;
}

}  // namespace zuno::core
