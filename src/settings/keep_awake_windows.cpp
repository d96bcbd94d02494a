// Keep-awake on Windows: a system-required execution state for the calling thread.
#include <windows.h>

#include <cstdio>
#include <mutex>

#include "settings/keep_awake.hpp"

namespace zuno::settings {
namespace {
std::mutex g_keep_awake_lock;
}  // namespace

void keep_awake_start() {
  std::lock_guard lock(g_keep_awake_lock);
  if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0)
    std::fprintf(stderr, "keep-awake: SetThreadExecutionState failed (%lu)\n", GetLastError());
}

void keep_awake_stop() {
  std::lock_guard lock(g_keep_awake_lock);
  SetThreadExecutionState(ES_CONTINUOUS);
}

}  // namespace zuno::settings
