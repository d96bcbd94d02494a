// The stop signal on POSIX systems: the handler only writes to an eventfd.
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/stop_signal.hpp"

namespace zuno::core {
namespace {

// Turns SIGINT and SIGTERM into a count in an eventfd on which the waiter blocks. Installing must
// come first, since it creates the descriptor. A signal arriving before the wait stays in the
// counter, and one read resets it to zero.
int g_signal_fd = -1;

extern "C" void on_stop_signal(int) {
  std::uint64_t one = 1;
  // write is among the few calls allowed inside a signal handler.
  if (g_signal_fd >= 0) (void)!::write(g_signal_fd, &one, sizeof one);
}

}  // namespace

void install_stop_signal_handler() {
  if (g_signal_fd < 0) g_signal_fd = ::eventfd(0, EFD_CLOEXEC);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void wait_for_stop_signal() {
  std::uint64_t value = 0;
  while (::read(g_signal_fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

void wake_stop_waiter() {
  const std::uint64_t one = 1;
  (void)!::write(g_signal_fd, &one, sizeof one);
}

}  // namespace zuno::core
