/*
 * Checks scope ids, the strings that limit a search to one library root or a folder below it, in
 * the form root:N/folder/folder. The tests follow an id from parsing, through resolving it to real
 * paths, to counting indexed images and listing child folders. Index rows can name paths that do
 * not exist, which lets the tests cover roots that are offline and folders that are gone from
 * disk.
 */
#include "search/scopes.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/error.hpp"
#include "library/cache_locations.hpp"
#include "search/scope_counts.hpp"
#include "search/search_fixture.hpp"

namespace zuno::search {
namespace {

namespace fs = std::filesystem;
using testing::Row;
using testing::TempIndex;

// An empty result means fn returned normally, which is why accepted ids are listed with "" in the
// tables. Exceptions other than core::Error pass through and fail the test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.what();
  }
  return "";
}

// Root numbers count enabled roots only. With /off disabled, root:1 is /b/素材 and root:2 is already
// out of range, although the list has three entries. A bare folder name without the root prefix is
// accepted only while there is a single root, since otherwise it would be ambiguous.
TEST(SearchScopes, ParseScopeIdMessages) {
  std::vector<library::LibraryRoot> two = {{"/a/素材", true}, {"/off", false}, {"/b/素材", true}};
  std::vector<library::LibraryRoot> one = {{"/a/素材", true}};
  struct Case {
    const std::vector<library::LibraryRoot>* roots;
    const char* id;
    const char* error;
  } cases[] = {
      {&two, "root:2", "搜索范围已失效，请重新选择范围"},
      {&two, "root:x", "搜索范围格式不正确，请重新选择范围"},
      {&two, "root:", "搜索范围格式不正确，请重新选择范围"},
      {&two, "root:0/a/../b", "搜索范围格式不正确，请重新选择范围"},
      {&two, "root:0/a\\b", "搜索范围格式不正确，请重新选择范围"},
      {&two, "海报", "搜索范围格式不正确，请重新选择范围"},
      {&one, "海报", ""},
      {&two, "root:1/ 海报 //2024/", ""},
      {&two, "  ", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { parse_scope_id(*c.roots, c.id); }), c.error) << c.id;

  auto legacy = parse_scope_id(one, "海报");
  EXPECT_EQ(legacy.root_index, 0u);
  EXPECT_EQ(legacy.segments, std::vector<std::string>{"海报"});
  // Segments are trimmed and empty ones dropped, so the doubled and trailing slashes leave just
  // two. scope_id_from_parts below applies the same cleaning when it builds an id.
  auto parsed = parse_scope_id(two, "root:1/ 海报 //2024/");
  EXPECT_EQ(parsed.root_index, 1u);
  EXPECT_EQ(parsed.segments, (std::vector<std::string>{"海报", "2024"}));
  EXPECT_EQ(parsed.enabled_roots, (std::vector<std::string>{"/a/素材", "/b/素材"}));
  EXPECT_EQ(scope_id_from_parts(1, {" 海报 ", "", "2024"}), "root:1/海报/2024");
}

// Labels are handed out in order. The first root takes 素材, the second adds its parent folder to
// differ, and the third finds both forms taken and falls back to its full path.
TEST(SearchScopes, RootLabelsStayUniqueInOrder) {
  EXPECT_EQ(library_root_labels({"/Volumes/A/素材", "/Volumes/B/素材", "/Volumes/C/B/素材"}),
            (std::vector<std::string>{"素材", "B/素材", "/Volumes/C/B/素材"}));
  // A drive root has no folder name to shorten to, so it is kept as it is.
  EXPECT_EQ(library_root_label("D:\\"), "D:\\");
  EXPECT_EQ(library_root_label("/Volumes/lib/"), "lib");
}

TEST(SearchScopes, ResolveFoldersOnDiskAndOffline) {
  TempIndex idx;
  // Both roots end in the same folder name, so only the number in the id tells them apart.
  fs::path a = idx.dir() / "A" / "素材", b = idx.dir() / "B" / "素材";
  fs::create_directories(a / "海报");
  fs::create_directories(b / "海报" / "2024");
  std::vector<library::LibraryRoot> roots = {{a.string(), true}, {b.string(), true}};

  auto folder = resolve_scope_paths(roots, "root:1/海报/2024");
  EXPECT_EQ(folder.paths, std::vector<std::string>{(b / "海报" / "2024").string()});
  EXPECT_EQ(folder.label, "素材 / 海报 / 2024");
  auto root = resolve_scope_paths(roots, "root:0");
  EXPECT_EQ(root.paths, std::vector<std::string>{a.string()});
  EXPECT_EQ(root.label, "素材库：素材");
  // An empty id selects every enabled root.
  auto all = resolve_scope_paths(roots, "");
  EXPECT_EQ(all.paths, (std::vector<std::string>{a.string(), b.string()}));
  EXPECT_EQ(all.label, "全部素材");
  EXPECT_EQ(error_of([&] { resolve_scope_paths(roots, "root:0/海报/2025"); }),
            "搜索范围不存在：海报/2025");

  // The link target exists but lies above the root, so this must fail the containment check rather
  // than the existence check.
  fs::create_directory_symlink(idx.dir(), a / "outside");
  EXPECT_EQ(error_of([&] { resolve_scope_paths(roots, "root:0/outside"); }),
            "搜索范围不在素材库内");

  // A share that is not mounted: folders are taken on trust.
  std::vector<library::LibraryRoot> offline = {{"/Volumes/gone/素材", true}};
  auto unchecked = resolve_scope_paths(offline, "root:0/海报");
  EXPECT_EQ(unchecked.paths, std::vector<std::string>{"/Volumes/gone/素材/海报"});
}

