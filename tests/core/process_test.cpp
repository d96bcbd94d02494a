/*
 * Runs small real programs and checks what the process runner reports about their end: exit code,
 * signal, time-out or failure to start. It also checks that arguments reach the program untouched
 * and that its output goes nowhere.
 */
#include "core/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "core/error.hpp"
#include "settings/temp_data_dir.hpp"

namespace zuno::core {
namespace {

TEST(Process, ExitCodesAndStartFailure) {
  EXPECT_EQ(run_process({"true"}, 5).exit_code, 0);
  EXPECT_EQ(run_process({"/bin/sh", "-c", "exit 7"}, 5).exit_code, 7);
  // A program that cannot be started is reported in the result. An empty argument list has nothing
  // to run and throws instead.
  ProcessResult missing = run_process({"/nonexistent/program"}, 5);
  EXPECT_FALSE(missing.started);
  EXPECT_THROW(run_process({}, 5), Error);
}

TEST(Process, TimeLimitKills) {
  ProcessResult r = run_process({"sleep", "10"}, 0.2);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  // A killed child has no exit code of its own, so -1 stands in its place.
  EXPECT_EQ(r.exit_code, -1);
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  auto dir = zuno::test_support::make_temp_dir("zuno-proc");
  const auto odd = dir / "a; touch b";
  EXPECT_EQ(run_process({"touch", odd.string()}, 5).exit_code, 0);
  EXPECT_TRUE(std::filesystem::exists(odd));
  // A shell would have split the name at the semicolon and left two files, "a" and "b".
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  std::filesystem::remove_all(dir);
}

TEST(Process, ChildOutputIsDiscarded) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // A million bytes is more than a pipe usually holds, so a child writing into an unread pipe
  // would block until the time limit.
  ProcessResult r = run_process({"/bin/sh", "-c", "echo out; echo err >&2; head -c 1000000 /dev/zero"}, 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Process, ExecutablePathIsAbsolute) {
  std::string exe = current_executable_path();
  EXPECT_TRUE(std::filesystem::path(exe).is_absolute());
}

}  // namespace
}  // namespace zuno::core
