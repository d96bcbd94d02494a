// Waiting on an atomic flag with the system's address wait.
#include <windows.h>

#include "core/atomic_wait.hpp"

static_assert(sizeof(std::atomic<bool>) == sizeof(bool) && std::atomic<bool>::is_always_lock_free);

namespace zuno::core {

void wait_while_equal(const std::atomic<bool>& flag, bool old) noexcept {
  // WaitOnAddress may return early (its wake-ups are not tied to a value): the loop checks again.
  while (flag.load() == old) {
    bool expected = old;
    ::WaitOnAddress(const_cast<std::atomic<bool>*>(&flag), &expected, sizeof expected, INFINITE);
  }
}

void wake_one_waiter(std::atomic<bool>& flag) noexcept { ::WakeByAddressSingle(&flag); }

}  // namespace zuno::core