// Seven rows lie under the root. Dot folders and the cache folder count towards that total but are
// not offered as folders, and a.png sits in no folder. Banner reaches 2 because backslash and
// slash paths are grouped together.
TEST(SearchScopes, CountsSkipDotFoldersAndTheSharedCache) {
  TempIndex idx;
  const std::string root = "/Volumes/gone/lib";
  const std::string cache = std::string(library::CACHE_FOLDER_NAME);
  for (const std::string& p :
       std::vector<std::string>{"/a.png", "/海报/1.png", "/海报/2024/2.png", "/.cache/x.png",
                                "/" + cache + "/thumbs/y.png", "\\Banner\\z.png", "/Banner/w.png"})
    idx.add(Row{root + p});
  // These two rows guard the prefix match: lib2 merely starts with the same text, and Lib differs
  // only in case. Neither may be counted under lib.
  idx.add(Row{"/Volumes/gone/lib2/x.png"});
  idx.add(Row{"/Volumes/gone/Lib/x.png"});

  auto counts = indexed_scope_counts_by_root(idx.db_path(), {root});
  EXPECT_EQ(counts.per_root[root], 7);
  EXPECT_EQ(counts.folders[root], (CountMap{{"Banner", 2}, {"海报", 2}}));
  EXPECT_EQ(count_indexed(idx.db_path(), root), 7);
  // An empty string is a root that matches nothing, while nullopt means no restriction and counts
  // all 9 rows.
  EXPECT_EQ(count_indexed(idx.db_path(), std::string()), 0);
  EXPECT_EQ(count_indexed(idx.db_path(), std::nullopt), 9);
  // Overlapping roots count an image once: the two images under 海报 are already among the 7. Blank
  // entries are ignored.
  EXPECT_EQ(count_indexed_roots(idx.db_path(), std::vector<std::string>{root, root + "/海报", " "}),
            7);
  EXPECT_EQ(count_indexed_roots(idx.db_path(), std::vector<std::string>{"  "}), 0);
  EXPECT_EQ(count_indexed_by_root(idx.db_path(), {root, "/Volumes/gone/Lib"}),
            (CountMap{{root, 7}, {"/Volumes/gone/Lib", 1}}));
  EXPECT_EQ(indexed_descendant_count(root + "/海报", idx.db_path()), 2);

  // The root is offline: the folder options come from the index.
  std::vector<library::LibraryRoot> roots = {{root, true}};
  auto options = list_scope_options(roots, idx.db_path());
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0]["name"], "Banner");
  EXPECT_EQ(options[0]["scope_id"], "root:0/Banner");
  EXPECT_EQ(options[0]["rel_path"], "root:0/Banner");
  EXPECT_EQ(options[0]["folder"], "Banner");
  EXPECT_EQ(options[0]["indexed_count"], 2);
  EXPECT_EQ(options[1]["name"], "海报");
}

TEST(SearchScopes, TreeMergesDiskAndIndex) {
  TempIndex idx;
  fs::path root = idx.dir() / "lib";
  // Each entry covers one source: new-empty exists only on disk, deleted only in the index, and
  // .hidden must not be listed. x.png adds to the root's count without creating a child.
  fs::create_directories(root / "new-empty");
  fs::create_directories(root / ".hidden");
  idx.add(Row{(root / "deleted" / "a.png").string()});
  idx.add(Row{(root / "x.png").string()});
  std::vector<library::LibraryRoot> roots = {{root.string(), true},
                                             {(idx.dir() / "other").string(), true}};

  auto top = list_scope_children(roots, "", idx.db_path());
  EXPECT_EQ(top["scope_id"], "");
  EXPECT_EQ(top["label"], "全部素材");
  EXPECT_TRUE(top["parent_scope_id"].is_null());
  EXPECT_FALSE(top.contains("indexed_count"));
  ASSERT_EQ(top["children"].size(), 2u);
  EXPECT_EQ(top["children"][0]["name"], "素材库：lib");
  EXPECT_EQ(top["children"][0]["indexed_count"], 2);

  auto node = list_scope_children(roots, "root:0", idx.db_path());
  EXPECT_EQ(node["parent_scope_id"], "");
  EXPECT_EQ(node["label"], "素材库：lib");
  EXPECT_EQ(node["indexed_count"], 2);
  // Comparing the serialized text also pins the key order and the order of the children.
  EXPECT_EQ(core::json_compact(node["children"]),
            R"([{"name":"deleted","scope_id":"root:0/deleted","indexed_count":1},)"
            R"({"name":"new-empty","scope_id":"root:0/new-empty","indexed_count":0}])");
  // A folder known only from the index is listed, but opening it fails because its root is on disk
  // and the folder is not.
  EXPECT_EQ(error_of([&] { list_scope_children(roots, "root:0/deleted", idx.db_path()); }),
            "搜索范围不存在：deleted");
  auto empty = list_scope_children(roots, "root:0/new-empty", idx.db_path());
  EXPECT_EQ(empty["parent_scope_id"], "root:0");
  EXPECT_EQ(empty["label"], "lib / new-empty");
  EXPECT_EQ(empty["indexed_count"], 0);
}

}  // namespace
}  // namespace zuno::search
