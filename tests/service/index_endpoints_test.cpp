// Index control, the update check and launch at login through a real server on a loopback port.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/text.hpp"

#include "service/app_state.hpp"
#include "service/endpoints.hpp"
#include "service/endpoint_test_support.hpp"
#include "support/loopback_server.hpp"
#include "support/portable.hpp"

namespace zuno::testing {
namespace {

using core::Json;

// Exercises the index, auto-index, ignored-error, startup and update-check endpoints over HTTP,
// comparing the JSON answers and, in places, the app state and log records. The fixture plugs a
// controllable runner into the server, so an index run stays active until it is stopped or
// released and the tests can act on it in between. Requests made through the post helpers carry an
// admin cookie, while direct calls to the service can leave it out to show what works without
// signing in. Environment variables stand in for share mappings and the update address, and must
// be unset again because the whole process shares them.
class IndexControl : public ::testing::Test {
 protected:
  // Static because it is called from the initializer of svc_, while the fixture is still being
  // built.
  static ServiceFixture::Options held_options(HeldRun& run) {
    ServiceFixture::Options o;
    o.state_options.runner = run.runner();
    return o;
  }
  // Runs after a failed ASSERT too. Releasing first lets a held run finish, and the wait keeps
  // svc_ and run_ alive until nothing uses them.
  void TearDown() override {
    run_.release();
    wait_until([&] { return !svc_.state().index_active(); });
  }
  core::HttpClientResponse post(const std::string& path, const Json& body = Json::object()) {
    return svc_.post_json(path, body, cookie_);
  }
  // Sends the body byte for byte under a JSON content type, so malformed text reaches the server's
  // own parser.
  core::HttpClientResponse post_raw(const std::string& path, const std::string& body) {
    core::HttpClientRequest raw;
    raw.method = "POST";
    raw.url = svc_.url(path);
    raw.headers = {{"Content-Type", "application/json"}};
    raw.body = body;
    return svc_.request(raw, cookie_);
  }

