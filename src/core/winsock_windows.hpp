// Winsock is started once per process before the first socket call. Included only by
// *_windows.cpp files.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

namespace zuno::core {

inline void ensure_winsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace zuno::core
