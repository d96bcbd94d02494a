// Fixed worker pool for the in-memory ranking and the cache build.
#include "search/worker_pool.hpp"

#include <atomic>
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
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lk(state_lock_);
      if (!wake_.wait(lk, stop, [&] { return job_ && job_ != last; })) return;
      job = job_;
    }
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
  {
    std::lock_guard lk(state_lock_);
    job_ = job;
  }
  wake_.notify_all();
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
