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

}  // namespace zuno::core
