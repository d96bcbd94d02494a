// Fixed worker pool for the in-memory ranking and the cache build.
#include "search/worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <exception>

namespace zuno::search {

struct WorkerPool::Job {
  const std::function<void(std::size_t, unsigned)>* fn = nullptr;
  std::size_t tasks = 0;
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  std::condition_variable done;
  unsigned active = 0;
  std::exception_ptr error;

  void work(unsigned worker) {
    for (;;) {
      std::size_t task = next.fetch_add(1, std::memory_order_relaxed);
      if (task >= tasks) return;
      try {
        (*fn)(task, worker);
      } catch (...) {
        std::lock_guard lk(lock);
        if (!error) error = std::current_exception();
        next.store(tasks, std::memory_order_relaxed);
      }
    }
  }
};

WorkerPool::WorkerPool(unsigned threads) {
  for (unsigned i = 1; i < threads; ++i)
    helpers_.emplace_back([this, i](std::stop_token st) { helper_loop(st, i); });
}

WorkerPool::~WorkerPool() {
  for (auto& t : helpers_) t.request_stop();
  wake_.notify_all();
  helpers_.clear();
}

void WorkerPool::helper_loop(std::stop_token stop, unsigned worker) {
  std::shared_ptr<Job> last;
  std::uint64_t seen = 0;
  for (;;) {
    auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
    for (int i = 0; job_seq_.load(std::memory_order_acquire) == seen; ++i) {
      if (stop.stop_requested()) return;
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
      if ((i & 255) == 255 && std::chrono::steady_clock::now() > spin_until) break;
    }
    std::shared_ptr<Job> job;
    {
      std::unique_lock lk(state_lock_);
      ++sleepers_;
      bool woke =
          wake_.wait(lk, stop, [&] { return job_seq_.load(std::memory_order_acquire) != seen; });
      --sleepers_;
      if (!woke) return;
      seen = job_seq_.load(std::memory_order_acquire);
      job = job_;
    }
    if (!job || job == last) continue;
    last = job;
    {
      std::lock_guard lk(job->lock);
      ++job->active;
    }
    job->work(worker);
    {
      std::lock_guard lk(job->lock);
      --job->active;
    }
    job->done.notify_all();
  }
}

void WorkerPool::run(std::size_t tasks, const std::function<void(std::size_t, unsigned)>& fn) {
  if (tasks == 0) return;
  std::unique_lock exclusive(job_lock_, std::try_to_lock);
  if (!exclusive.owns_lock() || helpers_.empty() || tasks == 1) {
    for (std::size_t t = 0; t < tasks; ++t) fn(t, 0);
    return;
  }
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->tasks = tasks;
  bool sleeping = false;
  {
    std::lock_guard lk(state_lock_);
    job_ = job;
    job_seq_.fetch_add(1, std::memory_order_release);
    sleeping = sleepers_ > 0;
  }
  if (sleeping) wake_.notify_all();
  job->work(0);
  {
    // Helpers that join after this point find no task left and leave at once.
    std::lock_guard lk(state_lock_);
    job_.reset();
  }
  std::exception_ptr error;
  {
    std::unique_lock lk(job->lock);
    job->done.wait(lk, [&] { return job->active == 0; });
    error = job->error;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace zuno::search
