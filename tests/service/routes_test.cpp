// The whole service on a loopback port: the route tables with their gate, pages, error answers,
// diagnostics and logs, and an index run watched over HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "core/error.hpp"
#include "imaging/encode.hpp"
#include "index/database.hpp"
#include "service/app_state.hpp"
#include "service/raw_http.hpp"
#include "service/request_handler.hpp"
#include "service/routes.hpp"
#include "settings/app_meta.hpp"
#include "settings/runtime_log.hpp"
#include "settings/temp_data_dir.hpp"
#include "support/service_fixture.hpp"

namespace zuno::service {
namespace {

using core::Json;
using namespace std::chrono_literals;
using zuno::testing::ServiceFixture;

// Gives a null value when the body is not JSON, so the checks on its fields fail without a parse
// exception.
Json body_json(const core::HttpClientResponse& r) {
  auto parsed = core::json_parse(r.body);
  return parsed ? *parsed : Json();
}

// Each row is one request, with or without a user's cookie. Unknown paths under /api/ give 401
// until the caller signs in and 404 afterwards, while unknown paths elsewhere are 404 at once.
TEST(ServiceRoutes, GateAndUnknownPaths) {
  ServiceFixture svc;
  const std::string user = svc.sign_in();
  struct Case {
    const char* method;
    const char* path;
    bool signed_in;
    int status;
    const char* error;  // nullptr: not checked
  };
  // Some rows carry a query string to show that the route is chosen by the path alone:
  // /?from=wechat-qr is still the front page, and a search with a scope still meets the login
  // gate.
  const Case cases[] = {
      {"GET", "/api/version", false, 200, nullptr},
      {"GET", "/api/index-status", false, 200, nullptr},
      {"GET", "/api/index-status?x=1", false, 200, nullptr},
      {"GET", "/api/stats", false, 401, "请先登录"},
      {"GET", "/api/index-errors", false, 401, "请先登录"},
      {"GET", "/api/index-errors", true, 200, nullptr},
      {"GET", "/api/runtime-logs", false, 401, "请先登录"},
      {"GET", "/api/diagnostics", false, 401, "请先登录"},
      {"GET", "/api/admin-activity", true, 403, nullptr},  // not an administrator
      {"GET", "/api/nothing", false, 401, "请先登录"},
      {"GET", "/api/nothing", true, 404, "Not found"},
      {"GET", "/nothing", false, 404, "Not found"},
      {"GET", "/?from=wechat-qr", false, 200, nullptr},
      {"GET", "/admin", false, 200, nullptr},
      {"GET", "/admin/", false, 200, nullptr},
      {"POST", "/api/nothing", false, 401, "请先登录"},
      {"POST", "/api/nothing", true, 404, "Not found"},
      {"POST", "/api/search?scope=root:0", false, 401, "请先登录"},
      {"POST", "/api/reindex", false, 401, "请先登录"},
      {"POST", "/nothing", false, 404, "Not found"},
  };
  for (const auto& c : cases) {
    core::HttpClientRequest r;
    r.method = c.method;
    r.url = svc.url(c.path);
    // An empty cookie stands for a caller who has not signed in.
    auto answer = svc.request(r, c.signed_in ? user : "");
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(answer.status, c.status);
    if (c.error) {
      EXPECT_EQ(body_json(answer)["error"], c.error);
    }
  }
}

// Checks the tables themselves, without a server. Rows added to either table must keep these
// rules, above all the place of the last two rows.
TEST(ServiceRoutes, EveryTableEndsWithTheFallbackRows) {
  for (auto table : {get_routes(), post_routes()}) {
    // An ASSERT, because size() - 2 below would wrap round on a shorter table and read outside it.
    ASSERT_GE(table.size(), 2u);
    EXPECT_EQ(table[table.size() - 2].path, "/api/");
    // This row gives unknown API paths their 401 before login; the empty path after it takes
    // whatever is left, so a row placed behind it could not be reached in order.
    EXPECT_EQ(table[table.size() - 2].gate, Gate::login);
    EXPECT_EQ(table.back().path, "");
  }
  EXPECT_EQ(find_route("POST", "/api/user-create")->gate, Gate::admin);
  // Rows that serve only the server's own machine say what other machines are told; only the
  // picture uploads (the search and the query's preview) read a multipart body.
  for (auto table : {get_routes(), post_routes()})
    for (const auto& row : table) {
      const bool own = row.gate == Gate::own_machine || row.gate == Gate::own_machine_open;
      // An equality, so it works both ways: an own-machine row without a refusal text fails, and
      // so does a refusal text on any other row.
      EXPECT_EQ(own, !row.refusal.empty()) << row.path;
      const bool upload = row.path == "/api/search" || row.path == "/api/query-preview";
      // Both tables pass through this loop, so the data pointer tells which one the row is from; a
      // GET row with an upload path must not be multipart.
      EXPECT_EQ(row.body == Body::multipart, upload && table.data() == post_routes().data())
          << row.path;
      // Answers given at once never pass by a gate.
      EXPECT_TRUE(!row.quick || row.gate == Gate::none) << row.path;
    }
  EXPECT_EQ(find_route("POST", "/api/change-password")->gate, Gate::password_change);
  // A file under /static/ finds the row of the folder, so that row matches by prefix.
  EXPECT_EQ(find_route("GET", "/static/app.js")->path, "/static/");
  // Only GET and POST have tables, so for another method there is not even a fallback row.
  EXPECT_EQ(find_route("PUT", "/"), nullptr);
}

// Checks the headers and encoding on a JSON answer, an error and a page, since clients rely on
// them across all routes.
TEST(ServiceRoutes, AnswersCarryTheConventions) {
  ServiceFixture svc;
  auto version = svc.get("/api/version");
  EXPECT_EQ(version.header("Server").value_or(""), "ZedeziZidurAvudez/1.0");
  EXPECT_EQ(version.header("Content-Type").value_or(""), "application/json; charset=utf-8");
  EXPECT_EQ(version.header("Cache-Control").value_or(""), "no-store");
  EXPECT_EQ(body_json(version)["name"], "Zuno系统");
  // Chinese text travels as UTF-8, not as escapes.
  auto denied = svc.get("/api/stats");
  EXPECT_NE(denied.body.find("请先登录"), std::string::npos);
  // Looks for a literal backslash and u, the start of a JSON escape; the check before it finds the
  // same text as plain UTF-8.
  EXPECT_EQ(denied.body.find("\\u"), std::string::npos);

  auto page = svc.get("/");
  EXPECT_EQ(page.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control").value_or(""), "no-store");
  EXPECT_NE(page.body.find("<html"), std::string::npos);

  // Methods other than GET and POST.
  for (const char* method : {"PUT", "HEAD"}) {
    // Sent as raw text, so the method and the bare request line reach the server exactly as
    // written here.
    std::string answer = testing::raw_exchange(svc.port(), std::string(method) + " / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(testing::status_of(answer), 501) << method;
  }
}

// Tries to leave the web folder by plain and percent-encoded dots and slashes, by an absolute path
// and by an encoded zero byte, and also asks for the bare folder.
TEST(ServiceRoutes, TraversalOutOfTheWebFolderIsNotFound) {
  ServiceFixture svc;
  for (const char* target : {"/static/../config.json", "/static/%2e%2e/CMakeLists.txt",
                             "/static/..%2f..%2fCMakeLists.txt", "/static/%2fetc%2fpasswd",
                             "/static//etc/passwd", "/static/index.html%00.png", "/static/"}) {
    // A raw exchange, because an HTTP client may tidy up ".." before sending and the server would
    // then never see the path under test.
    std::string answer =
        testing::raw_exchange(svc.port(), std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(testing::status_of(answer), 404) << target;
    EXPECT_EQ(Json::parse(testing::body_of(answer))["error"], "Not found") << target;
  }
  // A page inside the folder is served, with no-store.
  auto inside = svc.get("/static/index.html");
  // The counterpart to the 404s: the folder is there and served, so those answers came from the
  // paths.
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.header("Cache-Control").value_or(""), "no-store");
}

TEST(ServiceRoutes, IndexStatusAtStart) {
  ServiceFixture svc;
  // An empty index over an available root.
  Json status = body_json(svc.get("/api/index-status"));
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["mode"], "idle");
  EXPECT_EQ(status["message"], "索引为空，请点击更新索引");
}

// Removes the only library folder before the service starts, so the status at start has to report
// the loss without any run having taken place.
TEST(ServiceRoutes, IndexStatusWithTheRootsMissing) {
  ServiceFixture::Options options;
  options.library_folders = {"gone"};
  // The library folders lie beside the data folder, hence the parent path. It names the same
  // folder as temp_root() / "gone" in the last check.
  options.before_start = [](const std::filesystem::path& data, const std::string&) {
    std::filesystem::remove_all(data.parent_path() / "gone");
  };
  ServiceFixture svc(options);
  Json status = body_json(svc.get("/api/index-status"));
  EXPECT_EQ(status["mode"], "idle");
  EXPECT_EQ(status["source"], "system");
  // One folder is missing, and the error count is 1 to match.
  EXPECT_EQ(status["errors"], 1);
  EXPECT_EQ(status["missing_roots"], Json::array({(svc.temp_root() / "gone").string()}));
}

// Reads the same log as an ordinary user and as an administrator. The user loses login events and
// client addresses, and the answer says that it was filtered.
TEST(ServiceRoutes, RuntimeLogsAndDiagnosticsForOrdinaryUsersAreRedacted) {
  ServiceFixture svc;
  // Two entries, one for each kind of redaction: this one must vanish as a whole, while the next
  // must stay and lose only its client field.
  settings::write_runtime_log("info", "login_success", "登录成功", Json{{"phone", "13800001111"}});
  settings::write_runtime_log("info", "index_started", "索引任务开始",
                              Json{{"client", "10.0.0.9"}, {"mode", "full"}});
  const std::string user = svc.sign_in();
  Json logs = body_json(svc.get("/api/runtime-logs", user));
  EXPECT_EQ(logs["filtered"], true);
  EXPECT_EQ(logs["has_more"], false);
  for (const auto& e : logs["entries"]) {
    EXPECT_NE(e["event"], "login_success");
    EXPECT_FALSE(e.contains("client"));
  }
  // Without this check an empty list would satisfy the loop above.
  EXPECT_TRUE(std::any_of(logs["entries"].begin(), logs["entries"].end(),
                          [](const Json& e) { return e["event"] == "index_started"; }));

  Json report = body_json(svc.get("/api/diagnostics", user));
  // Checks only that these keys are there, since values such as the pid or the time change from
  // run to run; the steady ones are compared below.
  for (const char* key : {"app", "update", "generated_at", "pid", "frozen", "app_dir", "data_dir",
                          "runtime_log", "index_errors", "runtime_logs", "db_path", "cache_root",
                          "roots", "roots_available", "missing_roots", "index_status"})
    EXPECT_TRUE(report.contains(key)) << key;
  EXPECT_EQ(report["runtime_logs"]["filtered"], true);
  EXPECT_EQ(report["db_path"], svc.db_path());
  EXPECT_EQ(report["roots_available"], true);
  EXPECT_EQ(report["update"]["configured"].is_boolean(), true);

  // An administrator sees everything.
  Json full = body_json(svc.get("/api/runtime-logs", svc.sign_in_admin()));
  // For an administrator the key is absent, not false, so a reader of the answer must test for its
  // presence.
  EXPECT_FALSE(full.contains("filtered"));
  EXPECT_TRUE(std::any_of(full["entries"].begin(), full["entries"].end(),
                          [](const Json& e) { return e["event"] == "login_success"; }));
}

// Gives the test a temporary data folder without starting a service, so that the log it reads
// holds only the record of its own request.
class HandlerWithoutState : public test_support::TempDataDirTest {};

TEST_F(HandlerWithoutState, ErrorsThatEscapeAHandlerAre500WithARecord) {
  // No application state at all: the first route that asks for it throws, and the test sees what
  // the handler makes of an escaped exception.
  SimilarImageHandler handler(nullptr);
  core::HttpRequest request;
  request.method = "GET";
  // No server parses this request, so target and path are both filled in by hand. The route needs
  // no login, so the failure comes from the missing state and not from the gate.
  request.target = request.path = "/api/index-status";
  request.client_ip = "10.1.2.3";
  auto answer = handler.handle(request);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(Json::parse(answer.body)["error"], "App state is not initialized");
  const Json log = settings::read_runtime_logs(10);
  // An ASSERT, because the next line takes the first entry. It also proves that the error was
  // written once.
  ASSERT_EQ(log["entries"].size(), 1u);
  const Json& record = log["entries"][0];
  EXPECT_EQ(record["event"], "http_get_error");
  EXPECT_EQ(record["path"], "/api/index-status");
  EXPECT_EQ(record["client"], "10.1.2.3");
  EXPECT_TRUE(record.contains("traceback"));
  // The same handler without state gives 501, so an unsupported method is turned away before the
  // state is needed.
  request.method = "PUT";
  EXPECT_EQ(handler.handle(request).status, 501);
}

// A run started by the resume path, watched over HTTP: progress shows in /api/index-status and
// the service keeps answering while the run works.
TEST(ServiceRoutes, IndexRunReportsProgressWhileTheServiceAnswers) {
  // The test holds the promise and the runner waits on it. A shared_future can be copied, which
  // lets the lambda that captures it be copied as well; a plain future would make it move-only.
  std::promise<void> release;
  auto released = release.get_future().share();
  ServiceFixture::Options options;
  options.state_options.resume_delay_sec = 0;
  options.state_options.runner = [released](const IndexRunRequest& r) {
    // Reports progress before blocking, so 7 of 40 stays visible for as long as the run is held.
    r.on_status(Json{{"running", true}, {"processed", 7}, {"total", 40}, {"message", "已处理 7/40"}});
    // The wait has a limit, so a test that stops before the release cannot hang the run for good.
    released.wait_for(20s);
    return Json{{"running", false}, {"indexed", 40}, {"skipped", 0}, {"errors", 0}, {"message", "完成"}};
  };
  // Leaves a database that looks like an interrupted full run; together with the delay of 0 this
  // makes the service resume it straight after the start.
  options.before_start = [](const std::filesystem::path&, const std::string& db) {
    index::connect_db(db);
    settings::set_index_progress_flag(db, "full");
  };
  ServiceFixture svc(options);
  Json status;
  // Polls up to 200 times with 20 ms between, about 4 seconds, since the run starts on its own
  // after the service is up. If 7 never appears, the checks below fail on the last status read.
  for (int i = 0; i < 200; ++i) {
    status = body_json(svc.get("/api/index-status"));
    if (status.value("processed", 0) == 7) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["total"], 40);
  EXPECT_EQ(status["source"], "resume");
  // The run is still working (it waits for the release below) and the service answers.
  EXPECT_EQ(svc.get("/api/version").status, 200);
  EXPECT_TRUE(svc.state().index_active());
  release.set_value();
  // The release only lets the runner return; the final status can be read once the index is no
  // longer active, which takes a moment more.
  for (int i = 0; i < 200 && svc.state().index_active(); ++i) std::this_thread::sleep_for(20ms);
  status = body_json(svc.get("/api/index-status"));
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["message"], "完成");
}

// The product's own run over a real library folder, started by the resume path.
TEST(ServiceRoutes, RealResumedRunIndexesTheLibrary) {
  ServiceFixture::Options options;
  options.state_options.resume_delay_sec = 0;
  options.before_start = [](const std::filesystem::path& data, const std::string& db) {
    index::connect_db(db);
    settings::set_index_progress_flag(db, "new");
    imaging::Image image;
    image.width = image.height = 64;
    // Three bytes for each pixel: 64 * 64 * 3 = 12288.
    image.data.resize(64 * 64 * 3);
    for (int i = 0; i < 2; ++i) {
      // The factor is 3 for the first picture and 4 for the second, so their contents differ: byte
      // 100 is 300 & 255 = 44 in one and 400 & 255 = 144 in the other.
      for (std::size_t p = 0; p < image.data.size(); ++p)
        image.data[p] = static_cast<std::uint8_t>((p * (i + 3)) & 0xFF);
      // The stream is a temporary that closes at the end of the statement, so each file is
      // complete before the service starts.
      std::ofstream(data.parent_path() / "library" / ("p" + std::to_string(i) + ".png"),
                    std::ios::binary)
          << imaging::encode_png(image);
    }
  };
  ServiceFixture svc(options);
  for (int i = 0; i < 500; ++i) {
    // Both conditions are needed. The index is also idle before the resumed run begins, and then
    // the flag still holds "new"; a missing flag reads as "x" and counts as unfinished. The loop
    // allows about 10 seconds.
    if (settings::read_app_meta(svc.db_path(), "index_in_progress").value_or("x").empty() &&
        !svc.state().index_active())
      break;
    std::this_thread::sleep_for(20ms);
  }
  Json status = body_json(svc.get("/api/index-status"));
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["source"], "resume");
  EXPECT_EQ(status["indexed"], 2) << status.dump();
}

}  // namespace
}  // namespace zuno::service
