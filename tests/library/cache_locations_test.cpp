// Cache roots, their checks, and the cached counts kept by LocationState.
#include "library/cache_locations.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/error.hpp"
#include "library/location_fakes.hpp"
#include "library/location_state.hpp"
#include "settings/config.hpp"
#include "settings/data_dir.hpp"

namespace zuno::library {
namespace {

using testing::FakeProbe;
using testing::ProbeScope;
using testing::ServiceScope;
using testing::TempDirTest;

// The share's mount point comes from the fake mount table in SetUp. The cache folder is expected
// directly inside the library root.
const std::string CLOUD_ROOT = "/Volumes/design/" + std::string(CACHE_FOLDER_NAME);

// A counter that blocks until released, standing for a folder listing on a dead share.
struct Gate {
  std::promise<void> started;
  std::promise<void> opener;
  // This is taken from opener in the constructor, so opener must stay declared before it. Being
  // shared, it lets later counter calls wait too, and they pass at once when the gate is open.
  std::shared_future<void> release;
  // Atomic, because the counters run on other threads while the test reads the number.
  std::atomic<int> calls{0};
  Gate() : release(opener.get_future().share()) {}
};

// Waits (without asserting on time) until the condition holds or a generous limit passes.
template <class F>
bool eventually(F condition) {
  // The limit bounds a failing run alone; a passing one returns at the first poll that finds the
  // condition true. steady_clock is not moved by changes to the system time.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Each test sees a made-up macOS host instead of the real one. Its mount table has a local disk at
// / and an SMB share at /Volumes/design, and this decides which paths count as cloud paths.
class CacheLocations : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    probe_ = std::make_shared<FakeProbe>(HostSystem::macos);
    probe_->mount =
        "/dev/disk1 on / (apfs, local, journaled)\n"
        "//NAS/design on /Volumes/design (smbfs, nodev, nosuid, mounted by user)\n";
    // The probe is filled in before it is installed, so no code sees it with an empty mount table.
    scope_.emplace(probe_);
  }
  void TearDown() override {
    // The scope ends before the base class tears down, in the reverse order of SetUp.
    scope_.reset();
    TempDirTest::TearDown();
  }
  std::string local_default() const { return (dir_ / "data" / "preview-cache").string(); }

