// Threads with nothing left to do lend themselves to work that others hand off: the last index
// workers of a run help with the huge picture still being worked on instead of sitting idle.
#pragma once

#include <functional>

namespace zuno::core {

// Runs `job` on a lent thread if one is waiting right now and returns true; false when none is
// (the caller then does the work itself). The job must not throw.
bool hand_off(std::function<void()> job);

// Lends the calling thread: runs handed-off jobs until `done()` answers true. `done` is asked
// whenever the thread is woken (wake_lent_threads) and at least every 50 ms. Returns the number
// of jobs run.
int lend_thread_until(const std::function<bool()>& done);

// Wakes every lent thread to ask its `done` again.
void wake_lent_threads();

// Lent threads waiting for a job now.
int lent_threads_waiting();

// Work that will hand off a job as soon as a thread is lent (a huge picture on the critical path
// of a run) asks for one while it lives: workers about to start something new lend themselves
// instead (help_wanted). Withdrawn once a thread was found, or when the work ends.
class HelpRequest {
 public:
  HelpRequest() = default;
  ~HelpRequest() { withdraw(); }
  HelpRequest(const HelpRequest&) = delete;
  HelpRequest& operator=(const HelpRequest&) = delete;
  void ask();
  void withdraw();

 private:
  bool active_ = false;
};

// Requests that no lent thread is waiting for yet.
int help_wanted();
// Requests not yet withdrawn.
int help_requests_open();

}  // namespace zuno::core
