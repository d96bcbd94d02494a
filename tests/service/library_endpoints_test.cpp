// The library page's endpoints through a real server on a loopback port.
#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "service/app_state.hpp"
#include "service/endpoint_test_support.hpp"
#include "service/endpoints.hpp"
#include "service/folder_dialog.hpp"
#include "settings/config.hpp"
#include "support/test_pictures.hpp"

namespace zuno::testing {
namespace {

using core::Json;

// Checks the library page's endpoints by sending requests to a fixture server and comparing the
// answer with the app state, the saved config and the log. The stats test polls until background
// counting is done, while the LibraryChanges tests can hold an index run open to see which edits
// are refused meanwhile. Folder picking goes through a fake dialog program, so no window opens.
// Keys are collected in iteration order, so comparing them pins the order of the fields as well as
// their names.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(LibraryEndpoints, StatsNeverWaitForCounting) {
  ServiceFixture::Options options;
  // Both folders end in "lib" on purpose, which sets up the label check further down.
  options.library_folders = {"a/lib", "b/lib"};
  ServiceFixture svc(options);
  const std::string cookie = svc.sign_in();
  write_png(svc.temp_root() / "a/lib/one.png", asymmetric_picture(64, 48));
  write_png(svc.temp_root() / "b/lib/two.png", asymmetric_picture(64, 48, 2));
  const std::string a = (svc.temp_root() / "a/lib").string(), b = (svc.temp_root() / "b/lib").string();
  index_roots(svc, {a, b});
  // Drops the counts left after indexing, so the first request finds none ready and has to answer
  // without them.
  svc.state().location_state().invalidate_index_counts();

  Json first = body_json(svc.get("/api/stats", cookie));
  // Null means not counted yet, which a client must keep apart from a real count of 0.
  EXPECT_EQ(first["indexed_count"], nullptr);
  EXPECT_EQ(first["index_counts_refreshing"], true);
  EXPECT_EQ(first["per_root"][0]["indexed_count"], nullptr);
  EXPECT_EQ(keys_of(first),
            (std::vector<std::string>{"root", "roots", "root_count", "enabled_root_count",
                                      "missing_roots", "root_exists", "roots_available",
                                      "indexed_count", "index_counts_refreshing", "per_root",
                                      "db_path", "cache_dir", "cloud_cache_dir", "local_cache_dir",
                                      "cache_missing", "cache_counts", "can_pick_folder",
                                      "auto_index", "share_mapping", "share_mappings",
                                      "index_status"}));
  // Offered to the own machine only, and only where a dialog can open there.
  EXPECT_EQ(first["can_pick_folder"], service::folder_dialog_available());
  EXPECT_EQ(first["auto_index"], Json({{"enabled", false}, {"interval_sec", 0}}));
  EXPECT_EQ(first["share_mapping"], nullptr);
  // Equal last folder names get distinct labels.
  EXPECT_NE(first["per_root"][0]["label"], first["per_root"][1]["label"]);

  // Declared outside the lambda so that the last polled answer is still there for the checks after
  // the wait.
  Json later;
  EXPECT_TRUE(wait_until([&] {
    later = body_json(svc.get("/api/stats", cookie));
    return later["index_counts_refreshing"] == false;
  }));
  // One picture was written into each of the two roots, giving 2 in total and 1 for the second
  // root.
  EXPECT_EQ(later["indexed_count"], 2);
  EXPECT_EQ(later["per_root"][1]["indexed_count"], 1);

