// Library roots: normalisation, de-duplication, settings keys, submissions and availability.
#include "library/roots.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "library/location_fakes.hpp"
#include "settings/config.hpp"

namespace zuno::library {
namespace {

using testing::TempDirTest;

TEST(LibraryRoots, NormalizesRootPaths) {
  // Taken from the same helper so that the "~/lib" case holds for whichever account runs the test.
  const std::string home = core::expand_user("~");
  // An empty result means the path is refused: relative paths, the bare "/" and a UNC prefix
  // without a host. A drive root is rewritten to an upper-case letter and one backslash, while a
  // longer path such as "D:/Lib/" keeps its slashes and letter case and loses just the trailing
  // separator.
  const struct {
    const char* input;
    std::string expected;
  } cases[] = {
      {"d:", "D:\\"},
      {"  C:/ ", "C:\\"},
      {"d:\\\\", "D:\\"},
      {"\\\\nas\\design\\", "\\\\nas\\design"},
      {"D:/Lib/", "D:/Lib"},
      {"/Volumes/Design/", "/Volumes/Design"},
      {"design/2024", ""},
      {"/", ""},
      {"\\\\", ""},
      {"", ""},
      {"~/lib", home + "/lib"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_root_config_path(c.input), c.expected) << c.input;
  }
}

TEST(LibraryRoots, DedupesByFoldedKeyKeepingFirstForm) {
  EXPECT_EQ(root_dedupe_key("D:\\Lib"), root_dedupe_key("d:/lib/"));
  // The key uses full case folding, where ß equals ss; plain lower-casing would keep these two
  // apart.
  EXPECT_EQ(root_dedupe_key("/Volumes/Straße/"), root_dedupe_key("/volumes/STRASSE"));
  // Four entries fold into two. The first spelling and position stay, but the enabled flags are
  // combined: "D:\Lib" is off and its later twin "d:/lib/" is on, so the kept root is on. "/a"
  // stays on although "/A/" is off.
  const auto roots =
      dedupe_library_roots({{"D:\\Lib", false}, {"/a", true}, {"d:/lib/", true}, {"/A/", false}});
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], (LibraryRoot{"D:\\Lib", true}));
  EXPECT_EQ(roots[1], (LibraryRoot{"/a", true}));
}

TEST(LibraryRoots, NormalizesStoredRootLists) {
  // A bare string counts as an enabled root. The relative path, the number and the object without
  // a path are dropped one by one, so a bad entry does not cost the user the good ones.
  const auto raw = *core::json_parse(
      R"(["/a", {"path": " /b/ ", "enabled": false}, {"path": "relative"}, 7, {"enabled": true}])");
  const auto roots = normalize_library_roots(raw, "/fallback");
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], (LibraryRoot{"/a", true}));
  EXPECT_EQ(roots[1], (LibraryRoot{"/b", false}));

  // A value that is not a list gives way to the fallback, which is normalised as well: "/fb/"
  // becomes "/fb". A relative fallback adds no root.
  EXPECT_EQ(normalize_library_roots(core::Json("not a list"), "/fb/"),
            (std::vector<LibraryRoot>{{"/fb", true}}));
  EXPECT_TRUE(normalize_library_roots(core::Json::array(), "rel").empty());
}

TEST(LibraryRoots, PrimaryRoot) {
  // The primary root is the first enabled one, or the first of all when none is enabled, or empty
  // for an empty list.
  EXPECT_EQ(primary_library_root_path({}), "");
  EXPECT_EQ(primary_library_root_path({{"/a", false}, {"/b", true}}), "/b");
  EXPECT_EQ(primary_library_root_path({{"/a", false}, {"/b", false}}), "/a");
}

class LibraryRootsConfig : public TempDirTest {};

