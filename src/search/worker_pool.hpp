// A small fixed pool of threads that splits one job's tasks between itself and the caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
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
  void helper_loop(unsigned worker);
  void work(unsigned worker);

  std::mutex job_lock_;  // held by the caller for the whole job (try_lock only)

  // The running job. Written by the caller only while no helper is inside a job (the state's
  // count is 0 and the job is closed), read by helpers only after they joined it.
  const std::function<void(std::size_t, unsigned)>* fn_ = nullptr;
  std::size_t tasks_ = 0;
  alignas(64) std::atomic<std::size_t> next_{0};
  std::mutex error_lock_;
  std::exception_ptr error_;

  // Job number (high 32 bits), OPEN while helpers may still join (bit 31), and the number of
  // helpers inside the job (low bits). Joining and leaving are single atomic steps, so handing
  // a job to helpers that are still spinning costs no lock and no system call.
  alignas(64) std::atomic<std::uint64_t> state_{0};

  // Helpers spin briefly on state_ before sleeping: searches come in bursts of passes, and
  // waking sleeping threads costs more than a pass over a million slots.
  alignas(64) std::atomic<unsigned> sleepers_{0};
  std::atomic<bool> stop_{false};
  std::mutex sleep_lock_;
  std::condition_variable wake_;
  std::vector<std::thread> helpers_;
};

}  // namespace zuno::search