  // The pointer is shared with the scope, so a test can still change the probe after it is
  // installed.
  std::shared_ptr<FakeProbe> probe_;
  std::optional<ProbeScope> scope_;
};

TEST_F(CacheLocations, DefaultsAndMissingKinds) {
  const std::vector<LibraryRoot> roots = {{"/Users/me/lib", true}, {"/Volumes/design", true}};
  EXPECT_EQ(default_local_cache_root(), local_default());
  // The first root is on the local disk, so the cloud default comes from the second one, on the
  // share.
  EXPECT_EQ(default_cloud_cache_root(roots), CLOUD_ROOT);
  // A UNC path counts as a cloud root without an entry in the mount table and with its flag false.
  // Its trailing backslash is not doubled.
  EXPECT_EQ(default_cloud_cache_root({{"\\\\NAS\\d\\", false}}),
            "\\\\NAS\\d\\" + std::string(CACHE_FOLDER_NAME));
  // Without a cloud root there is no share to hold the folder, so the default falls back to a
  // placeholder under the local cache.
  EXPECT_EQ(default_cloud_cache_root({{"/Users/me/lib", true}}),
            local_default() + "/cloud-placeholder");

  // Empty paths with false flags mean that neither cache root was chosen, so the state works out
  // the defaults.
  ServiceScope service(ConfiguredPaths{roots, "", false, "", false});
  LocationState& state = service.state();
  // The mapping is read from the mount line //NAS/design on /Volumes/design.
  EXPECT_EQ(state.get_share_mappings(),
            (std::vector<ShareMapping>{{"/Volumes/design", "NAS", "design"}}));
  EXPECT_EQ(state.get_cloud_cache_root(), CLOUD_ROOT);
  EXPECT_EQ(state.get_local_cache_root(), local_default());
  // The display value stays empty while the default is in use, although the effective root above
  // is already known.
  EXPECT_EQ(state.get_cloud_cache_root_display(), "");
  // The local default needs no choosing; the cloud one does.
  EXPECT_EQ(cache_paths_missing_for_index(state), "云盘");
  state.set_cloud_cache_root("/cache/cloud");
  EXPECT_EQ(cache_paths_missing_for_index(state), "");
  EXPECT_EQ(state.get_cloud_cache_root_display(), "/cache/cloud");
  state.set_local_cache_root("/cache/local");
  EXPECT_EQ(cache_paths_missing_for_index(state), "");

  state.set_roots({{"/Users/me/lib", true}, {"/Volumes/design", false}});
  EXPECT_EQ(cache_paths_missing_for_index(state), "");
  // The false argument stores the path as not custom, and a local root in that state still does
  // not count as missing.
  state.set_local_cache_root(local_default(), false);
  EXPECT_EQ(cache_paths_missing_for_index(state), "");
  // All roots include the local default, with the local one first. The countable list leaves it
  // out because it was not chosen.
  EXPECT_EQ(state.get_all_cache_roots(),
            (std::vector<std::string>{local_default(), "/cache/cloud"}));
  EXPECT_EQ(state.get_countable_cache_roots(), (std::vector<std::string>{"/cache/cloud"}));
}

TEST_F(CacheLocations, NonCustomRootsFollowTheRoots) {
  ServiceScope service(ConfiguredPaths{{{"/Users/me/lib", true}}, "", false, "", false});
  LocationState& state = service.state();
  EXPECT_EQ(state.get_cloud_cache_root(), local_default() + "/cloud-placeholder");
  // The cloud root was not chosen here either, but with no library root on a share it is not
  // needed.
  EXPECT_EQ(cache_paths_missing_for_index(state), "");
  // A snapshot must exist before the roots change, or the check for its removal would pass without
  // proving anything.
  state.store_cache_counts_for_tests(CacheCounts{"r", true, 1, 1, 2},
                                     LocationState::count_clock_now());
  state.set_roots({{"/Volumes/design/lib", true}});
  // The folder goes into the library root itself and not into the mount point above it.
  EXPECT_EQ(state.get_cloud_cache_root(), "/Volumes/design/lib/" + std::string(CACHE_FOLDER_NAME));
  EXPECT_EQ(state.get_cached_cache_counts(), std::nullopt);  // the default moved
  EXPECT_EQ(state.get_root(), "/Volumes/design/lib");
  state.set_root("/Users/x");
  // set_root replaces the whole list by one entry whose flag is true.
  EXPECT_EQ(state.get_roots(), (std::vector<LibraryRoot>{{"/Users/x", true}}));
}

TEST_F(CacheLocations, ServesLibraryFilesFromTheirCacheRoot) {
  // With no service running, even a path on the share uses the local root.
  EXPECT_EQ(cache_dir_for_path("/Volumes/design/a.png"), local_default());
  settings::write_config(core::Json{{"local_cache_root", "/saved/cache"}});
  EXPECT_EQ(active_cache_root(), "/saved/cache");
  EXPECT_EQ(thumb_dir_for_path("/Users/a.png"), std::filesystem::path("/saved/cache/thumbs"));
  // A relative path in the settings is ignored, and the default is used again.
  settings::write_config(core::Json{{"local_cache_root", "relative"}});
  EXPECT_EQ(active_cache_root(), local_default());

  // The roots given to the service now win over the settings file, which still holds the relative
  // path.
  ServiceScope service(ConfiguredPaths{{{"/Volumes/design", true}}, "/c", true, "/l", true});
  EXPECT_EQ(cache_dir_for_path("/Volumes/design/a.png"), "/c");
  EXPECT_EQ(preview_dir_for_path("/Volumes/design/a.psd"), std::filesystem::path("/c/previews"));
  EXPECT_EQ(cache_dir_for_path("/Users/me/a.png"), "/l");
  // This share is not in the mount table; the UNC form alone makes it a cloud path.
  EXPECT_EQ(cache_dir_for_path("\\\\NAS\\x\\a.png"), "/c");
  EXPECT_EQ(active_cache_root(), "/l");
}

TEST_F(CacheLocations, ChecksChosenFolders) {
  testing::write_file(dir_ / "file");
  const std::string file = (dir_ / "file").string();
  try {
    ensure_cache_root(file);
    // Reached if nothing was thrown; without it the test would pass although the file was
    // accepted.
    ADD_FAILURE() << "accepted a file";
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.what()), "路径不是文件夹：" + file);
  }
  // Neither folder level exists yet, so both have to be created.
  ensure_cache_root((dir_ / "new" / "cache").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "new" / "cache"));

  // The folder x does not exist, so the dots must be resolved without asking the disk for it.
  EXPECT_TRUE(is_relative_to_path(dir_ / "new" / "x" / ".." / "cache", dir_ / "new"));
  EXPECT_TRUE(is_relative_to_path(dir_, dir_ / "."));
  // The text of new is a prefix of newer, so this holds only when whole path components are
  // compared.
  EXPECT_FALSE(is_relative_to_path(dir_ / "newer", dir_ / "new"));
  // The path begins inside new but leaves it through the dots.
  EXPECT_FALSE(is_relative_to_path(dir_ / "new" / ".." / "file", dir_ / "new"));

  EXPECT_FALSE(cache_root_has_cache((dir_ / "new" / "cache").string()));
  // An empty subfolder does not make a cache; a file in one of them does, as the next steps show.
  std::filesystem::create_directories(dir_ / "new" / "cache" / "thumbs");
  EXPECT_FALSE(cache_root_has_cache((dir_ / "new" / "cache").string()));
  testing::write_file(dir_ / "new" / "cache" / "previews" / "a.png");
  EXPECT_TRUE(cache_root_has_cache((dir_ / "new" / "cache").string()));
  EXPECT_FALSE(cache_root_has_cache(""));
}

