// Network-volume detection and is_cloud_path.
#include "library/network_volumes.hpp"

#include <gtest/gtest.h>

#include "library/location_fakes.hpp"

namespace zuno::library {
namespace {

using testing::FakeProbe;
using testing::ProbeScope;

// The parsing test relies on the order of these lines. They cover a mount point with a space, an
// smbfs line that carries the word local all the same, and an autofs line without it.
const char* const MAC_MOUNTS =
    "/dev/disk3s1s1 on / (apfs, sealed, local, read-only, journaled)\n"
    "devfs on /dev (devfs, local, nobrowse)\n"
    "//alice@NAS/design on /Volumes/design (smbfs, nodev, nosuid, mounted by alice)\n"
    "/dev/disk4s1 on /Volumes/USB Disk (msdos, local, nodev, nosuid, noowners)\n"
    "//NAS/design on /Volumes/fake-local (smbfs, local)\n"
    "map auto_home on /System/Volumes/Data/home (autofs, automounted, nobrowse)\n";

TEST(NetworkVolumes, ParsesTheMountTable) {
  const auto mounts = parse_mount_table(MAC_MOUNTS);
  ASSERT_EQ(mounts.size(), 6u);
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[0].fs_type, "apfs");
  EXPECT_TRUE(mounts[0].local);
  EXPECT_EQ(mounts[2].mount_point, "/Volumes/design");
  EXPECT_FALSE(mounts[2].local);
  EXPECT_EQ(mounts[3].mount_point, "/Volumes/USB Disk");
  EXPECT_TRUE(mounts[3].local);
  EXPECT_FALSE(mounts[4].local);  // a network type is never local
  // The autofs line does not say local, which is why a path under /System/Volumes/Data/home counts
  // as a network path in the next test.
  EXPECT_FALSE(mounts[5].local);
}

TEST(NetworkVolumes, AnswersOnMacFromTheLongestMount) {
  auto probe = std::make_shared<FakeProbe>(HostSystem::macos);
  probe->mount = MAC_MOUNTS;
  ProbeScope scope(probe);
  // /Volumes/design/a lies under both / and /Volumes/design, and the longer mount point decides.
  // /Users/me/lib has just / to go by, which is local. An empty path stays undecided.
  const struct {
    const char* path;
    std::optional<bool> expected;
  } cases[] = {
      {"/Volumes/design/a", true},
      {"/Volumes/design/", true},
      {"/Users/me/lib", false},
      {"/Volumes/USB Disk/x", false},
      {"/System/Volumes/Data/home/x", true},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_on_network_volume(c.path), c.expected) << c.path;
  EXPECT_EQ(probe->mount_calls, 1);  // the table is reused within five seconds
  // An empty table gives no answer, which callers can tell apart from a definite false.
  EXPECT_EQ(network_answer_from_mounts("/x", {}), std::nullopt);
}

TEST(NetworkVolumes, AnswersOnWindowsFromDriveTypes) {
  auto probe = std::make_shared<FakeProbe>(HostSystem::windows);
  // These are GetDriveTypeW values: 2 is removable, 3 fixed, 4 remote, and 1 means that the root
  // does not exist, which leaves the answer open.
  probe->drive_types = {{"C:\\", 3}, {"Z:\\", 4}, {"E:\\", 2}, {"X:\\", 1}};
  ProbeScope scope(probe);
  // The probe is keyed by "Z:\", so "z:\lib" has to be upper-cased and "E:/" given a backslash
  // before the lookup. Q: is unknown to the probe and stays undecided.
  const struct {
    const char* path;
    std::optional<bool> expected;
  } cases[] = {
      {"\\\\NAS\\design", true},
      {"//NAS/design", true},
      {"z:\\lib", true},
      {"C:\\lib", false},
      {"E:/", false},
      {"X:\\a", std::nullopt},
      {"Q:\\a", std::nullopt},
      {"relative", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_on_network_volume(c.path), c.expected) << c.path;
  path_is_on_network_volume("C:\\again");
  // The five are Z:, C:, E:, X: and Q:. UNC and relative paths are settled without the probe, and
  // the second C: path reuses the first answer.
  EXPECT_EQ(probe->drive_type_calls, 5);  // once per drive
}

TEST(NetworkVolumes, CloudPathsFallBackToMappedDrivesAndShareMappings) {
  auto probe = std::make_shared<FakeProbe>(HostSystem::windows);
  // Y: and W: have no drive type on purpose: Y: is then recognised by its connection, while W: has
  // neither and counts as local.
  probe->drive_types = {{"C:\\", 3}};
  probe->connections = {{"Y:", "\\\\NAS\\design"}};
  ProbeScope scope(probe);
  const std::vector<ShareMapping> mappings = {{"/Volumes/design", "NAS", "design"}};
  EXPECT_TRUE(is_cloud_path("\\\\NAS\\design"));
  EXPECT_FALSE(is_cloud_path("C:\\lib"));
  EXPECT_TRUE(is_cloud_path("Y:\\lib"));  // drive type undecided, mapped drive
  EXPECT_FALSE(is_cloud_path("W:\\lib"));
  EXPECT_TRUE(is_cloud_path("/Volumes/design/a", &mappings));
  EXPECT_FALSE(is_cloud_path("/Volumes/design/a"));  // no service, no mappings
  // The result is a plain bool, so blank and relative paths, which cannot be decided, come out as
  // false.
  EXPECT_FALSE(is_cloud_path("  "));
  EXPECT_FALSE(is_cloud_path("relative"));
}

class NetworkVolumesService : public testing::TempDirTest {};

TEST_F(NetworkVolumesService, CloudPathsUseTheServiceMappings) {
  // This probe holds no mount output, drive types or connections, so the mapping alone can make
  // the path a cloud path.
  ProbeScope scope(std::make_shared<FakeProbe>(HostSystem::other));
  testing::ServiceScope service(ConfiguredPaths{});
  service.state().set_share_mappings({{"/Volumes/design", "NAS", "design"}});
  EXPECT_TRUE(is_cloud_path("/Volumes/design/a"));
  // A list passed in replaces the service's mappings even when it is empty; a null pointer would
  // mean the service's own.
  const std::vector<ShareMapping> none;
  EXPECT_FALSE(is_cloud_path("/Volumes/design/a", &none));
}

}  // namespace
}  // namespace zuno::library
