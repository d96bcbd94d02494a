// Lent threads and the requests for them: a request stays wanted until a thread waits for it,
// and is gone once withdrawn, whichever way its work ends.
#include "core/spare_hands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace zuno::core {
namespace {

void wait_until(const std::function<bool()>& ready) {
  while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(SpareHands, HelpIsWantedUntilAThreadIsLentAndEndsWithTheRequest) {
  EXPECT_EQ(help_wanted(), 0);
  std::atomic<int> ran{0}, jobs{0};
  std::thread lender;
  {
    HelpRequest request;
    EXPECT_EQ(help_wanted(), 0);  // not asked yet
    request.ask();
    request.ask();  // once is enough
    EXPECT_EQ(help_wanted(), 1);
    EXPECT_EQ(help_requests_open(), 1);
    // A worker that sees help wanted lends itself until the request is gone.
    lender = std::thread([&] {
      ran = lend_thread_until([] { return help_requests_open() == 0; });
    });
    wait_until([] { return lent_threads_waiting() == 1; });
    EXPECT_EQ(help_wanted(), 0);  // a thread waits for it
    EXPECT_TRUE(hand_off([&] { ++jobs; }));
    request.withdraw();
    EXPECT_EQ(help_requests_open(), 0);
  }  // a withdrawn request is not withdrawn twice
  lender.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(jobs.load(), 1);
  EXPECT_EQ(help_requests_open(), 0);
  {
    HelpRequest unanswered;
    unanswered.ask();
    EXPECT_EQ(help_wanted(), 1);
  }
  EXPECT_EQ(help_wanted(), 0);
  EXPECT_EQ(lent_threads_waiting(), 0);
}

}  // namespace
}  // namespace zuno::core
