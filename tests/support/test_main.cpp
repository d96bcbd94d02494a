// The test programs end the way the product's commands do: threads that were detached on purpose
// (a listing hanging on a share, pool threads winding down after their last item) must not race
// the destruction of statics at exit.
#include <gtest/gtest.h>

#include "core/process.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  zuno::core::exit_process(code);
}