TEST_F(CacheLocations, CountsCacheFiles) {
  const auto a = dir_ / "a", b = dir_ / "b";
  testing::write_file(a / "thumbs" / "1.jpg");
  testing::write_file(a / "thumbs" / ".DS_Store");
  testing::write_file(a / "thumbs" / ".hidden" / "2.jpg");
  testing::write_file(a / "previews" / "sub" / "3.png");
  testing::write_file(b / "thumbs" / "4.jpg");
  // The hidden file and the file in the hidden folder are left out, while the one in the plain
  // subfolder counts. That leaves one preview and one thumbnail.
  EXPECT_EQ(count_cache_files(a.string()), (CacheCounts{a.string(), true, 1, 1, 2}));
  EXPECT_EQ(count_cache_files((dir_ / "none").string()),
            (CacheCounts{(dir_ / "none").string(), false, 0, 0, 0}));
  // The empty root is skipped and does not appear in the joined name.
  const auto combined = combine_cache_counts({a.string(), "", b.string()});
  EXPECT_EQ(core::json_compact(combined.to_json()),
            R"({"root":")" + a.string() + " + " + b.string() +
                R"(","exists":true,"previews":1,"thumbs":2,"total":3})");
  // A null total tells an unknown count from a real zero, and the two partial counts are left out
  // altogether.
  EXPECT_EQ(core::json_compact(CacheCounts::placeholder().to_json()),
            R"({"root":"","exists":false,"total":null,"slow":true})");
}

TEST_F(CacheLocations, ServesFreshSnapshotsAndCountsAgainOnDemand) {
  ServiceScope service(ConfiguredPaths{});
  LocationState& state = service.state();
  EXPECT_EQ(state.get_cache_counts(0), (CacheCounts{"", false, 0, 0, 0}));  // nothing custom

  std::atomic<int> calls{0};
  state.set_cache_counter([&calls](const std::vector<std::string>&) {
    ++calls;
    return CacheCounts{"new", true, 5, 5, 10};
  });
  const CacheCounts old{"old", true, 2, 10, 12};
  // An age of 3 is within the default limits of both getters, so neither runs the counter.
  state.store_cache_counts_for_tests(old, LocationState::count_clock_now() - 3);
  EXPECT_EQ(state.get_cache_counts(), old);
  EXPECT_EQ(state.get_cache_counts_nonblocking(), old);
  EXPECT_EQ(calls, 0);
  // A maximum age of 0 refuses the snapshot and counts again. The result is stored, so the next
  // request with a limit of 2.0 is served from it.
  EXPECT_EQ(state.get_cache_counts(0).root, "new");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(state.get_cache_counts(2.0).root, "new");
  EXPECT_EQ(calls, 1);
}

TEST_F(CacheLocations, NotesCreatedFiles) {
  ServiceScope service(ConfiguredPaths{});
  LocationState& state = service.state();
  // There is no snapshot to adjust, and noting a file must not create one.
  note_cache_file_created("thumbs");
  EXPECT_EQ(state.get_cached_cache_counts(), std::nullopt);
  // The fields after the flag are previews, thumbnails and total. One new thumbnail turns 10 and
  // 12 into 11 and 13, while an amount of 0 and an unknown kind change nothing. The old time of 0
  // does not matter, since this getter ignores age.
  state.store_cache_counts_for_tests(CacheCounts{"r", true, 2, 10, 12}, 0);
  note_cache_file_created("thumbs");
  state.note_cache_file_created("previews", 0);
  state.note_cache_file_created("other", 3);
  EXPECT_EQ(state.get_cached_cache_counts(), (CacheCounts{"r", true, 2, 11, 13}));
  invalidate_cache_counts();
  EXPECT_EQ(state.get_cached_cache_counts(), std::nullopt);
}

