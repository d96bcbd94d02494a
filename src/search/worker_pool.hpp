// A small fixed pool of threads that splits one job's tasks between itself and the caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zuno::search {

// Thread-safe. One job runs at a time; a caller that finds the pool busy (another search, or a
// task that calls back into the pool) runs its whole job on its own thread instead of waiting,
// so nesting can never deadlock.
class WorkerPool {
 public:
  // `threads` counts the caller: 1 means no helper threads at all.
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Calls fn(task, worker) for every task in [0, tasks) and returns when all have finished.
  // `worker` is below size() and no two tasks of this job run at once with the same value, so it
  // can index scratch that belongs to the job. The first exception from fn is rethrown here.
  void run(std::size_t tasks, const std::function<void(std::size_t, unsigned)>& fn);

  unsigned size() const { return static_cast<unsigned>(helpers_.size()) + 1; }

 private:
  struct Job;
  void helper_loop(std::stop_token stop, unsigned worker);

  std::mutex job_lock_;  // held by the caller for the whole job (try_lock only)
  std::mutex state_lock_;
  std::condition_variable_any wake_;
  std::shared_ptr<Job> job_;  // the running job, or null
  // Helpers spin briefly on this before sleeping: searches come in bursts of passes, and waking
  // sleeping threads costs more than a pass over a million slots.
  std::atomic<std::uint64_t> job_seq_{0};
  unsigned sleepers_ = 0;  // guarded by state_lock_
  std::vector<std::jthread> helpers_;
};

}  // namespace zuno::search
