// The machine's LAN address and the test for requests from the machine itself.
#pragma once

#include <string>
#include <string_view>

namespace zuno::core {

// The local address of a UDP socket "connected" to a public address (nothing is sent); "" when
// there is no route.
std::string get_lan_ip();

// "localhost", "::1", "127.0.0.1", or the non-empty LAN address.
bool is_local_client(std::string_view client_ip);

}  // namespace zuno::core