  // A disabled root that does not exist counts as available and is not missing.
  auto set = svc.post_json("/api/set-roots",
                           {{"roots", Json::array({{{"path", a}, {"enabled", true}},
                                                   {{"path", b + "-gone"}, {"enabled", false}}})}},
                           svc.sign_in_admin());
  ASSERT_EQ(set.status, 200) << set.body;
  Json after = body_json(svc.get("/api/stats", cookie));
  EXPECT_EQ(after["missing_roots"], Json::array());
  EXPECT_EQ(after["per_root"][1]["available"], true);
  EXPECT_EQ(after["enabled_root_count"], 1);
}

// Fixture for requests that change the library. Its runner is held, but no run exists until a test
// calls start_run(), so tests that skip it work on an idle service.
class LibraryChanges : public ::testing::Test {
 protected:
  // Static because the initializer of svc_ calls it before the fixture is complete.
  static ServiceFixture::Options held_options(HeldRun& run) {
    ServiceFixture::Options o;
    o.state_options.runner = run.runner();
    return o;
  }
  // The run must be let go and finished before the members it uses are destroyed. The dialog
  // override is set through a free function, not on the fixture, so it is cleared here to keep a
  // fake out of later tests.
  void TearDown() override {
    run_.release();
    wait_until([&] { return !svc_.state().index_active(); });
    service::set_dialog_programs_for_tests(nullptr);
  }
  // Returns once the status reports the run, so a request sent next is sure to meet it. A failed
  // ASSERT leaves only this helper, not the calling test.
  void start_run() {
    auto r = svc_.post_json("/api/reindex", Json::object(), cookie_);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(wait_until([&] { return svc_.state().get_status().value("running", false); }));
  }
  core::HttpClientResponse post(const std::string& path, const Json& body) {
    return svc_.post_json(path, body, cookie_);
  }
  // Skips JSON serialisation so that broken text and non-object bodies can be sent as they are.
  core::HttpClientResponse post_raw(const std::string& path, const std::string& body) {
    core::HttpClientRequest raw;
    raw.method = "POST";
    raw.url = svc_.url(path);
    raw.headers = {{"Content-Type", "application/json"}};
    raw.body = body;
    return svc_.request(raw, cookie_);
  }

  // Keep this order: the service borrows the runner, and signing in needs the service. Reverse
  // destruction then removes the service before the runner.
  HeldRun run_;
  ServiceFixture svc_{held_options(run_)};
  std::string cookie_ = svc_.sign_in_admin();
};

TEST_F(LibraryChanges, SetRoot) {
  const auto other = svc_.temp_root() / "other";
  std::filesystem::create_directories(other / "sub");
  core::write_file(svc_.temp_root() / "file.txt", "x");
  // Each entry breaks a different rule: blank, not absolute, absent, and present but a file. The
  // last two messages repeat the path, so they are built from the temporary folder.
  struct Case {
    std::string root;
    std::string error;
  } cases[] = {
      {"  ", "请填写素材库路径"},
      {"relative/lib", "请填写绝对路径，例如 D:\\设计素材 或 \\\\服务器\\共享盘\\素材"},
      {(svc_.temp_root() / "nope").string(), "路径不存在：" + (svc_.temp_root() / "nope").string()},
      {(svc_.temp_root() / "file.txt").string(),
       "路径不是文件夹：" + (svc_.temp_root() / "file.txt").string()},
  };
  for (const auto& c : cases) {
    auto r = post("/api/set-root", {{"root", c.root}});
    EXPECT_EQ(r.status, 400) << c.root;
    EXPECT_EQ(body_json(r), Json({{"error", c.error}})) << c.root;
  }
  // Well-formed JSON that is not an object is refused with its own message, apart from the path
  // errors above.
  auto bad = post_raw("/api/set-root", "[1]");
  EXPECT_EQ(body_json(bad)["error"], "路径提交格式错误：JSON 内容必须是对象");

  auto ok = post("/api/set-root", {{"root", other.string()}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json a = body_json(ok);
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"root", "roots", "root_exists", "indexed_count",
                                                   "cache_dir", "cloud_cache_dir",
                                                   "local_cache_dir", "cache_counts", "folders"}));
  EXPECT_EQ(a["root"], other.string());
  EXPECT_EQ(a["root_exists"], true);
  // Nothing has been indexed under the new root, so the count is 0, while its subfolder is listed
  // straight away.
  EXPECT_EQ(a["indexed_count"], 0);
  EXPECT_EQ(a["folders"][0]["name"], "sub");
  EXPECT_EQ(svc_.state().get_root(), other.string());
  // The change has to reach the saved config as well as the live state, or it would be lost on a
  // restart.
  EXPECT_EQ(settings::read_config()["roots"][0]["path"], other.string());
  EXPECT_EQ(svc_.state().get_status()["message"], "空闲");
  EXPECT_EQ(log_records("root_updated").back()["root"], other.string());
}

