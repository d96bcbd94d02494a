// The AI render child (MuPDF) and the parent side: statuses, time limit, crashes and the
// temporary file.
#include "imaging/ai_render.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "imaging/decode.hpp"
#include "imaging/decode_test_support.hpp"
#include "support/portable.hpp"

namespace zuno::imaging {
namespace {

using testing::count_files_with_prefix;
using testing::simple_pdf;

// Gives each test its own temporary folder and points TMPDIR at it, so files left behind by a
// render can be counted without seeing those of other programs. The worker executable and the time
// limit are process-wide overrides, which is why they are reset after each test.
class AiRender : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    tmp_ = dir_ / "tmp";
    std::filesystem::create_directories(tmp_);
    const char* old = std::getenv("TMPDIR");
    // The value is copied because the pointer from getenv may become invalid once the variable is
    // set. An empty optional records that TMPDIR was not set, so that it can be removed again
    // rather than left blank.
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    zuno::test_support::set_env("TMPDIR", tmp_.c_str(), 1);
    set_ai_worker_executable_for_tests(ZUNO_EXE_PATH);
  }
  void TearDown() override {
    set_ai_worker_executable_for_tests("");
    set_ai_render_timeout_for_tests(-1);
    if (old_tmpdir_) zuno::test_support::set_env("TMPDIR", old_tmpdir_->c_str(), 1);
    else zuno::test_support::unset_env("TMPDIR");
    TempDirTest::TearDown();
  }
  // Writes an executable shell script that can stand in for the real worker. Using the same name
  // again replaces the earlier script.
  std::filesystem::path script(const std::string& name, const std::string& body) {
    auto p = write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::filesystem::path tmp_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(AiRender, WorkerStatuses) {
  if (!ai_renderer_available()) GTEST_SKIP() << "built without MuPDF";
  const auto out = dir_ / "out.png";
  // The worker runs inside the test process here, so its status is read directly. A 200 by 100
  // page at width 100 comes out 50 high.
  EXPECT_EQ(run_ai_render_worker(write("a.ai", simple_pdf(200, 100)).string(), out.string(), 100), 0);
  Image page = decode_image_file(out);
  EXPECT_EQ(std::make_pair(page.width, page.height), std::make_pair(100, 50));
  EXPECT_EQ(page.mode, PixelMode::RGB);
  EXPECT_EQ(std::vector<std::uint8_t>(page.row(25), page.row(25) + 3), (std::vector<std::uint8_t>{0, 0, 255}));
  // Row 25 is the middle one. Its first pixel is blue, and offset 3 * 99 is the red byte of its
  // last pixel.
  EXPECT_EQ(page.row(25)[3 * 99], 255);
  // A document without content gives status 2, apart from the 1 for an unreadable or missing one.
  EXPECT_EQ(run_ai_render_worker(write("empty.ai", simple_pdf(200, 100, false)).string(), out.string(), 100), 2);
  EXPECT_EQ(run_ai_render_worker(write("junk.ai", "not a document").string(), out.string(), 100), 1);
  EXPECT_EQ(run_ai_render_worker((dir_ / "missing.ai").string(), out.string(), 100), 1);
}

TEST_F(AiRender, ParentRendersInAChildAndCleansUp) {
  if (!ai_renderer_available()) GTEST_SKIP() << "built without MuPDF";
  auto picture = render_ai_image(write("a.ai", simple_pdf(200, 100)), 60);
  ASSERT_TRUE(picture);
  EXPECT_EQ(std::make_pair(picture->width, picture->height), std::make_pair(60, 30));
  EXPECT_FALSE(render_ai_image(write("junk.ai", "not a document")));
  // The same bytes rendered above under an ".ai" name, so it is the suffix alone that turns this
  // file away.
  EXPECT_FALSE(render_ai_image(write("a.pdf", simple_pdf(200, 100))));  // only ".ai" files
  EXPECT_EQ(count_files_with_prefix(tmp_, "zuno-ai-"), 0);
}

TEST_F(AiRender, HangingOrCrashingRendererOnlyLosesTheChild) {
  if (!ai_renderer_available()) GTEST_SKIP() << "built without MuPDF";
  const auto doc = write("a.ai", simple_pdf(200, 100));
  set_ai_render_timeout_for_tests(0.3);
  // "exec" makes sleep take the shell's place, so ending the child ends the sleep as well. The
  // second script dies by a signal, so it leaves no exit code.
  for (const std::string& body : {std::string("exec sleep 30"), std::string("kill -SEGV $$"),
                                  std::string("printf x > \"$4\"; exit 1")}) {
    set_ai_worker_executable_for_tests(script("worker.sh", body).string());
    EXPECT_FALSE(render_ai_image(doc)) << body;
    // Counted after each kind of failure, so a leftover is tied to the script that caused it.
    EXPECT_EQ(count_files_with_prefix(tmp_, "zuno-ai-"), 0) << body;
  }
}

TEST(AiWorkerCommand, CarriesFlagPathsAndWidth) {
  // This test does not use the fixture, so it has to reset the executable itself at the end.
  set_ai_worker_executable_for_tests("/opt/zuno");
  EXPECT_EQ(ai_worker_command("in.ai", "out.png", 1400),
            (std::vector<std::string>{"/opt/zuno", "--zuno-render-ai", "in.ai", "out.png", "1400"}));
  set_ai_worker_executable_for_tests("");
}

}  // namespace
}  // namespace zuno::imaging
