// Index error log, summary, ignore list and the skippable-failure rule.
#include "index/error_log.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "index/index_test_support.hpp"

namespace zuno::index {
namespace {

using testing::IndexTempDir;
namespace fs = std::filesystem;

// Follows failures from recording to the page shown to the user. Each test resets the log, records
// failures into it and into a list of samples kept by the caller, and may then write a summary
// from both. Reading takes no arguments: it finds the log, the summary and the ignore list on
// disk, so every step works on files in the temporary folder. The last test needs no files and
// checks which failures count as skippable.
class ErrorLogTest : public IndexTempDir {};

ItemError io_error(const std::string& message) {
  return ItemError::from(core::Error(core::ErrorKind::io, message));
}

TEST_F(ErrorLogTest, SixHundredErrorsPageAndSummary) {
  auto log = reset_index_error_log();
  std::vector<core::Json> samples;
  for (int i = 0; i < 600; ++i) {
    record_index_error("/lib/f" + std::to_string(i) + ".psd", io_error("boom"), log, samples);
  }
  write_index_error_summary(600, log, samples);
  auto text = core::read_file(log);
  ASSERT_TRUE(text);
  // Splitting at newlines leaves an empty piece after the last one, hence 600 + 1.
  EXPECT_EQ(core::split(*text, '\n').size(), 601u);  // 600 lines and the final newline
  // Stops before the time value, which differs on each run, but fixes the order of the fields.
  EXPECT_EQ(text->rfind(R"({"path":"/lib/f0.psd","type":"io","error":"boom","time":)", 0), 0u);
  auto summary = core::json_parse(*core::read_file(index_error_summary_path()));
  EXPECT_EQ((*summary)["count"], 600);
  // Samples stop at 500, while count keeps the full number passed in.
  EXPECT_EQ((*summary)["samples"].size(), 500u);
  EXPECT_EQ((*summary)["log"], log.string());
  auto page = read_index_errors();
  EXPECT_EQ(page["count"], 600);
  EXPECT_EQ(page["entries"].size(), 200u);
  // The page holds the last 200 of 600 entries, oldest first, so it begins at 600 - 200 = 400.
  EXPECT_EQ(page["entries"][0]["path"], "/lib/f400.psd");
  EXPECT_EQ(page["entries"][0]["name"], "f400.psd");
  EXPECT_EQ(page["entries"][0]["message"], "boom");
  EXPECT_EQ(page["has_more"], true);
  // The next run starts empty and, without errors, writes no summary.
  reset_index_error_log();
  write_index_error_summary(0, log, {});
  EXPECT_FALSE(fs::exists(index_error_summary_path()));
  EXPECT_EQ(read_index_errors()["count"], 0);
}

TEST_F(ErrorLogTest, SummaryServesWhenLogIsGoneAndBadLinesAreSkipped) {
  auto log = reset_index_error_log();
  std::vector<core::Json> samples;
  // A failure without kind or texts must still be readable, so type and message fall back to fixed
  // words.
  record_index_error("/lib/a.ai", ItemError{std::nullopt, "", ""}, log, samples);
  write_index_error_summary(1, log, samples);
  // With the log gone, the entries must come from the samples in the summary.
  fs::remove(log);
  auto page = read_index_errors();
  ASSERT_EQ(page["count"], 1);
  EXPECT_EQ(page["entries"][0]["type"], "Error");
  EXPECT_EQ(page["entries"][0]["message"], "处理失败");
  // The log is back and wins over the summary, which still lists a.ai. The first line has no error
  // text, so its type serves as the message; the second is not valid JSON and is dropped.
  core::write_file(log, "{\"path\":\"/x.png\",\"type\":\"io\"}\n{broken\n");
  page = read_index_errors();
  ASSERT_EQ(page["count"], 1);
  EXPECT_EQ(page["entries"][0]["message"], "io");
}

TEST_F(ErrorLogTest, IgnoreHidesExpandedPathAndRoundTripsOldForm) {
  auto log = reset_index_error_log();
  std::string home = core::home_dir();
  std::vector<core::Json> samples;
  record_index_error(home + "/x.psd", io_error("bad"), log, samples);
  record_index_error("/lib/y.psd", io_error("bad"), log, samples);
  // The log holds the full path, so ~ must be expanded before the two can match. The expanded form
  // is also what the caller gets back.
  EXPECT_EQ(ignore_index_error_path("~/x.psd"), home + "/x.psd");
  auto page = read_index_errors();
  EXPECT_EQ(page["count"], 1);
  EXPECT_EQ(page["ignored_count"], 1);
  EXPECT_EQ(page["ignored_entries"][0]["name"], "x.psd");
  EXPECT_EQ(unignore_index_error_path("~/x.psd"), home + "/x.psd");
  // Ignoring only filters the page. The log line stays, so the entry returns once the path is
  // restored.
  EXPECT_EQ(read_index_errors()["count"], 2);

  // The old bare-list form is read; the next save writes items with times.
  core::write_file(ignored_index_errors_path(), R"(["/a//b/", "  ", {"path": "/c", "ignored_at": "5"}])");
  ignore_index_error_path("/d");
  auto saved = core::json_parse(*core::read_file(ignored_index_errors_path()));
  ASSERT_TRUE(saved);
  auto items = (*saved)["items"];
  // The blank entry is dropped, leaving /d, /a/b and /c.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2]["path"], "/c");
  // The time was stored as the string "5" and is saved again as a number.
  EXPECT_EQ(items[2]["ignored_at"], 5.0);
  // Joining the two paths checks order and clean-up at once: /d, added last, comes first, and
  // /a//b/ has become /a/b.
  EXPECT_EQ(items[0]["path"].get<std::string>() + items[1]["path"].get<std::string>(), "/d/a/b");
}

TEST_F(ErrorLogTest, EmptyPathsFailWithTheirMessages) {
  struct Case {
    std::string (*fn)(std::string_view);
    const char* message;
  };
  for (auto c : {Case{ignore_index_error_path, "没有收到要忽略的错误路径"},
                 Case{unignore_index_error_path, "没有收到要恢复的错误路径"}}) {
    try {
      // Two spaces count as empty, so the path must be trimmed before the check.
      c.fn("  ");
      FAIL();
    } catch (const core::Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ErrorLogRules, SkippableFailures) {
  struct Case {
    ItemError failure;
    bool skip;
  };
  // The kinds not_found and undecodable are enough by themselves, as the BMP case shows. An io
  // failure is judged by its message, ignoring case, and a filesystem error for a missing file
  // also counts. Failed rendering and denied permission are not skipped, so they stay visible as
  // errors.
  std::vector<Case> cases = {
      {ItemError::from(core::Error(core::ErrorKind::not_found, "gone")), true},
      {ItemError::from(core::Error(core::ErrorKind::undecodable, "cannot identify image file '/x'")), true},
      {ItemError::from(core::Error(core::ErrorKind::render_failed, "无法渲染 AI 文件：/x.ai")), false},
      {ItemError::from(core::Error(core::ErrorKind::undecodable, "unsupported BMP header type")), true},
      {io_error("Cannot Identify Image File '/x.png'"), true},
      {io_error("[Errno 2] No such file or directory: '/x'"), true},
      {io_error("系统找不到指定的文件。"), true},
      {ItemError::from(fs::filesystem_error("open", std::make_error_code(std::errc::no_such_file_or_directory))), true},
      {ItemError::from(fs::filesystem_error("open", std::make_error_code(std::errc::permission_denied))), false},
      {io_error("Permission denied"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_skippable_missing_file("/x", c.failure), c.skip) << c.failure.message;
}

}  // namespace
}  // namespace zuno::index