TEST_F(CacheLocations, AHangingCountNeverBlocksBeyondTheBudget) {
  ServiceScope service(ConfiguredPaths{{}, "/c", true, "", false});
  LocationState& state = service.state();
  auto gate = std::make_shared<Gate>();
  // The counter holds its own share of the gate, because it may still be running on another thread
  // when the test body ends.
  state.set_cache_counter([gate](const std::vector<std::string>& roots) {
    // A promise may be set once, so just the first call announces itself.
    if (++gate->calls == 1) gate->started.set_value();
    gate->release.wait();
    return CacheCounts{roots.empty() ? "" : roots[0], true, 1, 2, 3};
  });
  state.set_cache_count_budget(0.05);

  // The count hangs at the gate, so the call gives up after the budget of 0.05 and returns the
  // placeholder.
  EXPECT_EQ(state.get_cache_counts(0), CacheCounts::placeholder());
  // The number of calls is checked below, so the counter must really have started by then.
  gate->started.get_future().wait();
  EXPECT_EQ(state.get_cache_counts(0), CacheCounts::placeholder());
  const CacheCounts pending = state.get_cache_counts_nonblocking();
  EXPECT_TRUE(pending.refreshing);
  EXPECT_TRUE(pending.slow);
  EXPECT_EQ(gate->calls, 1);  // one counter at a time

  gate->opener.set_value();
  // The count that outlived its callers still stores its result, and later requests use it without
  // counting again.
  ASSERT_TRUE(eventually([&] { return state.get_cached_cache_counts().has_value(); }));
  EXPECT_EQ(state.get_cache_counts(), (CacheCounts{"/c", true, 1, 2, 3}));
  EXPECT_EQ(gate->calls, 1);
  // With a maximum age of 0 the old numbers are returned at once, marked as refreshing, while a
  // new count starts.
  const CacheCounts stale = state.get_cache_counts_nonblocking(0);
  EXPECT_EQ(stale.root, "/c");
  EXPECT_TRUE(stale.refreshing);
}

TEST_F(CacheLocations, IndexCountsRunOneCounterPerRootList) {
  ServiceScope service(ConfiguredPaths{});
  LocationState& state = service.state();
  auto gate = std::make_shared<Gate>();
  state.set_index_counter([gate](const std::vector<std::string>& paths) {
    ++gate->calls;
    gate->release.wait();
    std::map<std::string, long long> counts;
    // The length of the path serves as its count, so /a gives 2 and /bb gives 3 and mixed-up
    // entries would show.
    for (const auto& p : paths) counts[p] = static_cast<long long>(p.size());
    return counts;
  });
  const std::vector<LibraryRoot> roots = {{"/a", true}, {"/bb", false}};
  const IndexCounts unknown = {{"/a", std::nullopt}, {"/bb", std::nullopt}};
  // The second value says that a count is pending. Asking again while it runs gives the same
  // answer and starts no second counter.
  EXPECT_EQ(state.get_index_counts_nonblocking(roots), std::make_pair(unknown, true));
  EXPECT_EQ(state.get_index_counts_nonblocking(roots), std::make_pair(unknown, true));
  gate->opener.set_value();
  // Polling uses the getter itself, so the call number checked next also shows that finished
  // results are reused.
  ASSERT_TRUE(eventually([&] { return !state.get_index_counts_nonblocking(roots).second; }));
  EXPECT_EQ(gate->calls, 1);
  EXPECT_EQ(state.get_index_counts_nonblocking(roots).first, (IndexCounts{{"/a", 2}, {"/bb", 3}}));

  // A different list has no result yet. The gate is already open, so this count ends by itself.
  EXPECT_TRUE(state.get_index_counts_nonblocking({{"/c", true}}).second);
  ASSERT_TRUE(eventually([&] {
    return !state.get_index_counts_nonblocking({{"/c", true}}).second;
  }));
  EXPECT_EQ(gate->calls, 2);
  state.invalidate_index_counts();
  // After the invalidation the same list is pending again instead of returning its old count.
  EXPECT_TRUE(state.get_index_counts_nonblocking({{"/c", true}}).second);
}

}  // namespace
}  // namespace zuno::library
