// Waiting for an atomic flag to change, and waking its waiter.
//
// std::atomic<T>::wait is a futex on Linux. Where the C++ library has no native wait (MinGW's),
// it falls back to a condition variable that can miss a wake-up that comes between its check of
// the value and its wait, and then sleeps for ever: there the system's own address wait is used.
#pragma once

#include <atomic>

namespace zuno::core {

#if defined(_WIN32)
// WaitOnAddress / WakeByAddress (atomic_wait_windows.cpp).
void wait_while_equal(const std::atomic<bool>& flag, bool old) noexcept;
void wake_one_waiter(std::atomic<bool>& flag) noexcept;
#else
inline void wait_while_equal(const std::atomic<bool>& flag, bool old) noexcept { flag.wait(old); }
inline void wake_one_waiter(std::atomic<bool>& flag) noexcept { flag.notify_one(); }
#endif

}  // namespace zuno::core
