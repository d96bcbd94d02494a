// Giving freed memory back: a release asked for "soon" happens once the asks pause, once for a
// burst of them, on its own thread.
#include "core/memory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace zuno::core {
namespace {

// Waits until the count of releases passes `seen` (the test's time-out stops a hang).
std::uint64_t wait_for_release_after(std::uint64_t seen) {
  while (free_memory_releases() <= seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return free_memory_releases();
}

TEST(FreeMemory, ReleasedSoonAfterABurstOfAsksFromManyThreads) {
  const std::uint64_t before = free_memory_releases();
  std::vector<std::thread> askers;
  for (int t = 0; t < 8; ++t) {
    askers.emplace_back([] {
      for (int i = 0; i < 100; ++i) {
        std::vector<char> freed(64 * 1024, 'x');  // something for the heaps to hold
        release_free_memory_soon();
      }
    });
  }
  for (auto& t : askers) t.join();
  const std::uint64_t after_burst = wait_for_release_after(before);
  // Asked again after a release: released again.
  release_free_memory_soon();
  wait_for_release_after(after_burst);
}

TEST(FreeMemory, ReleaseNowCounts) {
  const std::uint64_t before = free_memory_releases();
  release_free_memory();
  EXPECT_GT(free_memory_releases(), before);
}

}  // namespace
}  // namespace zuno::core
