#include "search/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zuno::search {
namespace {

// Runs one job and checks that every task ran exactly once and that no two tasks ran at once
// under the same worker number.
void run_checked(WorkerPool& pool, std::size_t tasks) {
  std::vector<std::atomic<int>> ran(tasks);
  std::vector<std::atomic<int>> busy(pool.size());
  std::atomic<bool> overlap{false};
  pool.run(tasks, [&](std::size_t t, unsigned w) {
    ASSERT_LT(w, pool.size());
    if (busy[w].fetch_add(1) != 0) overlap = true;
    ran[t].fetch_add(1);
    busy[w].fetch_sub(1);
  });
  for (std::size_t t = 0; t < tasks; ++t) ASSERT_EQ(ran[t].load(), 1) << t;
  EXPECT_FALSE(overlap.load());
}

TEST(SearchWorkerPool, RunsEveryTaskOnceBackToBackAndAfterHelpersSlept) {
  WorkerPool pool(4);
  for (int job = 0; job < 2000; ++job) run_checked(pool, 1 + job % 37);
  // Long enough for the idle helpers to stop spinning and sleep; the next jobs wake them.
  for (int job = 0; job < 4; ++job) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run_checked(pool, 64);
  }
  WorkerPool alone(1);
  run_checked(alone, 10);
}

TEST(SearchWorkerPool, RethrowsTheFirstErrorAndRunsNestedJobsInline) {
  WorkerPool pool(3);
  EXPECT_THROW(pool.run(50,
                        [](std::size_t t, unsigned) {
                          if (t == 7) throw std::runtime_error("task 7");
                        }),
               std::runtime_error);
  run_checked(pool, 20);  // the pool works on after an error

  std::atomic<int> inner{0};
  pool.run(6, [&](std::size_t, unsigned) {
    pool.run(5, [&](std::size_t, unsigned w) {
      EXPECT_EQ(w, 0u);  // the pool is busy: the nested job runs on the calling thread
      inner.fetch_add(1);
    });
  });
  EXPECT_EQ(inner.load(), 30);
}

}  // namespace
}  // namespace zuno::search
