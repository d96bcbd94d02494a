// One process-wide desk: lent threads wait on it, hand_off gives a job to one of them.
#include "core/spare_hands.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace zuno::core {

namespace {

struct Desk {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  int idle = 0;  // lent threads waiting and not yet promised a job
};

std::atomic<int> open_requests{0};

Desk& desk() {
  static Desk* d = new Desk;  // never destroyed: detached threads may still wait on it
  return *d;
}

}  // namespace

bool hand_off(std::function<void()> job) {
  Desk& d = desk();
  {
    std::lock_guard guard(d.lock);
    if (d.idle == 0) return false;
    --d.idle;
    d.jobs.push_back(std::move(job));
  }
  d.wake.notify_all();
  return true;
}

int lend_thread_until(const std::function<bool()>& done) {
  Desk& d = desk();
  int ran = 0;
  std::unique_lock guard(d.lock);
  ++d.idle;
  for (;;) {
    if (!d.jobs.empty()) {
      std::function<void()> job = std::move(d.jobs.front());
      d.jobs.pop_front();
      guard.unlock();
      job();
      ++ran;
      guard.lock();
      ++d.idle;
      continue;
    }
    guard.unlock();
    const bool finished = done();
    guard.lock();
    // Every waiting thread is either idle or has a queued job meant for it, so with no job
    // queued this one may leave.
    if (finished && d.jobs.empty()) {
      --d.idle;
      return ran;
    }
    if (d.jobs.empty()) d.wake.wait_for(guard, std::chrono::milliseconds(50));
  }
}

void wake_lent_threads() { desk().wake.notify_all(); }

void HelpRequest::ask() {
  if (active_) return;
  active_ = true;
  open_requests.fetch_add(1);
}

void HelpRequest::withdraw() {
  if (!active_) return;
  active_ = false;
  open_requests.fetch_sub(1);
  wake_lent_threads();  // threads lent for it go back to their own work
}

int help_wanted() {
  const int open = open_requests.load(std::memory_order_relaxed);
  if (open <= 0) return 0;
  return std::max(0, open - lent_threads_waiting());
}

int help_requests_open() { return open_requests.load(); }

int lent_threads_waiting() {
  Desk& d = desk();
  std::lock_guard guard(d.lock);
  return d.idle;
}

}  // namespace zuno::core