  // Declaration order matters: svc_ takes its runner from run_, and cookie_ needs a service that
  // is already up. Destruction goes the other way, so the runner outlives the service.
  HeldRun run_;
  ServiceFixture svc_{held_options(run_)};
  std::string cookie_ = svc_.sign_in_admin();
};

TEST_F(IndexControl, AutomaticIndexSwitch) {
  EXPECT_EQ(body_json(svc_.get("/api/auto-index", cookie_)), Json({{"enabled", true}, {"interval_sec", 0}}));
  EXPECT_EQ(svc_.get("/api/auto-index").status, 401);
  struct Case {
    Json value;
    // The value is judged by truthiness, not by type: the non-empty text "false" and the
    // one-element array [0] switch it on, while 0 and null switch it off.
    bool on;
  } cases[] = {{"false", true}, {0, false}, {Json::array({0}), true}, {nullptr, false}, {true, true}};
  for (const auto& c : cases) {
    Json a = body_json(post("/api/auto-index", {{"enabled", c.value}}));
    EXPECT_EQ(a, Json({{"enabled", c.on}, {"interval_sec", 0},
                       {"message", c.on ? "已打开自动更新" : "已关闭自动更新"}}))
        << c.value.dump();
    EXPECT_EQ(svc_.state().get_auto_index_enabled(), c.on);
  }
  // The last case in the table is true, so the newest record must be the one for switching on.
  // Reordering the cases would change this expectation.
  EXPECT_EQ(log_records("auto_index_toggled").back()["message"], "自动索引开关已打开");
  // A body that is not JSON is the client's fault.
  auto bad = post_raw("/api/auto-index", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(body_json(bad), Json({{"error", "请求内容不是有效的 JSON"}}));
}

TEST_F(IndexControl, ReindexStopAndTheRunningRun) {
  // Stopping with nothing running is a normal 200 answer, not an error.
  auto idle_stop = post("/api/stop-index");
  EXPECT_EQ(idle_stop.status, 200);
  EXPECT_EQ(body_json(idle_stop)["message"], "当前没有正在进行的索引");
  EXPECT_EQ(body_json(idle_stop)["running"], false);

  auto started = post("/api/reindex");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(log_records("reindex_requested").back()["mode"], "full");
  // The request returns before the run is necessarily visible in the status, so the second request
  // has to wait for it.
  ASSERT_TRUE(wait_until([&] { return svc_.state().get_status().value("running", false); }));

  // A second request does not queue or replace the run. The answer describes the active one, so
  // mode stays "full" although "new" was asked for; the refused mode appears only in the log.
  auto again = post("/api/reindex-new");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(body_json(again)["running"], true);
  EXPECT_EQ(body_json(again)["mode"], "full");
  auto ignored = log_records("reindex_ignored");
  ASSERT_FALSE(ignored.empty());
  EXPECT_EQ(ignored.back()["level"], "notice");
  EXPECT_EQ(ignored.back()["mode"], "new");

  auto stop = post("/api/stop-index");
  EXPECT_EQ(body_json(stop)["message"],
            "正在停止索引，请稍候…（已完成的部分会保留，未处理的下次点“更新索引”会接着来）");
  EXPECT_TRUE(svc_.state().index_stop_requested());
  // The stop request alone ends the held run here, since release() is not called until TearDown.
  EXPECT_TRUE(wait_until([&] { return !svc_.state().index_active(); }));
}

TEST_F(IndexControl, ReindexPreconditions) {
  // Moving the folder away leaves the root configured but absent, as with a drive that is not
  // mounted. The refusal carries a status object naming the missing root rather than a bare error.
  std::filesystem::rename(svc_.library(), svc_.temp_root() / "unmounted");
  auto unavailable = post("/api/reindex-new");
  EXPECT_EQ(unavailable.status, 400);
  Json status = body_json(unavailable);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["errors"], 1);
  EXPECT_EQ(status["missing_roots"], Json({svc_.library().string()}));
  EXPECT_NE(status["message"].get<std::string>().find(svc_.library().string()), std::string::npos);
  // Put back so that the next refusal can only come from the cache setting, not from a missing
  // root.
  std::filesystem::rename(svc_.temp_root() / "unmounted", svc_.library());

  // A network library (a share mapping covers it) and no cloud cache folder chosen.
  zuno::test_support::set_env("WINDOWS_SHARE_ROOT", "\\\\nas\\design", 1);
  zuno::test_support::set_env("LOCAL_SHARE_MOUNT", svc_.library().string().c_str(), 1);
  // Saves the same roots again, this time with the mapping variables in place.
  svc_.state().set_roots(svc_.state().get_roots());
  auto no_cache = post("/api/reindex");
  // Cleared right after the request, before the checks, so the mapping does not leak into later
  // tests.
  zuno::test_support::unset_env("WINDOWS_SHARE_ROOT");
  zuno::test_support::unset_env("LOCAL_SHARE_MOUNT");
  EXPECT_EQ(no_cache.status, 400);
  EXPECT_EQ(body_json(no_cache),
            Json({{"error", "请先在「素材库」页选好云盘预览图缓存路径，再点「更新索引」（留空时不会自动用默认位置）。"},
                  {"message", "未设置预览图缓存路径"}}));
  EXPECT_FALSE(svc_.state().index_active());
}

TEST_F(IndexControl, IgnoreAndRestoreErrors) {
  // A path of blanks counts as no path, just like the body without a path below.
  auto empty = post("/api/ignore-index-error", {{"path", "  "}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(body_json(empty), Json({{"error", "没有收到要忽略的错误路径"}}));
  EXPECT_EQ(body_json(post("/api/unignore-index-error"))["error"], "没有收到要恢复的错误路径");
  // rfind with position 0 is a starts-with test: only the prefix is fixed, and the parser's own
  // wording after it may vary.
  EXPECT_EQ(body_json(post_raw("/api/ignore-index-error", "{x"))["error"].get<std::string>().rfind(
                "忽略参数错误：", 0),
            0u);
  EXPECT_EQ(body_json(post_raw("/api/unignore-index-error", "[]"))["error"],
            "恢复参数错误：JSON 内容必须是对象");

  // The path need not belong to the library or come from a recorded error; the count goes from 0
  // to 1 and back to 0 on restore.
  Json ignored = body_json(post("/api/ignore-index-error", {{"path", "/lib/bad.psd"}}));
  EXPECT_EQ(ignored["ok"], true);
  EXPECT_EQ(ignored["ignored"], "/lib/bad.psd");
  EXPECT_EQ(ignored["index_errors"]["ignored_count"], 1);
  EXPECT_EQ(log_records("index_error_ignored").back()["path"], "/lib/bad.psd");
  Json restored = body_json(post("/api/unignore-index-error", {{"path", "/lib/bad.psd"}}));
  EXPECT_EQ(restored["restored"], "/lib/bad.psd");
  EXPECT_EQ(restored["index_errors"]["ignored_count"], 0);
  EXPECT_EQ(log_records("index_error_restored").back()["message"], "已恢复索引错误显示");
}

TEST_F(IndexControl, LaunchAtLoginOnLinux) {
  EXPECT_EQ(svc_.get("/api/startup").status, 401);
  EXPECT_EQ(body_json(svc_.get("/api/startup", cookie_)),
            Json({{"supported", false}, {"enabled", false}, {"platform", "linux"},
                  {"message", "当前系统暂不支持自动配置开机启动"}}));
  // Where launch at login is unsupported, enabling it fails with the same text that the GET shows
  // as its message.
  auto enable = post("/api/startup", {{"enabled", true}});
  EXPECT_EQ(enable.status, 400);
  EXPECT_EQ(body_json(enable), Json({{"error", "当前系统暂不支持自动配置开机启动"}}));
  EXPECT_EQ(post_raw("/api/startup", "not json").status, 400);
}

TEST_F(IndexControl, UpdateCheckNeedsNoLogin) {
  const auto manifest = svc_.temp_root() / "release manifest.json";
  core::write_file(manifest, R"({"downloads": {"linux_x86_64": {"build": "99", "url": "http://dl/z"}}})");
  // The file name contains a space, hence the percent-encoding before it becomes part of a URL.
  zuno::test_support::set_env("ZUNO_UPDATE_MANIFEST_URL", ("file://" + core::percent_encode(manifest.string())).c_str(), 1);
  Json local = body_json(svc_.get("/api/update-check"));
  EXPECT_EQ(local["configured"], true);
  // The manifest lists a build for linux_x86_64 only, so on another platform the same file means
  // there is nothing newer.
  EXPECT_EQ(local["message"], local["platform"] == "linux_x86_64" ? "发现新版本" : "当前已是最新版本");

  // The reply is valid JSON but an array, which tests the check on the manifest's shape rather
  // than on its syntax.
  LoopbackServer peer([](const core::HttpRequest&) {
    return core::bytes_response("[1, 2]", "application/json");
  });
  zuno::test_support::set_env("ZUNO_UPDATE_MANIFEST_URL", peer.url("/release_manifest.json").c_str(), 1);
  Json remote = body_json(svc_.get("/api/update-check"));
  zuno::test_support::unset_env("ZUNO_UPDATE_MANIFEST_URL");
  EXPECT_EQ(remote["update_available"], false);
  EXPECT_EQ(remote["message"], "读取更新清单失败");
  EXPECT_EQ(remote["error"], "更新清单格式不正确");
  // Must hold before requests()[0] is read, as indexing an empty list would be undefined.
  ASSERT_EQ(peer.request_count(), 1u);
  EXPECT_EQ(peer.requests()[0].header("User-Agent").value_or(""), "Zuno/1.9.0");
}

}  // namespace
}  // namespace zuno::testing

namespace zuno::testing {
namespace {

// The host comes from the bind setting and the port from the request. The wildcard forms, empty
// and "::", both come out as 0.0.0.0.
TEST(LaunchAtLoginAddress, BoundHostAndRequestPort) {
  ServiceFixture svc;
  core::HttpRequest request;
  request.server_port = svc.port();
  const auto [host, port] = service::startup_host_port(request);
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, svc.port());
  for (const char* any : {"", "::"}) {
    service::set_startup_bind_host(any);
    EXPECT_EQ(service::startup_host_port(request).first, "0.0.0.0") << any;
  }
}

}  // namespace
}  // namespace zuno::testing
