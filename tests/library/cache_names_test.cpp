// Cache identities, digests and names are the same for one share file on every machine.
#include "library/cache_names.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "library/location_fakes.hpp"

namespace zuno::library {
namespace {

using testing::FakeProbe;
using testing::ProbeScope;
using testing::ServiceScope;

// The fields are mount point, host and share. A Mac reaches the share as /Volumes/design and
// Windows as \\NAS\design; both have to end up as //NAS/design.
const ShareMapping NAS{"/Volumes/design", "NAS", "design"};
constexpr std::int64_t SIZE = 12345;
// Nanoseconds: 1712345678 whole seconds plus 0.9 of a second, so rounding to the nearest second
// would give ...679 and break the expected digests.
constexpr std::int64_t MTIME_NS = 1712345678900000000;

class CacheNames : public testing::TempDirTest {};

TEST_F(CacheNames, IdentitiesOfOneShareFile) {
  // Paths below the share agree in all three spellings. The share's own folder does not: the mount
  // point ends in "/." and the UNC root in "/". A host without a share, a local path and a drive
  // path come back unchanged.
  const struct {
    const char* path;
    const char* identity;
  } cases[] = {
      {"/Volumes/design/a/b.png", "//NAS/design/a/b.png"},
      {"/Volumes/design", "//NAS/design/."},
      {"\\\\NAS\\design\\a\\b.png", "//NAS/design/a/b.png"},
      {"//NAS/design/a/b.png", "//NAS/design/a/b.png"},
      {"\\\\NAS\\design", "//NAS/design/"},
      {"\\\\NAS", "\\\\NAS"},
      {"/Users/me/b.png", "/Users/me/b.png"},
      {"C:\\lib\\b.png", "C:\\lib\\b.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_identity_path(c.path, {NAS}), c.identity) << c.path;
  EXPECT_EQ(cache_identity_path("/Volumes/design/a/b.png"),
            "/Volumes/design/a/b.png");  // no service
}

TEST_F(CacheNames, DigestOfTheExample) {
  EXPECT_EQ(cache_digest("//NAS/design/a/b.png", SIZE, MTIME_NS),
            core::sha1_hex("//NAS/design/a/b.png:12345:1712345678"));
  // One nanosecond before the epoch counts as second -1, so the division rounds down; plain
  // integer division would give 0.
  EXPECT_EQ(cache_digest("x", 1, -1), core::sha1_hex("x:1:-1"));
  EXPECT_EQ(whole_seconds(1999999999), 1);
}

TEST_F(CacheNames, OneThumbnailNameOnEveryMachine) {
  const std::string expected = core::sha1_hex("//NAS/design/a/b.png:12345:1712345678") + ".jpg";
  {
    // Both scopes end with this block, so the Windows half below runs without share mappings and
    // must reach the same name from the UNC path alone.
    ProbeScope mac(std::make_shared<FakeProbe>(HostSystem::macos));
    ServiceScope service(ConfiguredPaths{});
    service.state().set_share_mappings({NAS});
    EXPECT_EQ(thumbnail_name("/Volumes/design/a/b.png", SIZE, MTIME_NS), expected);
    EXPECT_EQ(thumbnail_name("/Users/me/a/b.png", SIZE, MTIME_NS),
              core::sha1_hex("/Users/me/a/b.png:12345:1712345678") + ".jpg");
  }
  auto windows = std::make_shared<FakeProbe>(HostSystem::windows);
  // Z:\a\b.png becomes \\NAS\design\a\b.png through this connection and then shares the identity
  // of the Mac path.
  windows->connections["Z:"] = "\\\\NAS\\design";
  ProbeScope scope(windows);
  EXPECT_EQ(thumbnail_name("\\\\NAS\\design\\a\\b.png", SIZE, MTIME_NS), expected);
  EXPECT_EQ(thumbnail_name("Z:\\a\\b.png", SIZE, MTIME_NS), expected);
  // A SHA-1 in hex has 40 characters, so a preview and a thumbnail of one file differ just in the
  // extension.
  EXPECT_EQ(preview_name("Z:\\a\\b.png", SIZE, MTIME_NS), expected.substr(0, 40) + ".png");
}

TEST_F(CacheNames, OnlyWholeSecondsAndTheSizeEnterTheName) {
  const std::string name = thumbnail_name("/lib/a.png", SIZE, MTIME_NS);
  EXPECT_EQ(thumbnail_name("/lib/a.png", SIZE, 1712345678000000001), name);
  EXPECT_EQ(thumbnail_name("/lib/a.png", SIZE, 1712345678999999999), name);
  // One nanosecond after the time in the check above, the next second starts and the name changes.
  EXPECT_NE(thumbnail_name("/lib/a.png", SIZE, 1712345679000000000), name);
  EXPECT_NE(thumbnail_name("/lib/a.png", SIZE + 1, MTIME_NS), name);
}

TEST_F(CacheNames, PathsLieInTheServingCacheRoot) {
  // No service is registered yet, so the cache lies under the data directory that the fixture set.
  EXPECT_EQ(
      thumbnail_path("/lib/a.png", SIZE, MTIME_NS),
      dir_ / "data" / "preview-cache" / "thumbs" / thumbnail_name("/lib/a.png", SIZE, MTIME_NS));
  // With both custom cache roots set, the UNC path is served from /cloud and the local path from
  // /local.
  ServiceScope service(ConfiguredPaths{{}, "/cloud", true, "/local", true});
  EXPECT_EQ(
      preview_path("\\\\NAS\\d\\a.psd", SIZE, MTIME_NS),
      std::filesystem::path("/cloud/previews") / preview_name("\\\\NAS\\d\\a.psd", SIZE, MTIME_NS));
  EXPECT_EQ(thumbnail_path("/lib/a.png", SIZE, MTIME_NS).parent_path(),
            std::filesystem::path("/local/thumbs"));
}

}  // namespace
}  // namespace zuno::library