TEST_F(LibraryRootsConfig, LoadsRootsWithFallbacks) {
  // A config with just the single "root" key still loads as one enabled root and wins over the
  // path passed in, which is used further down once the config is empty.
  settings::write_config(*core::json_parse(R"({"root": "/Volumes/Design"})"));
  auto paths = load_configured_paths("/cli");
  EXPECT_EQ(paths.roots, (std::vector<LibraryRoot>{{"/Volumes/Design", true}}));

  settings::write_config(core::Json::object());
  paths = load_configured_paths("/cli/root/");
  EXPECT_EQ(paths.roots, (std::vector<LibraryRoot>{{"/cli/root", true}}));
  EXPECT_FALSE(paths.cloud_cache_custom);
  EXPECT_FALSE(paths.local_cache_custom);
  EXPECT_EQ(paths.cloud_cache_root, "");
}

TEST_F(LibraryRootsConfig, ReadsCacheRootsAndTheLegacyKey) {
  // The old cache_root key fills the cloud or the local slot depending on the path: a UNC path
  // goes to the cloud side, a local path to the local side. In the third case the newer
  // local_cache_root wins over it. A relative or empty value leaves the root empty and its custom
  // flag false.
  const struct {
    const char* config;
    std::string cloud;
    bool cloud_custom;
    std::string local;
    bool local_custom;
  } cases[] = {
      {R"({"cache_root": "\\\\nas\\cache"})", "\\\\nas\\cache", true, "", false},
      {R"({"cache_root": "/Users/me/cache"})", "", false, "/Users/me/cache", true},
      {R"({"cache_root": "/old", "local_cache_root": "/new"})", "", false, "/new", true},
      {R"({"cloud_cache_root": " relative ", "local_cache_root": ""})", "", false, "", false},
  };
  for (const auto& c : cases) {
    settings::write_config(*core::json_parse(c.config));
    const auto paths = load_configured_paths("");
    EXPECT_EQ(paths.cloud_cache_root, c.cloud) << c.config;
    EXPECT_EQ(paths.cloud_cache_custom, c.cloud_custom) << c.config;
    EXPECT_EQ(paths.local_cache_root, c.local) << c.config;
    EXPECT_EQ(paths.local_cache_custom, c.local_custom) << c.config;
  }
}

TEST_F(LibraryRootsConfig, SavesRootsAndCacheKeys) {
  // The unrelated key has to survive each save, and the old cache_root is there to be removed
  // further down.
  settings::write_config(*core::json_parse(R"({"other": 1, "cache_root": "/old"})"));
  // "/b" and "/B/" are one root, so three entries are stored as two, and "/b" stays enabled.
  save_configured_roots({{"/a", false}, {"/b", true}, {"/B/", false}});
  auto config = settings::read_config();
  EXPECT_EQ(core::json_compact(config["roots"]),
            R"([{"path":"/a","enabled":false},{"path":"/b","enabled":true}])");
  // The single "root" key is kept in step with the primary root, here the first enabled one; after
  // the next save, where none is enabled, it is the first in the list.
  EXPECT_EQ(config["root"], "/b");
  EXPECT_EQ(config["other"], 1);

  save_configured_roots({{"/x", false}, {"/y", false}});
  EXPECT_EQ(settings::read_config()["root"], "/x");

  // Saving the cloud root also removes the old cache_root key, so the loader cannot pick that
  // value up again.
  save_configured_cloud_cache_root("/cloud");
  config = settings::read_config();
  EXPECT_EQ(config["cloud_cache_root"], "/cloud");
  EXPECT_FALSE(config.contains("cache_root"));
  // Clearing a cache root stores an empty string, which the loader reads as not set.
  save_configured_local_cache_root("");
  EXPECT_EQ(settings::read_config()["local_cache_root"], "");

  // This replaces the whole list with one enabled root.
  save_configured_root("/only");
  EXPECT_EQ(load_configured_paths("").roots, (std::vector<LibraryRoot>{{"/only", true}}));
}