// While a run is active, changes that would take a root or cache away from it get 409, whereas
// adding a root is accepted. Once the run ends, removal works again.
TEST_F(LibraryChanges, ChangesDuringARun) {
  const std::string lib = svc_.library().string();
  const auto added = svc_.temp_root() / "added";
  std::filesystem::create_directories(added);
  start_run();

  auto set_root = post("/api/set-root", {{"root", added.string()}});
  EXPECT_EQ(set_root.status, 409);
  EXPECT_EQ(body_json(set_root)["error"], "正在更新索引，请等完成后再切换素材库路径");
  auto cache = post("/api/set-cache-root", {{"cache_root", ""}});
  EXPECT_EQ(cache.status, 409);
  EXPECT_EQ(body_json(cache)["error"], "正在更新索引，请等完成后再切换预览图缓存路径");

  // The list adds one folder and unticks another. The untick alone is enough to refuse the whole
  // request.
  auto untick = post("/api/set-roots", {{"roots", Json::array({{{"path", lib}, {"enabled", false}},
                                                               {{"path", added.string()}}})}});
  EXPECT_EQ(untick.status, 409);
  EXPECT_EQ(body_json(untick)["error"],
            "正在更新索引，暂时不能移除或取消勾选素材库路径；可等索引完成后再调整（索引期间仍可继续新增文件夹）。");
  // Roots may be given as plain strings instead of objects, and then count as enabled, as the log
  // record below shows.
  auto add = post("/api/set-roots", {{"roots", Json::array({lib, added.string()})}});
  ASSERT_EQ(add.status, 200) << add.body;
  Json a = body_json(add);
  EXPECT_EQ(a["index_running"], true);
  // The new list is saved at once, but the active run goes on with the roots it started with.
  EXPECT_EQ(a["message"], "素材库路径已保存；当前索引任务继续使用旧路径，下次更新索引会使用新路径");
  EXPECT_EQ(svc_.state().get_status()["running"], true);  // the run keeps its status
  EXPECT_EQ(log_records("roots_updated").back()["enabled_roots"], Json({lib, added.string()}));

  run_.release();
  ASSERT_TRUE(wait_until([&] { return !svc_.state().index_active(); }));
  // Leaves out the folder added a moment ago, a removal that is accepted now that no run is
  // active.
  auto after = post("/api/set-roots", {{"roots", Json::array({lib})}});
  EXPECT_EQ(body_json(after)["message"], "素材库路径已保存");
  EXPECT_EQ(body_json(after)["index_running"], false);

  auto not_array = post("/api/set-roots", {{"roots", "x"}});
  EXPECT_EQ(not_array.status, 400);
  EXPECT_EQ(body_json(not_array)["error"], "素材库路径不可用：素材库路径提交格式错误");
}

