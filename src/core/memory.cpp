// How the process's allocator is set up, and how freed memory is given back to the system.
#include "core/memory.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>  // defines __GLIBC__ on glibc systems
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zuno::core {

namespace {

std::atomic<std::uint64_t> releases{0};

// The thread behind release_free_memory_soon: it sleeps until asked, then waits for a quiet
// second (or the longest delay) and releases once for all the calls of that time.
class LaterRelease {
 public:
  void ask() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(lock_);
    if (!pending_) {
      pending_ = true;
      first_ask_ = now;
    }
    last_ask_ = now;
    if (!thread_started_) {
      thread_started_ = true;
      // Detached: it only ever waits or releases, and the process may end while it waits.
      std::thread([this] { run(); }).detach();
    } else {
      wake_.notify_one();
    }
  }

 private:
  static constexpr std::chrono::milliseconds kQuiet{1000};
  static constexpr std::chrono::seconds kLongest{30};

  void run() {
    std::unique_lock guard(lock_);
    for (;;) {
      wake_.wait(guard, [this] { return pending_; });
      for (;;) {
        const auto due = std::min(last_ask_ + kQuiet, first_ask_ + kLongest);
        if (std::chrono::steady_clock::now() >= due) break;
        wake_.wait_until(guard, due);
      }
      pending_ = false;
      guard.unlock();
      release_free_memory();
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  bool thread_started_ = false;
  bool pending_ = false;
  std::chrono::steady_clock::time_point first_ask_;
  std::chrono::steady_clock::time_point last_ask_;
};

}  // namespace

void tune_allocator() {
#if defined(__GLIBC__)
  // A fixed threshold also stops glibc from raising it after each large free (it would otherwise
  // follow the biggest picture seen and serve later big buffers from the heaps again). Picture
  // buffers from 4 MiB on are mapped and given back when freed; smaller ones stay in the heaps,
  // which are trimmed after a run. A lower threshold maps every strip and row buffer too, and the
  // workers then queue on the process's one mapping lock (a first run of 1,000 files took twice
  // as long at 256 KiB).
  ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  // Few heaps: glibc gives every new thread a heap of its own up to eight per core, and each
  // keeps scattered pages of small blocks alive long after its work is done (a served 30-minute
  // mixed load idled at 1.24× a fresh service with them, 1.12× with four). Picture buffers are
  // mapped on their own, so the workers share these heaps only for small blocks.
  // MALLOC_ARENA_MAX in the environment still decides when set.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 4);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  // Trims every arena, not only the main one: the free pages inside them are given back too.
  ::malloc_trim(0);
#endif
  releases.fetch_add(1, std::memory_order_relaxed);
}

void release_free_memory_soon() {
  // Never destroyed: the thread may still be waiting while the process exits.
  static auto* later = new LaterRelease;
  later->ask();
}

std::uint64_t free_memory_releases() { return releases.load(std::memory_order_relaxed); }

}  // namespace zuno::core
