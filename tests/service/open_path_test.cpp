/*
 * Checks which status, command and message plan_open_path chooses for a path, without starting a
 * program. The host system is an argument, so the macOS, Windows and other branches all run on one
 * machine. The first two tests work on text alone, with MAPPINGS and fixed roots, while
 * LocalOpenPath builds real folders and a link in a temporary directory, because the plan for a
 * local path depends on what exists and where it resolves. A refused plan is expected to carry an
 * error text and an empty command.
 */
#include "service/open_path.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "settings/temp_data_dir.hpp"

namespace zuno::service {
namespace {

using library::HostSystem;
using library::ShareMapping;
using Cmd = std::vector<std::string>;

const std::vector<ShareMapping> MAPPINGS = {{"/Volumes/design", "nas", "design"}};

TEST(OpenPathPlan, WindowsPathsOnlyInsideMappingsAndWindowsRoots) {
  const std::vector<std::string> roots = {"D:\\lib", "/Volumes/design/lib"};
  struct Case {
    std::string path;
    HostSystem host;
    int status;
    std::string error_or_opened;
    Cmd command;
  } cases[] = {
      {"E:\\other\\a.png", HostSystem::windows, 400, "只能打开已勾选素材库里的 Win 路径", {}},
      {"D:\\lib\\..\\secret", HostSystem::windows, 400, "只能打开已勾选素材库里的 Win 路径", {}},
      {"\\\\nas\\design\\lib/../../x", HostSystem::windows, 400, "只能打开已勾选素材库里的 Win 路径", {}},
      {"d:/LIB/sub", HostSystem::windows, 200, "d:/LIB/sub", {"explorer.exe", "d:/LIB/sub"}},
      {"\\\\NAS\\design\\lib\\a b", HostSystem::macos, 200, "smb://nas/design/lib/a%20b",
       {"open", "smb://nas/design/lib/a%20b"}},
      {"D:\\lib\\x", HostSystem::macos, 400, "Win 路径需要在 Windows 软件版里打开", {}},
      {"\\\\nas\\design\\x", HostSystem::other, 400, "Win 路径需要在 Windows 软件版里打开", {}},
  };
  for (const auto& c : cases) {
    OpenPathPlan plan = plan_open_path(c.path, MAPPINGS, roots, c.host);
    EXPECT_EQ(plan.status, c.status) << c.path;
    // One column serves both outcomes: a plan with status 200 is compared by what it opens, any
    // other by its error.
    EXPECT_EQ(plan.status == 200 ? plan.opened : plan.error, c.error_or_opened) << c.path;
    EXPECT_EQ(plan.command, c.command) << c.path;
  }
  EXPECT_EQ(plan_open_path("D:\\lib\\x", MAPPINGS, roots, HostSystem::windows).mode, "windows");
  // This path is under the mapping but under neither root, and it still opens: for a share path
  // the mapping is enough.
  EXPECT_EQ(plan_open_path("\\\\nas\\design\\x", MAPPINGS, roots, HostSystem::macos).log_message,
            "已通过 SMB 打开 Win 路径");
}

TEST(OpenPathPlan, SmbUrls) {
  struct Case {
    std::string url;
    HostSystem host;
    int status;
    std::string error;
    Cmd command;
  } cases[] = {
      {"smb://other/share/x", HostSystem::macos, 400, "只能打开已勾选素材库里的 SMB 路径", {}},
      {"smb://nas/design/../x", HostSystem::macos, 400, "只能打开已勾选素材库里的 SMB 路径", {}},
      {"smb://nas/design/%2E%2E/x", HostSystem::macos, 400, "只能打开已勾选素材库里的 SMB 路径", {}},
      {"SMB://NAS/design/lib/", HostSystem::macos, 200, "", {"open", "SMB://NAS/design/lib/"}},
      {"smb://nas/design/lib/%E7%B4%A0%20a/", HostSystem::windows, 200, "",
       {"explorer.exe", "\\\\nas\\design\\lib\\素 a"}},
      {"smb://nas/design", HostSystem::windows, 200, "", {"explorer.exe", "\\\\nas\\design"}},
      {"smb://nas/design/lib", HostSystem::other, 400, "当前系统不支持直接打开 SMB 路径", {}},
  };
  for (const auto& c : cases) {
    // The root list is empty, so each accepted address is accepted through the mapping alone.
    OpenPathPlan plan = plan_open_path(c.url, MAPPINGS, {}, c.host);
    EXPECT_EQ(plan.status, c.status) << c.url;
    EXPECT_EQ(plan.error, c.error) << c.url;
    EXPECT_EQ(plan.command, c.command) << c.url;
    if (plan.status == 200) {
      // The plan reports the address that was asked for, even on Windows, where the command holds
      // the converted share path.
      EXPECT_EQ(plan.opened, c.url);
      EXPECT_EQ(plan.mode, "smb");
      EXPECT_EQ(plan.log_message, "已打开 SMB 路径");
    }
  }
}

class LocalOpenPath : public test_support::TempDataDirTest {
 protected:
  void SetUp() override {
    // The base SetUp has to come first, since root_ belongs to the base class and is used on the
    // next line.
    TempDataDirTest::SetUp();
    lib_ = (root_ / "lib").string();
    std::filesystem::create_directories(root_ / "lib" / "folder");
    core::write_file(root_ / "lib" / "folder" / "a.png", "x");
    std::filesystem::create_directories(root_ / "outside");
    // The link is inside the library by name but resolves to the folder next to it, so comparing
    // path prefixes alone would accept it.
    std::filesystem::create_symlink(root_ / "outside", root_ / "lib" / "escape");
  }
  OpenPathPlan plan(const std::string& p, HostSystem host) {
    return plan_open_path(p, {}, {lib_, "D:\\winlib"}, host);
  }
  std::string lib_;
};

TEST_F(LocalOpenPath, RevealOpenParentAndMissing) {
  const std::string file = lib_ + "/folder/a.png";
  const std::string folder = lib_ + "/folder";
  EXPECT_EQ(plan(file, HostSystem::macos).command, (Cmd{"open", "-R", file}));
  EXPECT_EQ(plan(folder, HostSystem::macos).command, (Cmd{"open", folder}));
  // A missing file falls back to its parent folder, and `opened` then names that folder instead of
  // the file asked for.
  EXPECT_EQ(plan(lib_ + "/folder/gone.png", HostSystem::macos).command, (Cmd{"open", folder}));
  EXPECT_EQ(plan(lib_ + "/folder/gone.png", HostSystem::macos).opened, folder);
  EXPECT_EQ(plan(file, HostSystem::other).command, (Cmd{"xdg-open", file}));
  // "/select," and the path form one argument, with no space between them.
  EXPECT_EQ(plan(file, HostSystem::windows).command, (Cmd{"explorer.exe", "/select," + file}));
  OpenPathPlan ok = plan(file, HostSystem::other);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.mode, "");
  EXPECT_EQ(ok.log_message, "已打开文件位置");

