/*
 * Checks how start-at-login is configured: quoting a Windows command line, building the program's
 * arguments, and turning stored state into the JSON status. The Windows cases pass the registry
 * read result in as a plain value, so they run without a registry. The macOS cases write a real
 * plist under the fixture's temporary root and read it back. Where nothing usable is stored, the
 * status falls back to the arguments supplied by the caller.
 */
#include "settings/launch_at_login.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "settings/temp_data_dir.hpp"

namespace zuno::settings {
namespace {

using core::Json;

TEST(LaunchAtLogin, WindowsCommandLineQuoting) {
  EXPECT_EQ(startup_command_line({"C:\\Program Files\\Zuno\\zuno.exe", "app", "--host", "0.0.0.0"}),
            "\"C:\\Program Files\\Zuno\\zuno.exe\" app --host 0.0.0.0");
  // An empty argument needs explicit quotes or it would vanish from the command line, and a tab
  // forces quoting just as a space does.
  EXPECT_EQ(startup_command_line({"a", "", "b\tc"}), "a \"\" \"b\tc\"");
  EXPECT_EQ(startup_command_line({"say\"hi\""}), "say\\\"hi\\\"");
  // Backslashes directly before a quote are doubled and one more escapes the quote, so two become
  // five.
  EXPECT_EQ(startup_command_line({"a\\\\\"b"}), "a\\\\\\\\\\\"b");
  // The trailing backslash is doubled because it sits before the closing quote and would otherwise
  // escape it. The next case has no space, gets no quotes and keeps its single backslash.
  EXPECT_EQ(startup_command_line({"C:\\dir with space\\"}), "\"C:\\dir with space\\\\\"");
  EXPECT_EQ(startup_command_line({"C:\\plain\\"}), "C:\\plain\\");
}

TEST(LaunchAtLogin, DevelopmentArguments) {
  auto args = startup_program_arguments("", 8770);
  ASSERT_EQ(args.size(), 6u);
  EXPECT_TRUE(std::filesystem::path(args[0]).is_absolute());
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"app", "--host", "0.0.0.0", "--port", "8770"}));
  EXPECT_EQ(startup_program_arguments("127.0.0.1", 9000)[3], "127.0.0.1");
}

TEST(LaunchAtLogin, LinuxIsUnsupported) {
  EXPECT_FALSE(startup_supported());
  EXPECT_EQ(read_startup_status("0.0.0.0", 8770),
            Json::parse(R"({"supported": false, "enabled": false, "platform": "linux",
                            "message": "当前系统暂不支持自动配置开机启动"})"));
  // The message is compared as well as the type, hence the explicit try. FAIL catches a call that
  // returns normally.
  try {
    set_startup_enabled(true, "0.0.0.0", 8770);
    FAIL() << "enabling must fail";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "当前系统暂不支持自动配置开机启动");
  }
}

TEST(LaunchAtLogin, WindowsStatusFromTheRunValue) {
  const std::vector<std::string> args = {"C:\\Zuno\\zuno.exe"};
  Json none = windows_startup_status({}, args);
  EXPECT_EQ(none, Json::parse(R"({"supported": true, "enabled": false, "platform": "win32",
      "path": "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Zuno",
      "command_line": "C:\\Zuno\\zuno.exe", "program_arguments": ["C:\\Zuno\\zuno.exe"]})"));
  // A value of nothing but spaces counts as disabled, yet its text is reported unchanged.
  Json blank = windows_startup_status({true, false, "   "}, args);
  EXPECT_EQ(blank["enabled"], false);
  EXPECT_EQ(blank["command_line"], "   ");
  // The stored command wins over the one built from args, so an entry for another path stays
  // visible.
  Json stored = windows_startup_status({true, false, "\"D:\\z.exe\""}, args);
  EXPECT_EQ(stored["enabled"], true);
  EXPECT_EQ(stored["command_line"], "\"D:\\z.exe\"");
  Json failed = windows_startup_status({false, true, ""}, args);
  EXPECT_EQ(failed["enabled"], false);
  EXPECT_EQ(failed["message"], "开机启动配置存在，但读取内容失败");
}

class LaunchAgent : public test_support::TempDataDirTest {
 protected:
  std::filesystem::path agent() { return root_ / "LaunchAgents" / "com.torvane.zuno2.plist"; }
  // The second argument holds the characters that XML reserves, so escaping shows up in the plist.
  std::vector<std::string> args_ = {"/Applications/Zuno.app/Contents/MacOS/Zuno", "a&b <c>"};
};

TEST_F(LaunchAgent, EnableTwiceDisableTwice) {
  Json off = read_launch_agent_status(agent(), args_);
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["label"], "com.torvane.zuno2");

  // The test has not created the LaunchAgents directory, so enabling must cope with its absence.
  Json on = set_launch_agent_enabled(agent(), true, args_);
  const std::string first = core::read_file(agent()).value();
  // Enabling again must leave the file byte for byte the same.
  on = set_launch_agent_enabled(agent(), true, args_);
  EXPECT_EQ(core::read_file(agent()).value(), first);
  EXPECT_EQ(on, Json({{"supported", true}, {"enabled", true}, {"platform", "darwin"},
                      {"path", agent().string()}, {"label", "com.torvane.zuno2"},
                      {"program_arguments", args_},
                      {"message", "已启用开机启动，下次登录 Mac 后自动打开"}}));
  // Keys in their fixed order, values escaped.
  for (const char* part : {"<key>Label</key>", "<key>ProgramArguments</key>", "<key>RunAtLoad</key>",
                           "<key>KeepAlive</key>", "<key>WorkingDirectory</key>",
                           "<key>StandardOutPath</key>", "<key>StandardErrorPath</key>"}) {
    EXPECT_NE(first.find(part), std::string::npos) << part;
  }
  EXPECT_LT(first.find("<key>Label</key>"), first.find("<key>StandardErrorPath</key>"));
  EXPECT_NE(first.find("<string>a&amp;b &lt;c&gt;</string>"), std::string::npos);
  // The log path follows the data directory set by the fixture; it is not passed to the call.
  EXPECT_NE(first.find((data_ / "startup-error.log").string()), std::string::npos);

  // The second pass disables an agent that is already off and must give the same answer.
  for (int i = 0; i < 2; ++i) {
    Json gone = set_launch_agent_enabled(agent(), false, args_);
    EXPECT_EQ(gone["enabled"], false);
    EXPECT_EQ(gone["message"], "已关闭开机启动");
  }
}

TEST_F(LaunchAgent, StoredArgumentsAndCorruptFile) {
  std::filesystem::create_directories(agent().parent_path());
  core::write_file(agent(), launch_agent_plist({"/old/zuno", "app"}, "/w", "/d"));
  EXPECT_EQ(read_launch_agent_status(agent(), args_)["program_arguments"],
            Json({"/old/zuno", "app"}));
  // The text is cut off and has no ProgramArguments. The agent still counts as enabled because its
  // file exists, unlike a failed registry read, which reports disabled.
  core::write_file(agent(), "<plist><dict><key>Label</key><string>x</string>");
  Json corrupt = read_launch_agent_status(agent(), args_);
  EXPECT_EQ(corrupt["enabled"], true);
  EXPECT_EQ(corrupt["message"], "开机启动配置存在，但读取内容失败");
  EXPECT_EQ(corrupt["program_arguments"], Json(args_));
}

}  // namespace
}  // namespace zuno::settings