TEST_F(LibraryChanges, CacheRootsAndProbe) {
  // The kind is trimmed and lower-cased, so " CLOUD " means cloud. A blank path is a valid request
  // that clears the setting, and the migration part then reports no files moved.
  auto cloud = post("/api/set-cache-root", {{"cache_root", " "}, {"kind", " CLOUD "}});
  ASSERT_EQ(cloud.status, 200) << cloud.body;
  Json c = body_json(cloud);
  EXPECT_EQ(c["kind"], "cloud");
  EXPECT_EQ(c["cache_dir"], "");
  EXPECT_EQ(c["migration"], Json({{"migrated", false}, {"to", ""}, {"files", 0}}));
  EXPECT_EQ(keys_of(c), (std::vector<std::string>{"kind", "cache_dir", "cloud_cache_dir",
                                                   "local_cache_dir", "root", "roots",
                                                   "cache_counts", "migration"}));
  EXPECT_EQ(log_records("cache_root_cleared").back()["message"], "云盘预览图缓存路径已清空(恢复默认)");

  const auto chosen = svc_.temp_root() / "caches" / "new";
  // An unknown kind is not refused but handled as local.
  auto local = post("/api/set-cache-root", {{"cache_root", chosen.string()}, {"kind", "weird"}});
  ASSERT_EQ(local.status, 200) << local.body;
  Json l = body_json(local);
  EXPECT_EQ(l["kind"], "local");
  EXPECT_EQ(l["cache_dir"], chosen.string());
  EXPECT_EQ(l["local_cache_dir"], chosen.string());
  EXPECT_EQ(l["migration"]["to"], chosen.string());
  // Setting the path creates the folder, including its missing parent "caches".
  EXPECT_TRUE(std::filesystem::is_directory(chosen));
  EXPECT_EQ(log_records("cache_root_updated").back()["message"], "本机预览图缓存路径已更新");

  core::write_file(svc_.temp_root() / "afile", "x");
  // An existing file is refused under the cache prefix, while the relative path after it gets the
  // same text as a relative library root.
  auto file = post("/api/set-cache-root", {{"cache_root", (svc_.temp_root() / "afile").string()}});
  EXPECT_EQ(body_json(file)["error"],
            "预览图缓存路径不可用：路径不是文件夹：" + (svc_.temp_root() / "afile").string());
  auto relative = post("/api/set-cache-root", {{"cache_root", "cache"}});
  EXPECT_EQ(body_json(relative)["error"], "请填写绝对路径，例如 D:\\设计素材 或 \\\\服务器\\共享盘\\素材");

  // The probe answers has_cache false for an empty path and even for a body that does not parse,
  // instead of reporting an error.
  EXPECT_EQ(body_json(post("/api/cache-probe", {{"path", ""}})), Json({{"has_cache", false}}));
  EXPECT_EQ(body_json(post_raw("/api/cache-probe", "{broken")), Json({{"has_cache", false}}));
  // A file inside a "thumbs" folder is what turns the probe's answer to true for this path.
  std::filesystem::create_directories(chosen / "thumbs");
  core::write_file(chosen / "thumbs" / "a.jpg", "x");
  EXPECT_EQ(body_json(post("/api/cache-probe", {{"path", chosen.string()}})), Json({{"has_cache", true}}));

  // The answer only confirms that recounting has begun in the background; it carries no counts.
  auto refresh = post("/api/refresh-counts", Json::object());
  EXPECT_EQ(body_json(refresh), Json({{"ok", true}, {"message", "正在后台重新计算素材库文件数和预览图数…"}}));
}

TEST_F(LibraryChanges, FoldersAndScopes) {
  std::filesystem::create_directories(svc_.library() / "posters");
  Json folders = body_json(svc_.get("/api/folders", cookie_));
  EXPECT_EQ(keys_of(folders), (std::vector<std::string>{"root", "roots", "folders", "scope"}));
  EXPECT_EQ(folders["root"], svc_.library().string());
  // %3A is an encoded colon, so this asks for root:0, the first root. The next request uses a bare
  // colon and an index with no root behind it, which is reported as an expired scope.
  auto children = svc_.get("/api/scope-children?scope_id=root%3A0", cookie_);
  EXPECT_EQ(children.status, 200) << children.body;
  auto expired = svc_.get("/api/scope-children?scope_id=root:9", cookie_);
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(body_json(expired)["error"], "搜索范围已失效，请重新选择范围");
}