  // The parent is missing as well. The search stops there and does not climb on to lib_, which
  // exists; the error names the parent /gone, not the file.
  OpenPathPlan missing = plan(lib_ + "/gone/gone.png", HostSystem::other);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error, "路径不存在：" + lib_ + "/gone");
  EXPECT_TRUE(missing.command.empty());
}

TEST_F(LocalOpenPath, RefusedOutsideTheRoots) {
  // The list elements must share one type for the loop to compile, hence the std::string around
  // the literal. The second path begins with the text of lib_ and leaves it through "..".
  for (const std::string& p : {(root_ / "outside").string(), lib_ + "/../outside",
                               lib_ + "/escape", std::string("/etc/passwd")}) {
    OpenPathPlan refused = plan(p, HostSystem::other);
    EXPECT_EQ(refused.status, 400) << p;
    EXPECT_EQ(refused.error, "只能打开已勾选素材库里的路径") << p;
    EXPECT_TRUE(refused.command.empty()) << p;
  }
  // On Windows a path under a mapped mount is converted; one with ".." is not.
  EXPECT_EQ(plan_open_path("/Volumes/design/x", MAPPINGS, {lib_}, HostSystem::windows).command,
            (Cmd{"explorer.exe", "\\\\nas\\design\\x"}));
  // The path begins with the mapped mount, but its ".." keeps it from being converted, and it is
  // not inside lib_ either.
  EXPECT_EQ(plan_open_path("/Volumes/design/../../etc", MAPPINGS, {lib_}, HostSystem::windows).status,
            400);
}

}  // namespace
}  // namespace zuno::service
