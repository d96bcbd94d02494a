/*
 * Checks how a folder is chosen through an outside dialog program without opening one: which start
 * folder is used, which command line is built, and how exit code, output and error text become a
 * path, a cancelled mark or an error. Tests fill a FakePrograms with an answer, pass it to the
 * osascript or zenity function, then compare the JSON and the recorded arguments. The last test
 * hands the fake over through a setter instead, so it must clear it afterwards.
 */
#include "service/folder_dialog.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "settings/temp_data_dir.hpp"

namespace zuno::service {
namespace {

using core::Json;

// Records what would be run and answers as told; no window ever opens.
class FakePrograms : public DialogPrograms {
 public:
  // Returned for whatever name is looked up; resetting it plays a system without the program.
  std::optional<std::string> found = "/usr/bin/zenity";
  core::CapturedProcess answer;
  std::vector<std::vector<std::string>> runs;

  std::optional<std::string> find(std::string_view) override { return found; }
  core::CapturedProcess run(const std::vector<std::string>& argv, double) override {
    runs.push_back(argv);
    return answer;
  }
};

// Sets started as well, so the code under test sees a process that ran and ended, not one that
// failed to launch.
core::CapturedProcess exited(int code, std::string out, std::string err = "") {
  core::CapturedProcess p;
  p.result.started = true;
  p.result.exit_code = code;
  p.out = std::move(out);
  p.err = std::move(err);
  return p;
}

// Gives the message of a core::Error, or a marker no expected text equals, so a missing throw
// fails the comparison. Other exception types pass through.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(FolderDialog, AppleScriptLiteralsCannotBreakOut) {
  EXPECT_EQ(applescript_string("plain"), "\"plain\"");
  EXPECT_EQ(applescript_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(applescript_string("\" & (do shell script \"x\") & \""),
            "\"\\\" & (do shell script \\\"x\\\") & \\\"\"");
}

class FolderDialogStart : public test_support::TempDataDirTest {};

TEST_F(FolderDialogStart, FallsBackToParentThenHome) {
  // Only lib exists: lib/gone falls back to its parent, while x/y has no existing parent either
  // and ends at the home folder, as does an empty path.
  std::filesystem::create_directories(root_ / "lib");
  EXPECT_EQ(folder_dialog_start((root_ / "lib").string()), (root_ / "lib").string());
  EXPECT_EQ(folder_dialog_start((root_ / "lib" / "gone").string()), (root_ / "lib").string());
  EXPECT_EQ(folder_dialog_start((root_ / "x" / "y").string()), core::home_dir());
  EXPECT_EQ(folder_dialog_start(""), core::home_dir());
}

TEST(FolderDialog, OsascriptAnswers) {
  FakePrograms p;
  p.answer = exited(0, "/Users/me/素材/\n");
  EXPECT_EQ(choose_folder_with_osascript("选择素材库文件夹", "/Users/me", p),
            Json({{"path", "/Users/me/素材/"}}));
  ASSERT_EQ(p.runs.size(), 1u);
  EXPECT_EQ(p.runs[0], (std::vector<std::string>{
                           "osascript", "-e", "set startFolder to POSIX file \"/Users/me\"", "-e",
                           "POSIX path of (choose folder with prompt \"选择素材库文件夹\" default "
                           "location startFolder)"}));

  // Cancelling exits with 1 just like a failure, so the text decides, whether it arrives on the
  // error stream or, as in the next case, on standard output.
  p.answer = exited(1, "", "execution error: User canceled. (-128)\n");
  EXPECT_EQ(choose_folder_with_osascript("p", "/", p), Json({{"cancelled", true}}));
  p.answer = exited(1, "用户已取消。", "");
  EXPECT_EQ(choose_folder_with_osascript("p", "/", p), Json({{"cancelled", true}}));
  p.answer = exited(1, "", "  some failure \n");
  EXPECT_EQ(error_of([&] { choose_folder_with_osascript("p", "/", p); }), "some failure");
  // With nothing on either stream there is no text to pass on, and a fixed message is used.
  p.answer = exited(1, "", "");
  EXPECT_EQ(error_of([&] { choose_folder_with_osascript("p", "/", p); }), "选择文件夹失败");
}

TEST(FolderDialog, ZenityAnswers) {
  FakePrograms p;
  p.answer = exited(0, "/home/me/lib\n");
  EXPECT_EQ(choose_folder_with_zenity("选择预览图缓存文件夹", "/home/me", p),
            Json({{"path", "/home/me/lib"}}));
  ASSERT_EQ(p.runs.size(), 1u);
  // The start folder gains a trailing slash here, /home/me becoming /home/me/.
  EXPECT_EQ(p.runs[0], (std::vector<std::string>{"/usr/bin/zenity", "--file-selection",
                                                 "--directory", "--title=选择预览图缓存文件夹",
                                                 "--filename=/home/me/"}));
  // For zenity the exit code tells the cases apart: 1 is a cancel, 5 an error carrying the trimmed
  // error text.
  p.answer = exited(1, "");
  EXPECT_EQ(choose_folder_with_zenity("p", "/", p), Json({{"cancelled", true}}));
  p.answer = exited(5, "", "cannot open display\n");
  EXPECT_EQ(error_of([&] { choose_folder_with_zenity("p", "/", p); }), "cannot open display");

  p.found.reset();
  // Earlier runs are dropped so that the final check proves nothing was started once the lookup
  // failed.
  p.runs.clear();
  EXPECT_EQ(error_of([&] { choose_folder_with_zenity("p", "/", p); }),
            "当前系统不支持弹出文件夹选择窗口");
  EXPECT_TRUE(p.runs.empty());
}

TEST(FolderDialog, ThisSystemUsesTheInjectedPrograms) {
  auto fake = std::make_shared<FakePrograms>();
  fake->found.reset();
  set_dialog_programs_for_tests(fake);
  EXPECT_EQ(error_of([] { choose_folder_dialog("p", ""); }), "当前系统不支持弹出文件夹选择窗口");
  set_dialog_programs_for_tests(nullptr);
}

}  // namespace
}  // namespace zuno::service
