// Windows-only behaviour, run under Wine by scripts/windows/test.sh: the Run key in the registry,
// wide-character and UNC paths, the %APPDATA% data folder, child processes and their command
// lines, the folder dialog's start folder and the open-path Explorer command.
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/command_line.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/process_io.hpp"
#include "core/wide_text_windows.hpp"
#include "index/path_text.hpp"
#include "service/folder_dialog.hpp"
#include "service/open_path.hpp"
#include "settings/data_dir.hpp"
#include "settings/launch_at_login.hpp"
#include "support/portable.hpp"

namespace zuno {
namespace {

namespace fs = std::filesystem;

// Checks the Windows code against the system's own view where it can: the registry is read back
// with RegGetValueW, command lines are split by CommandLineToArgvW, and real cmd.exe children are
// run. A mistake shared by a pair of the product's own write and read helpers would otherwise
// cancel out. Tests that touch files use the WindowsFiles fixture, which gives each one its own
// temporary folder; the remaining ones mainly compare returned text.
std::optional<std::wstring> run_value() {
  wchar_t value[4096];
  // The size is in bytes, not characters: 4096 two-byte wchar_t make 8192.
  DWORD bytes = sizeof value;
  const std::wstring key = core::widen(settings::STARTUP_RUN_KEY);
  const std::wstring name = core::widen(settings::STARTUP_RUN_VALUE_NAME);
  // A missing value, one that is not a plain string and one too long for the buffer all come back
  // as nullopt. On success RegGetValueW guarantees the terminating null that the wstring
  // constructor relies on.
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, value, &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(value);
}

TEST(WindowsRunKey, EnableWritesTheCommandAndDisableRemovesIt) {
  // Removes whatever an earlier run left behind, so the check for absence starts from a known
  // state.
  settings::set_startup_enabled(false, "0.0.0.0", 8770);
  EXPECT_FALSE(run_value());
  const core::Json on = settings::set_startup_enabled(true, "0.0.0.0", 8770);
  const auto value = run_value();
  ASSERT_TRUE(value);
  EXPECT_EQ(core::narrow(*value),
            settings::startup_command_line(settings::startup_program_arguments("0.0.0.0", 8770)));
  EXPECT_EQ(settings::read_startup_status("0.0.0.0", 8770)["enabled"], true) << on.dump();
  // The value lives in the current user's real registry, not in a temporary place, so the test
  // must take it out again.
  settings::set_startup_enabled(false, "0.0.0.0", 8770);
  EXPECT_FALSE(run_value());
  EXPECT_EQ(settings::read_startup_status("0.0.0.0", 8770)["enabled"], false);
}

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_support::make_unique_temp_dir("zuno-win"); }
  void TearDown() override {
    std::error_code ec;
    // A folder that cannot be removed is left behind instead of failing the test.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(WindowsFiles, WideCharacterNamesRoundTripThroughUtf8Text) {
  // Spaces, Chinese text and a snowman together would not survive a conversion through a Western
  // ANSI code page.
  const std::string folder = core::path_text(dir_) + "\\中文 文件夹";
  const std::string file = folder + "\\图片 一 ☃.png";
  fs::create_directories(core::to_path(folder));
  core::write_file(core::to_path(file), "pixels");
  // The wide name on disk is the UTF-8 text's.
  EXPECT_TRUE(fs::exists(fs::path(core::widen(file))));
  EXPECT_EQ(core::read_file(core::to_path(file)).value_or(""), "pixels");
  EXPECT_EQ(core::path_text(core::to_path(file).filename()), "图片 一 ☃.png");
  const auto st = core::stat_path(core::to_path(file));
  ASSERT_TRUE(st);
  // "pixels" is six ASCII characters, hence six bytes.
  EXPECT_EQ(st->size, 6);
  EXPECT_TRUE(core::append_file(core::to_path(file), "+1"));
  EXPECT_EQ(core::read_file(core::to_path(file)).value_or(""), "pixels+1");
  const auto temp = core::create_temp_file(core::to_path(folder), "zuno-", ".png");
  ASSERT_TRUE(temp);
  EXPECT_TRUE(fs::exists(*temp));
}

TEST(WindowsPaths, UncAndDrivePathsKeepTheirForm) {
  // The leading double slash marks a network share and must stay double, while the inner one
  // collapses and the "." and trailing slash disappear.
  EXPECT_EQ(index::pure_path_text("//nas/design//a/./b/"), "\\\\nas\\design\\a\\b");
  EXPECT_EQ(index::pure_path_text("\\\\nas\\design\\素材"), "\\\\nas\\design\\素材");
  EXPECT_EQ(index::pure_path_text("D:/lib//x/"), "D:\\lib\\x");
}

TEST(WindowsDataDir, PackagedBuildKeepsItsDataUnderAppData) {
  settings::DataDirFacts facts = settings::current_data_dir_facts();
  EXPECT_EQ(facts.os, settings::OsFamily::windows);
  ASSERT_TRUE(facts.appdata && !facts.appdata->empty()) << "Wine sets %APPDATA%";
  // The edits touch only this local copy of the facts, so the packaged case is tested without
  // changing the process environment.
  facts.zuno_data_dir.clear();
  facts.frozen = true;
  EXPECT_EQ(core::path_text(settings::default_data_dir(facts)),
            core::path_text(core::to_path(*facts.appdata) / "Zuno"));
}

TEST(WindowsProcess, CommandLinesReadBackAsTheSameArguments) {
  // Each argument is a hard case for quoting: an empty one vanishes without quotes, a trailing
  // backslash can escape a closing quote, and backslashes before a quote must be doubled. The
  // program path comes first because CommandLineToArgvW parses the first item by simpler rules.
  const std::vector<std::string> args{"C:\\Program Files\\Zuno\\zuno.exe", "", "a b", "say \"hi\"",
                                      "back\\slash\\", "tail\\\\\"quote", "中文 参数"};
  int count = 0;
  const std::wstring line = core::widen(core::windows_command_line(args));
  wchar_t** parsed = CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  // Must stop the test on a mismatch, as the loop below indexes args by count.
  ASSERT_EQ(count, static_cast<int>(args.size()));
  for (int i = 0; i < count; ++i) EXPECT_EQ(core::narrow(parsed[i]), args[i]) << i;
  // CommandLineToArgvW returns a single block that the caller frees with LocalFree.
  LocalFree(parsed);
}

TEST(WindowsProcess, ChildrenRunWithExitCodesAndCapturedOutput) {
  EXPECT_EQ(core::run_process({"cmd.exe", "/c", "exit 3"}, 60).exit_code, 3);
  // A program that cannot be found is reported through started, not through an exception.
  EXPECT_FALSE(core::run_process({"no-such-program-zuno.exe"}, 60).started);
  const auto captured = core::run_process_capture({"cmd.exe", "/c", "echo hello"}, 60);
  EXPECT_TRUE(captured.result.started);
  EXPECT_EQ(captured.result.exit_code, 0);
  // Only the first five characters are compared because echo adds a line ending.
  EXPECT_EQ(captured.out.substr(0, 5), "hello");
  EXPECT_TRUE(core::find_executable("cmd").has_value());
  // Depends on the test program's path containing "zuno_tests", so renaming the program means
  // changing this line.
  EXPECT_NE(core::current_executable_path().find("zuno_tests"), std::string::npos);
}

TEST_F(WindowsFiles, FolderDialogStartsInAnExistingFolder) {
  const std::string folder = core::path_text(dir_);
  EXPECT_EQ(service::folder_dialog_start(folder), folder);
}

TEST_F(WindowsFiles, OpenPathRevealsFilesInExplorer) {
  EXPECT_EQ(service::service_host_system(), library::HostSystem::windows);
  const std::string file = core::path_text(dir_) + "\\a.png";
  core::write_file(core::to_path(file), "x");
  const auto plan = service::plan_open_path(file, {}, {core::path_text(dir_)}, library::HostSystem::windows);
  ASSERT_EQ(plan.status, 200) << plan.error;
  // "/select," and the path form one argument with no space between them: for C:\t\a.png it is
  // "/select,C:\t\a.png".
  EXPECT_EQ(plan.command, (std::vector<std::string>{"explorer.exe", "/select," + file}));
}

}  // namespace
}  // namespace zuno
#endif