TEST_F(LibraryRootsConfig, ParsesSubmittedRoots) {
  testing::write_file(dir_ / "file.png");
  std::filesystem::create_directories(dir_ / "lib");
  const std::string lib = (dir_ / "lib").string();
  // The disabled root is accepted although its folder does not exist, the trailing slash is
  // removed and the empty entry is skipped.
  auto roots = parse_library_roots_payload(core::Json{
      {"roots", {lib + "/", core::Json{{"path", "/Volumes/offline"}, {"enabled", false}}, ""}}});
  EXPECT_EQ(roots, (std::vector<LibraryRoot>{{lib, true}, {"/Volumes/offline", false}}));

  const std::string file = (dir_ / "file.png").string();
  // A value that is not a list, null included, is a format error. A missing key and a list of
  // blanks both ask for at least one path. A relative path gets a hint with example absolute
  // paths, and a path to a file is named in its message.
  const struct {
    core::Json payload;
    std::string message;
  } failures[] = {
      {core::Json{{"roots", "x"}}, "素材库路径提交格式错误"},
      {core::Json{{"roots", nullptr}}, "素材库路径提交格式错误"},
      {core::Json::object(), "请至少添加一个素材库路径"},
      {core::Json{{"roots", {"  "}}}, "请至少添加一个素材库路径"},
      {core::Json{{"roots", {"design/2024"}}},
       "请填写绝对路径，例如 D:\\设计素材 或 \\\\服务器\\共享盘\\素材"},
      {core::Json{{"roots", {file}}}, "路径不是文件夹：" + file},
  };
  for (const auto& f : failures) {
    try {
      parse_library_roots_payload(f.payload);
      ADD_FAILURE() << "accepted " << f.payload.dump();
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()), f.message);
    }
  }
}

TEST_F(LibraryRootsConfig, ReportsAvailability) {
  std::filesystem::create_directories(dir_ / "ok");
  testing::write_file(dir_ / "file");
  const std::string ok = (dir_ / "ok").string(), file = (dir_ / "file").string();
  // A plain file counts as missing because a root must be a folder. The disabled root is not
  // reported, although it does not exist either.
  const std::vector<LibraryRoot> roots = {
      {ok, true}, {"/missing/1", true}, {file, true}, {"/missing/off", false}};
  EXPECT_EQ(missing_enabled_roots(roots), (std::vector<std::string>{"/missing/1", file}));
  EXPECT_EQ(available_enabled_roots(roots), (std::vector<LibraryRoot>{{ok, true}}));
  // One usable enabled root is enough; an existing folder that is switched off does not count.
  EXPECT_TRUE(roots_available(roots));
  EXPECT_FALSE(roots_available({{ok, false}}));

  // Disabled roots are listed too, and exists and is_dir are separate, so a file shows as existing
  // but not as a folder. Comparing the compact text also fixes the order of the keys.
  const auto payload = roots_payload({{ok, true}, {file, false}});
  EXPECT_EQ(core::json_compact(payload),
            R"([{"path":")" + ok +
                R"(","enabled":true,"exists":true,"is_dir":true,"is_cloud":false},)" +
                R"({"path":")" + file +
                R"(","enabled":false,"exists":true,"is_dir":false,"is_cloud":false}])");

  // The message depends on the cause: nothing ticked, ticked paths that are missing, or a general
  // text when the ticked root is in fact there.
  EXPECT_EQ(root_unavailable_message({{ok, false}}), "请至少勾选一个素材库文件夹。");
  EXPECT_EQ(root_unavailable_message({{"/m1", true}, {"/m2", true}}),
            "已勾选的素材库路径当前不可用：/m1；/m2。请先挂载共享盘，或取消勾选不可用路径。");
  // Only the first three missing paths are named; the number after them is the total, 4, not the
  // one left over.
  EXPECT_EQ(root_unavailable_message({{"/m1", true}, {"/m2", true}, {"/m3", true}, {"/m4", true}}),
            "已勾选的素材库路径当前不可用：/m1；/m2；/m3 等 4 "
            "个路径。请先挂载共享盘，或取消勾选不可用路径。");
  EXPECT_EQ(root_unavailable_message({{ok, true}}), "素材库路径当前不可用。");
}

}  // namespace
}  // namespace zuno::library
