// Share mappings, mapped drives, displayed paths and the open-path tests.
#include "library/share_mappings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/text.hpp"
#include "library/location_fakes.hpp"
#include "library/roots.hpp"
#include "support/portable.hpp"

namespace zuno::library {
namespace {

using testing::FakeProbe;
using testing::ProbeScope;

const ShareMapping NAS{"/Volumes/design", "NAS", "design"};

// Sets an environment variable for the scope of a test.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) { zuno::test_support::set_env(name, value, 1); }
  // Unsets the variable and does not bring back a value it had before the scope.
  ~EnvScope() { zuno::test_support::unset_env(name_); }

 private:
  // Just the pointer is kept, so the name must outlive the scope; the string literals used here
  // do.
  const char* name_;
};

// The last three cases give no mapping: "/Volumes/designer" merely starts with the same letters as
// the mount point, a disk device is not a share, and "//NAS" names no share.
TEST(ShareMappings, ParsesMountLines) {
  // The user and domain before the @ are dropped, %20 is decoded and a trailing slash on the mount
  // point is removed. Where mounts are nested, the deepest one holding the path wins, so
  // /Volumes/design/sub/a takes "design/sub". Where two lines name the same mount point, the first
  // one counts.
  const struct {
    const char* output;
    const char* root;
    std::optional<ShareMapping> expected;
  } cases[] = {
      {"//NAS/design on /Volumes/design (smbfs, nodev, nosuid)\n", "/Volumes/design/projects", NAS},
      {"//alice@NAS/design on /Volumes/design (smbfs, nodev, nosuid, mounted by alice)\n",
       "/Volumes/design", NAS},
      {"//me;WORK@nas.local/My%20Share on /Volumes/My Share/ (smbfs, nodev)\n",
       "/Volumes/My Share/x", ShareMapping{"/Volumes/My Share", "nas.local", "My Share"}},
      {"//NAS/design on /Volumes/design (smbfs)\n//NAS/design/sub on /Volumes/design/sub (smbfs)\n"
       "//NAS/other on /Volumes/design (smbfs)\n",
       "/Volumes/design/sub/a", ShareMapping{"/Volumes/design/sub", "NAS", "design/sub"}},
      {"//NAS/design on /Volumes/design (smbfs)\n//NAS/other on /Volumes/design (smbfs)\n",
       "/Volumes/design", NAS},
      {"//NAS/design on /Volumes/design (smbfs)\n", "/Volumes/designer", std::nullopt},
      {"/dev/disk1s1 on / (apfs, local, journaled)\n", "/Users/me", std::nullopt},
      {"//NAS on /Volumes/n (smbfs)\n", "/Volumes/n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_smb_mount_mapping(c.output, c.root), c.expected) << c.output;
  }
}

TEST(ShareMappings, FixedMappingComesFirst) {
  // Blanks and trailing separators are trimmed on both sides. A server without a share, or an
  // empty mount point, gives no mapping.
  EXPECT_EQ(fixed_share_mapping(" \\\\NAS\\design\\ ", "/Volumes/design/"), NAS);
  EXPECT_EQ(fixed_share_mapping("\\\\NAS", "/Volumes/design"), std::nullopt);
  EXPECT_EQ(fixed_share_mapping("\\\\NAS\\design", ""), std::nullopt);

  auto probe = std::make_shared<FakeProbe>(HostSystem::macos);
  probe->mount = "//NAS/pics on /Volumes/pics (smbfs)\n";
  ProbeScope scope(probe);
  {
    EnvScope windows("WINDOWS_SHARE_ROOT", "\\\\NAS\\design");
    EnvScope local("LOCAL_SHARE_MOUNT", "/Volumes/design/");
    // The pair from the environment is returned without checking that the path lies under its
    // mount, and the mount table is not even read.
    EXPECT_EQ(find_share_mapping("/anything"), NAS);
    EXPECT_EQ(probe->mount_calls, 0);
  }
  {
    // Without a share the environment value is unusable, so the lookup goes on to the mount table.
    EnvScope windows("WINDOWS_SHARE_ROOT", "\\\\NAS");
    EnvScope local("LOCAL_SHARE_MOUNT", "/Volumes/design/");
    EXPECT_EQ(find_share_mapping("/Volumes/pics/a"),
              (ShareMapping{"/Volumes/pics", "NAS", "pics"}));
  }
  // Both environment scopes have ended, so the mount table is used. The two roots on one mount
  // give one mapping, and /u, which lies on no share, adds none.
  EXPECT_EQ(
      build_share_mappings({{"/Volumes/pics", true}, {"/Volumes/pics/x", false}, {"/u", true}}),
      (std::vector<ShareMapping>{{"/Volumes/pics", "NAS", "pics"}}));
  // The lost mount output is noticed at once, so this lookup does not hold on to the table it read
  // before.
  probe->mount.reset();
  EXPECT_EQ(find_share_mapping("/Volumes/pics"), std::nullopt);
}

TEST(ShareMappings, BestMappingIsTheLongestMount) {
  // The last two entries share a mount point, so the longest match is a tie, and the first of
  // them, on host NAS, has to win.
  const std::vector<ShareMapping> mappings = {
      NAS, {"/Volumes/design/sub", "NAS", "sub"}, {"/Volumes/design/sub", "NAS2", "sub"}};
  EXPECT_EQ(best_mapping_for_path("/Volumes/design/sub/x.png", mappings)->host, "NAS");
  EXPECT_EQ(best_mapping_for_path("/Volumes/design/sub/x.png", mappings)->share, "sub");
  EXPECT_EQ(best_mapping_for_path("/Volumes/design/", mappings), NAS);
  // A match must end at a folder boundary; /Volumes/designs is a different folder from
  // /Volumes/design.
  EXPECT_EQ(best_mapping_for_path("/Volumes/designs", mappings), std::nullopt);
}

TEST(ShareMappings, ResolvesMappedDrivesOnWindowsOnly) {
  auto probe = std::make_shared<FakeProbe>(HostSystem::windows);
  // The trailing backslash has to go before the rest of the path is appended, or the result would
  // hold a doubled separator.
  probe->connections["Z:"] = "\\\\NAS\\design\\";
  // A connection that is not a UNC path is treated like no connection.
  probe->connections["Y:"] = "not unc";
  ProbeScope scope(probe);
  EXPECT_EQ(resolve_mapped_drive_to_unc("z:/a/b.png"), "\\\\NAS\\design\\a\\b.png");
  EXPECT_EQ(resolve_mapped_drive_to_unc("Z:"), "\\\\NAS\\design");
  EXPECT_EQ(resolve_mapped_drive_to_unc("Y:\\a"), std::nullopt);
  EXPECT_EQ(resolve_mapped_drive_to_unc("C:\\a"), std::nullopt);
  // Without a separator after the colon the path is relative to the drive's current folder, so it
  // has no fixed UNC form.
  EXPECT_EQ(resolve_mapped_drive_to_unc("C:a"), std::nullopt);
  EXPECT_EQ(resolve_mapped_drive_to_unc("/a"), std::nullopt);
  EXPECT_EQ(resolve_mapped_drive_to_unc("C:\\b"), std::nullopt);
  EXPECT_EQ(probe->connection_calls, 3);  // Z:, Y:, C: once each, negative answers cached

  // Takes the place of the Windows probe while that scope is still open. Z: must now give nothing,
  // although it was resolved a moment ago.
  ProbeScope other(std::make_shared<FakeProbe>(HostSystem::macos));
  EXPECT_EQ(resolve_mapped_drive_to_unc("Z:\\a"), std::nullopt);
}

TEST(ShareMappings, DualDisplayPaths) {
  auto probe = std::make_shared<FakeProbe>(HostSystem::windows);
  probe->connections["Z:"] = "\\\\NAS\\design";
  ProbeScope scope(probe);
  using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // The first half of the pair is the Windows form, the second the Mac form. No mapping is passed,
  // so a UNC path gets its Mac form from the share name alone: \\NAS\design becomes
  // /Volumes/design. The reverse cannot be worked out, so a local Mac path has no Windows form. A
  // mapped drive is resolved to UNC first, while D: is shown as it stands.
  const struct {
    const char* path;
    Pair expected;
  } cases[] = {
      {"\\\\NAS\\design\\a\\b.png", {"\\\\NAS\\design\\a\\b.png", "/Volumes/design/a/b.png"}},
      {"//NAS/design", {"\\\\NAS\\design", "/Volumes/design"}},
      {"\\\\NAS", {"\\\\NAS", std::nullopt}},
      {"D:\\x.png", {"D:\\x.png", std::nullopt}},
      {"Z:/a/b.png", {"\\\\NAS\\design\\a\\b.png", "/Volumes/design/a/b.png"}},
      {"/Users/me/x.png", {std::nullopt, "/Users/me/x.png"}},
      {"x.png", {std::nullopt, std::nullopt}},
      {"  ", {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(dual_display_paths(c.path), c.expected) << c.path;
}

TEST(ShareMappings, PathVariantsOfAMacPath) {
  ProbeScope scope(std::make_shared<FakeProbe>(HostSystem::macos));
  // Comparing the whole text fixes the key order and the order of the display paths, Windows
  // before Mac. Under a macOS probe just the Mac entry is openable.
  EXPECT_EQ(
      core::json_compact(path_variants("/Volumes/design/a/b.png", NAS).to_json()),
      R"({"path":"/Volumes/design/a/b.png","mac_path":"/Volumes/design/a/b.png",)"
      R"("windows_path":"\\\\NAS\\design\\a\\b.png","smb_path":"smb://NAS/design/a/b.png",)"
      R"("is_cloud":false,"display_paths":[)"
      R"({"os":"windows","label":"Windows","path":"\\\\NAS\\design\\a\\b.png","openable":false},)"
      R"({"os":"mac","label":"Mac","path":"/Volumes/design/a/b.png","openable":true}]})");

  // The mount point itself must map to the bare roots, without a separator left over from the
  // trailing slash.
  const auto mount = path_variants("/Volumes/design/", std::vector<ShareMapping>{NAS});
  EXPECT_EQ(mount.windows_path, NAS.windows_root());
  EXPECT_EQ(mount.smb_path, NAS.smb_root());

  // The two derived fields are filled from a path under the mount, so a UNC input leaves them
  // unset. The display list still offers its Mac form in second place.
  const auto unc = path_variants("\\\\NAS\\design\\a\\b.png", std::vector<ShareMapping>{NAS});
  EXPECT_EQ(unc.windows_path, std::nullopt);
  EXPECT_EQ(unc.smb_path, std::nullopt);
  EXPECT_TRUE(unc.is_cloud);
  ASSERT_EQ(unc.display_paths.size(), 2u);
  EXPECT_EQ(unc.display_paths[1].path, "/Volumes/design/a/b.png");

  const auto local = path_variants("/Users/me/x.png");
  // An unset path is written as null rather than left out, so the key can be relied on.
  EXPECT_EQ(core::json_compact(local.to_json()["windows_path"]), "null");
  ASSERT_EQ(local.display_paths.size(), 1u);
  EXPECT_EQ(mac_path_to_windows_path("/Volumes/design/a", {NAS}), "\\\\NAS\\design\\a");
  EXPECT_EQ(mac_path_to_windows_path("/Users/me", {NAS}), std::nullopt);
}

TEST(ShareMappings, OpenPathTests) {
  EXPECT_TRUE(is_windows_path("C:/x"));
  // A drive letter needs a separator after the colon to count as a Windows path.
  EXPECT_FALSE(is_windows_path("C:"));
  EXPECT_TRUE(is_windows_path("//server/share"));
  EXPECT_FALSE(is_windows_path("/Volumes/x"));
  EXPECT_TRUE(is_smb_url("SMB://nas/x"));
  EXPECT_FALSE(is_smb_url("smb:/nas"));
  // Lower case, backslashes and no trailing separator: a form for comparing paths, not for showing
  // them.
  EXPECT_EQ(normalize_windows_path("//NAS/Design/"), "\\\\nas\\design");

  const std::vector<ShareMapping> mappings = {NAS};
  EXPECT_TRUE(path_matches_windows_root("\\\\nas\\DESIGN\\a.png", mappings));
  EXPECT_TRUE(path_matches_windows_root("//NAS/design/", mappings));
  // Letter case and slash direction are ignored, but the root must end at a folder boundary, so
  // "designer" is not inside "design".
  EXPECT_FALSE(path_matches_windows_root("\\\\NAS\\designer\\a", mappings));
  EXPECT_TRUE(path_matches_windows_roots("d:/lib/a.png", {"/Volumes/x", "D:\\Lib"}));
  // Mac roots take no part in this test, even when the path really lies below one.
  EXPECT_FALSE(path_matches_windows_roots("/Volumes/x/a", {"/Volumes/x"}));
  EXPECT_TRUE(path_matches_smb_root("smb://nas/Design/a.png", mappings));
  EXPECT_FALSE(path_matches_smb_root("smb://nas/designs", mappings));

  // Host and share take the spelling of the mapping, NAS/design, while the rest keeps its own
  // letters and is percent-encoded with "/" and ":" left alone.
  EXPECT_EQ(windows_path_to_smb_url("\\\\nas\\DESIGN\\新建 文件夹\\a.png", mappings),
            "smb://NAS/design/" + core::percent_encode("新建 文件夹/a.png", "/:"));
  // The same result written out, so the check does not rest on percent_encode alone: 新 is E6 96 B0
  // in UTF-8 and the space becomes %20.
  EXPECT_EQ(windows_path_to_smb_url("\\\\nas\\DESIGN\\新建 文件夹\\a.png", mappings),
            "smb://NAS/design/%E6%96%B0%E5%BB%BA%20%E6%96%87%E4%BB%B6%E5%A4%B9/a.png");
  EXPECT_EQ(windows_path_to_smb_url("\\\\NAS\\design\\", mappings), "smb://NAS/design");
  // A host that no mapping knows gives no URL rather than a guessed one.
  EXPECT_EQ(windows_path_to_smb_url("\\\\other\\design\\a", mappings), std::nullopt);
}

}  // namespace
}  // namespace zuno::library