// Stands in for the programs that open a folder dialog. A test sets the outcome beforehand and
// reads the recorded command lines afterwards.
class FakeDialog : public service::DialogPrograms {
 public:
  bool installed = true;
  // With exit code 1 and no output, the default outcome is a dialog the user cancelled.
  int exit_code = 1;
  std::string out;
  std::vector<std::vector<std::string>> runs;
  // Ignores which program is asked for: either every lookup succeeds or, with installed false,
  // none does.
  std::optional<std::string> find(std::string_view) override {
    return installed ? std::optional<std::string>("/usr/bin/zenity") : std::nullopt;
  }
  // Reports the process as started in each case, so the outcome depends on the exit code and the
  // output alone. The second argument is not used.
  core::CapturedProcess run(const std::vector<std::string>& argv, double) override {
    runs.push_back(argv);
    core::CapturedProcess p;
    p.result.started = true;
    p.result.exit_code = exit_code;
    p.out = out;
    return p;
  }
};

TEST_F(LibraryChanges, PickFolder) {
  auto fake = std::make_shared<FakeDialog>();
  service::set_dialog_programs_for_tests(fake);

  // From a colleague's machine the request is refused before anything opens.
  core::HttpRequest remote;
  // The handler is called directly because a request over the loopback connection would come from
  // this machine, and the refusal depends on client_ip.
  remote.method = "POST";
  remote.path = "/api/pick-folder";
  remote.client_ip = "203.0.113.7";
  remote.body = R"({"kind": "root"})";
  auto refused = service::handle_pick_folder(svc_.state(), remote);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(*core::json_parse(refused.body),
            Json({{"error", "只有服务器本机可以弹出文件夹选择窗口；同事电脑请直接复制粘贴服务器路径"}}));
  EXPECT_TRUE(fake->runs.empty());

  // An unknown kind is refused without opening a dialog, which the count of exactly one run after
  // the cancelled request confirms.
  auto other = post("/api/pick-folder", {{"kind", "other"}});
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(body_json(other)["error"], "未知的文件夹选择类型");
  EXPECT_EQ(body_json(post_raw("/api/pick-folder", "nope"))["error"].get<std::string>().rfind(
                "选择文件夹参数错误：", 0),
            0u);

  // Cancelling is a normal answer with a flag and no path, so the page can tell it from a failure.
  auto cancelled = post("/api/pick-folder", {{"kind", "root"}});
  EXPECT_EQ(body_json(cancelled), Json({{"cancelled", true}}));
  ASSERT_EQ(fake->runs.size(), 1u);
  // The dialog for a root starts in the current library folder, passed with a trailing slash.
  EXPECT_EQ(fake->runs[0].back(), "--filename=" + svc_.library().string() + "/");
  EXPECT_EQ(fake->runs[0][3], "--title=选择素材库文件夹");

  fake->exit_code = 0;
  // The program ends its output with a newline, which must be stripped before the path is
  // returned.
  fake->out = "/chosen/folder\n";
  auto chosen = post("/api/pick-folder", {{"kind", "cache"}});
  EXPECT_EQ(body_json(chosen), Json({{"path", "/chosen/folder"}}));
  // The kind picks the title: this second recorded run asks for a cache folder, the first asked
  // for a library folder.
  EXPECT_EQ(fake->runs[1][3], "--title=选择预览图缓存文件夹");

  // With no dialog program to be found the answer is 500, distinct from the 403 for a remote
  // client and the 400 for a bad kind.
  fake->installed = false;
  auto unsupported = post("/api/pick-folder", {{"kind", "root"}});
  EXPECT_EQ(unsupported.status, 500);
  EXPECT_EQ(body_json(unsupported)["error"], "当前系统不支持弹出文件夹选择窗口");
}

}  // namespace
}  // namespace zuno::testing
