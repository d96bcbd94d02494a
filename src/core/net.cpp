// The test for requests from the machine itself; the LAN address probe is per system
// (net_posix.cpp, net_windows.cpp).
#include "core/net.hpp"

namespace zuno::core {

bool is_local_client(std::string_view client_ip) {
  if (client_ip == "localhost" || client_ip == "::1" || client_ip == "127.0.0.1") return true;
  if (client_ip.empty()) return false;
  std::string lan = get_lan_ip();
  return !lan.empty() && client_ip == lan;
}

}  // namespace zuno::core
