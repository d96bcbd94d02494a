// Fixed worker pool for the in-memory ranking and the cache build.
#include "search/worker_pool.hpp"

#include <chrono>

namespace zuno::search {
namespace {

constexpr std::uint64_t OPEN = std::uint64_t(1) << 31;
constexpr std::uint64_t INSIDE = OPEN - 1;
constexpr int SEQ_SHIFT = 32;
// How long an idle helper keeps spinning before it sleeps.
constexpr auto SPIN_TIME = std::chrono::microseconds(300);
constexpr auto MAX_SPIN_TIME = std::chrono::milliseconds(5);

inline void cpu_relax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// A job a helper has not taken part in yet and can still join.
inline bool joinable(std::uint64_t state, std::uint64_t seen) {
  return (state & OPEN) && (state >> SEQ_SHIFT) != seen;
}

}  // namespace

WorkerPool::WorkerPool(unsigned threads) {
  for (unsigned i = 1; i < threads; ++i) helpers_.emplace_back([this, i] { helper_loop(i); });
}

WorkerPool::~WorkerPool() {
  stop_.store(true);
  { std::lock_guard lk(sleep_lock_); }
  wake_.notify_all();
  for (auto& t : helpers_) t.join();
}

void WorkerPool::work(unsigned worker) {
  for (;;) {
    const std::size_t task = next_.fetch_add(1, std::memory_order_relaxed);
    if (task >= tasks_) return;
    try {
      (*fn_)(task, worker);
    } catch (...) {
      std::lock_guard lk(error_lock_);
      if (!error_) error_ = std::current_exception();
      next_.store(tasks_, std::memory_order_relaxed);
    }
  }
}

void WorkerPool::helper_loop(unsigned worker) {
  std::uint64_t seen = 0;  // the last job this helper took part in (0: none)
  for (;;) {
    std::uint64_t s = state_.load(std::memory_order_acquire);
    const auto start = std::chrono::steady_clock::now();
    auto spin_until = start + SPIN_TIME;
    for (int i = 1; !joinable(s, seen); ++i) {
      if (stop_.load(std::memory_order_relaxed)) return;
      cpu_relax();
      if ((i & 255) == 0 && std::chrono::steady_clock::now() > spin_until) {
        // While the last tasks of a job still run, the next job follows closely: spin on, but
        // not through a long one.
        const auto now = std::chrono::steady_clock::now();
        if ((s & (OPEN | INSIDE)) && now < start + MAX_SPIN_TIME) {
          spin_until = now + SPIN_TIME;
          s = state_.load(std::memory_order_acquire);
          continue;
        }
        // Sleep. The caller stores a new job before it reads sleepers_ and this helper counts
        // itself before it reads the state, so one of the two always sees the other.
        std::unique_lock lk(sleep_lock_);
        sleepers_.fetch_add(1);
        wake_.wait(lk, [&] {
          s = state_.load();
          return stop_.load() || joinable(s, seen);
        });
        sleepers_.fetch_sub(1);
        if (stop_.load()) return;
        break;
      }
      s = state_.load(std::memory_order_acquire);
    }
    // Join unless the caller closed the job meanwhile (then every task is taken).
    bool joined = false;
    while (joinable(s, seen))
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) {
        joined = true;
        break;
      }
    if (!joined) continue;
    seen = s >> SEQ_SHIFT;
    work(worker);
    state_.fetch_sub(1, std::memory_order_release);
  }
}

void WorkerPool::run(std::size_t tasks, const std::function<void(std::size_t, unsigned)>& fn) {
  if (tasks == 0) return;
  std::unique_lock exclusive(job_lock_, std::try_to_lock);
  if (!exclusive.owns_lock() || helpers_.empty() || tasks == 1) {
    for (std::size_t t = 0; t < tasks; ++t) fn(t, 0);
    return;
  }
  // No helper is inside a job and none can join a closed one, so the fields are the caller's.
  fn_ = &fn;
  tasks_ = tasks;
  next_.store(0, std::memory_order_relaxed);
  error_ = nullptr;
  std::uint64_t seq = ((state_.load(std::memory_order_relaxed) >> SEQ_SHIFT) + 1) & 0xffffffffu;
  if (seq == 0) seq = 1;  // 0 is the number no helper has seen
  state_.store((seq << SEQ_SHIFT) | OPEN);
  if (sleepers_.load() > 0) {
    { std::lock_guard lk(sleep_lock_); }
    wake_.notify_all();
  }
  work(0);
  // Every task is taken: close the job and wait for the helpers still running one.
  std::uint64_t s = state_.fetch_and(~OPEN, std::memory_order_acq_rel);
  for (int i = 1; (s & INSIDE) != 0; ++i) {
    cpu_relax();
    if ((i & 4095) == 0) std::this_thread::yield();  // a helper may have been preempted
    s = state_.load(std::memory_order_acquire);
  }
  if (error_) {
    std::exception_ptr error = error_;
    error_ = nullptr;
    std::rethrow_exception(error);
  }
}

}  // namespace zuno::search
