// Search, thumbnails, previews and open-path through a real server on a loopback port.
#include "service/search_endpoints.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "core/error.hpp"
#include "core/process_io.hpp"
#include "imaging/decode.hpp"
#include "imaging/decode_test_support.hpp"
#include "index/database.hpp"
#include "service/app_state.hpp"
#include "service/endpoint_test_support.hpp"
#include "service/open_path.hpp"
#include "support/test_pictures.hpp"

namespace zuno::testing {
namespace {

using core::Json;

// Records what would be started; opens nothing.
class RecordingLauncher : public service::PathLauncher {
 public:
  // Checks fail before it records, so a start that throws leaves started as it was. The lock
  // covers both steps, which keeps two overlapping calls from appending at the same time.
  void start(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex);
    if (fail) throw core::Error(core::ErrorKind::io, "[Errno 2] No such file or directory: 'xdg-open'");
    started.push_back(argv);
  }
  std::mutex mutex;
  // Set by a test just before a request to make the next start throw an io error. The OpenPath
  // test then expects that error's text behind the endpoint's own prefix.
  bool fail = false;
  // One argv per start that did not throw. Its size is the proof that a refused path launched
  // nothing, so it is compared again after the refusals.
  std::vector<std::vector<std::string>> started;
};

// Gives each test a fresh server with a signed-in user and an indexed library of five pictures:
// original.png, symmetric.png and three under more/. The helpers go through real HTTP requests,
// except id_of and add_rows, which open the same database file directly.
class SearchEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    cookie_ = svc_.sign_in();
    lib_ = svc_.library().string();
    original_ = asymmetric_picture(320, 240);
    write_png(svc_.library() / "original.png", original_);
    // The variants test relies on this picture looking the same after mirroring, so that a plain
    // and a mirrored query match it equally well.
    write_png(svc_.library() / "symmetric.png", mirror_symmetric_picture(300, 200));
    for (int i = 1; i <= 3; ++i)
      write_png(svc_.library() / "more" / ("other" + std::to_string(i) + ".png"),
                asymmetric_picture(200 + 10 * i, 150, i));
    // Has to come after the pictures are written. A test that adds files later must call
    // index_roots again before it can look up their ids.
    index_roots(svc_, {lib_});
    launcher_ = std::make_shared<RecordingLauncher>();
    // The launcher is set through a free function and not on svc_, so it would outlast this test.
    // TearDown therefore clears it again with nullptr.
    service::set_path_launcher_for_tests(launcher_);
  }
  void TearDown() override { service::set_path_launcher_for_tests(nullptr); }

  // Looks for an exact path match and returns -1 when there is no row. A caller that puts the
  // result into a URL should rule out -1 first, because the thumbnail endpoint answers that id
  // with 400 instead of 404.
  std::int64_t id_of(const std::string& path) {
    index::Db db = index::connect_db(svc_.db_path());
    auto st = db.prepare("SELECT id FROM images WHERE path = ?");
    st.bind(1, path);
    return st.step() ? st.int64(0) : -1;
  }
  // Rows written straight into the index (no file behind them).
  void add_rows(int count, const std::string& folder) {
    index::Db db = index::connect_db(svc_.db_path());
    // A fixed seed makes the hashes the same on each run, so the scores of these rows, and with
    // them the expected result counts, do not vary.
    std::mt19937_64 rng(3);
    for (int i = 0; i < count; ++i) {
      auto st = db.prepare(
          "INSERT INTO images (path, name, file_size, mtime_ns, width, height, phash, dhash, "
          "color_json, indexed_at) VALUES (?, ?, 10, 0, 50, 50, ?, ?, ?, ?)");
      // 64 bits take 16 hex digits, and the 17th char holds the terminator. The format pads with
      // zeros, so small values also fill the 16 digits.
      char ph[17], dh[17];
      std::snprintf(ph, sizeof ph, "%016llx", static_cast<unsigned long long>(rng()));
      std::snprintf(dh, sizeof dh, "%016llx", static_cast<unsigned long long>(rng()));
      // Builds a JSON array of 64 numbers, 1.0 followed by 63 zeros. The rows share this colour
      // value and differ in their hashes.
      std::string color = "[1.0";
      for (int k = 1; k < 64; ++k) color += ",0.0";
      color += "]";
      const std::string name = "row" + std::to_string(i) + ".png";
      // Parameters 1 to 6 follow the question marks, not the column list: size, mtime, width and
      // height are literals in the SQL. Adding a column with a placeholder shifts the numbers
      // after it.
      st.bind(1, folder + "/" + name).bind(2, name).bind(3, ph).bind(4, dh).bind(5, color);
      st.bind(6, 1800000000.0 + i);
      st.run();
    }
  }
  // Sends the query as PNG, which is lossless, so an indexed picture used as its own query reaches
  // the server with unchanged pixels and can score exactly 100.
  Json search(const imaging::Image& query, std::vector<FormField> fields = {}) {
    auto r = post_search(svc_, cookie_, imaging::encode_png(query), std::move(fields));
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns Json.
    EXPECT_EQ(r.status, 200) << r.body;
    return body_json(r);
  }
  // Checks the status and returns the body for success and refusal alike, so the caller can
  // compare the whole answer.
  Json post_open(const Json& body, int expected_status) {
    auto r = svc_.post_json("/api/open-path", body, cookie_);
    EXPECT_EQ(r.status, expected_status) << body.dump() << " " << r.body;
    return body_json(r);
  }

  ServiceFixture svc_;
  std::string cookie_, lib_;
  imaging::Image original_;
  std::shared_ptr<RecordingLauncher> launcher_;
};

TEST_F(SearchEndpoints, AnswerShapeAndFieldRules) {
  // With the five fixture pictures this makes 125 entries, enough for a limit of 1000 to be
  // visibly cut to 100.
  add_rows(120, lib_ + "/rows");
  // min_score holds the value the answer must report after the server has corrected the input, not
  // the value that was sent.
  struct Case {
    std::vector<FormField> fields;
    std::size_t results;
    double min_score;
  } cases[] = {
      {{{"min_score", "0"}}, 10, 0.0},
      {{{"limit", "abc"}, {"min_score", "0"}}, 10, 0.0},
      {{{"limit", "0"}, {"min_score", "0"}}, 1, 0.0},
      {{{"limit", "1000"}, {"min_score", "-5"}}, 100, 0.0},
      {{{"limit", " 3 "}, {"min_score", "150"}}, 1, 100.0},  // the picture itself scores 100
      {{{"limit", "100"}, {"min_score", "x"}}, 1, 80.0},  // only the picture itself reaches 80
  };
  // Unreadable numbers fall back to the defaults and readable ones are clamped. Limit "abc" gives
  // 10, "0" gives 1 and "1000" gives 100; min_score "-5" gives 0, "150" gives 100 and "x" gives
  // 80. The row with limit " 3 " returns one hit because its score floor is 100, not because of
  // the limit.
  for (const auto& c : cases) {
    Json a = search(original_, c.fields);
    EXPECT_EQ(a["results"].size(), c.results) << c.fields[0].value << " " << a.dump().substr(0, 300);
    EXPECT_EQ(a["result_count"], c.results);
    EXPECT_EQ(a["min_score"], c.min_score);
  }
  // A folder made of blanks counts as no folder, so the scope comes back empty with the label for
  // the whole library. No min_score is sent, so the default of 80 leaves one hit.
  Json a = search(original_, {{"folder", "  "}});
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  // Compares the keys as a sequence, so their order is part of the contract. The expected order is
  // not alphabetical, so a Json type that sorts its keys would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "scope", "result_count", "min_score",
                                            "search_ms", "warning", "missing_roots",
                                            "index_running", "results"}));
  EXPECT_EQ(a["query"], Json({{"filename", "query.png"}, {"width", 320}, {"height", 240},
                              {"region_count", 0}, {"variants", false}}));
  EXPECT_EQ(a["scope"], Json({{"folder", ""}, {"label", "全部素材"}}));
  EXPECT_EQ(a["warning"], "");
  EXPECT_EQ(a["missing_roots"], Json::array());
  EXPECT_EQ(a["index_running"], false);
  ASSERT_EQ(a["results"].size(), 1u);
  EXPECT_EQ(a["results"][0]["path"], lib_ + "/original.png");
  EXPECT_EQ(a["results"][0]["score"], 100.0);

  // The loop above has logged searches too, so the checks read the last record. The ASSERT has to
  // come first because back() on an empty list is undefined.
  auto logged = log_records("search_completed");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back()["message"], "搜索完成");
  EXPECT_EQ(logged.back()["scope"], "全部素材");
  EXPECT_EQ(logged.back()["result_count"], 1);
  EXPECT_EQ(logged.back()["query_region_count"], 0);
}

TEST_F(SearchEndpoints, SameFirstHitAndScoreAsTheCommandLine) {
  // A JPEG copy, so the score is high but not exact.
  const auto query_path = svc_.temp_root() / "query.jpg";
  // Both routes must see identical bytes. The upload reads this file back and the command line
  // gets its path, so a score difference cannot come from encoding the query twice.
  core::write_file(query_path, imaging::encode_jpeg(original_, 70, false));
  auto r = post_search(svc_, cookie_, core::read_file(query_path).value(), {{"min_score", "0"}},
                       "query.jpg");
  ASSERT_EQ(r.status, 200) << r.body;
  Json hit = body_json(r)["results"][0];

  // The process goes through env to receive ZUNO_DATA_DIR, and --db names the server's own index,
  // so both routes rank the same entries.
  auto cli = core::run_process_capture({"/usr/bin/env", "ZUNO_DATA_DIR=" + svc_.data_dir().string(),
                                        ZUNO_EXE_PATH, "--db", svc_.db_path(), "search",
                                        query_path.string(), "--limit", "5"},
                                       60);
  ASSERT_EQ(cli.result.exit_code, 0) << cli.err;
  const std::string first = cli.out.substr(0, cli.out.find('\n'));
  char score_text[16];
  // Mirrors the command line's column format. The number is padded to five characters, so 97.3
  // becomes " 97.3%" and the line starts with "01.  97.3%", followed by two blanks and the path.
  std::snprintf(score_text, sizeof score_text, "%5.1f%%", hit["score"].get<double>());
  EXPECT_EQ(first, "01. " + std::string(score_text) + "  " + hit["path"].get<std::string>());
  EXPECT_EQ(hit["path"], lib_ + "/original.png");
  // Makes sure the comparison ran on an inexact match. With a score of 100 the two routes could
  // agree even if they rounded differently.
  EXPECT_LT(hit["score"].get<double>(), 100.0);
}

TEST_F(SearchEndpoints, QueryVariantsFindMirroredAndTurnedCopies) {
  struct Case {
    imaging::Image query;
    // The query_variant the best hit must carry. A mirrored query is undone by mirroring it again,
    // and one turned clockwise is completed to a full circle by the rotate270 form.
    std::string variant;
  } cases[] = {{mirrored(original_), "mirror"}, {turned_clockwise(original_), "rotate270"}};
  for (const auto& c : cases) {
    Json with = search(c.query, {{"variants", "1"}, {"min_score", "0"}});
    EXPECT_EQ(with["query"]["variants"], true);
    ASSERT_FALSE(with["results"].empty());
    EXPECT_EQ(with["results"][0]["path"], (svc_.library() / "original.png").string()) << c.variant;
    EXPECT_GE(with["results"][0]["score"].get<double>(), 95.0) << c.variant;
    EXPECT_EQ(with["results"][0]["query_variant"], c.variant);

    // An empty value and "0" must both behave as if the field had not been sent. The whole result
    // lists are compared, so paths, scores and order have to agree.
    for (const char* off : {"", "0"}) {
      Json plain = search(c.query, {{"variants", off}, {"min_score", "0"}});
      EXPECT_EQ(plain["query"]["variants"], false);
      for (const auto& h : plain["results"]) EXPECT_FALSE(h.contains("query_variant"));
      Json absent = search(c.query, {{"min_score", "0"}});
      EXPECT_EQ(plain["results"], absent["results"]);
    }
  }
  // The plain query and its mirrored form fit symmetric.png equally well here. The missing
  // query_variant shows that the plain form wins such a tie.
  Json self = search(mirror_symmetric_picture(300, 200), {{"variants", "1"}});
  ASSERT_FALSE(self["results"].empty());
  EXPECT_EQ(self["results"][0]["path"], (svc_.library() / "symmetric.png").string());
  EXPECT_FALSE(self["results"][0].contains("query_variant"));
}

TEST_F(SearchEndpoints, TallQueriesAreCutIntoTiles) {
  // At 750 by 6000 the query is eight times as high as wide and is cut into regions. The 1000 by
  // 800 one below stays whole, with a region_count of 0 and no query_match_type on its hits.
  Json tall = search(asymmetric_picture(750, 6000), {{"min_score", "0"}});
  EXPECT_GT(tall["query"]["region_count"].get<int>(), 0);
  // Without this check an empty list would skip the loop and the test would pass without having
  // looked at a hit. The min_score of 0 is there to let hits through.
  ASSERT_FALSE(tall["results"].empty());
  for (const auto& h : tall["results"]) EXPECT_TRUE(h.contains("query_match_type"));
  Json wide = search(asymmetric_picture(1000, 800), {{"min_score", "0"}});
  EXPECT_EQ(wide["query"]["region_count"], 0);
  ASSERT_FALSE(wide["results"].empty());
  for (const auto& h : wide["results"]) EXPECT_FALSE(h.contains("query_match_type"));
}

TEST_F(SearchEndpoints, RefusedSearches) {
  const std::string png = imaging::encode_png(original_);
  // A folder value that matches no current root is refused with 400. It does not silently widen
  // the search to the whole library.
  auto scope = post_search(svc_, cookie_, png, {{"folder", "root:7"}});
  EXPECT_EQ(scope.status, 400);
  EXPECT_EQ(body_json(scope), Json({{"error", "搜索范围已失效，请重新选择范围"}}));

  auto text = post_search(svc_, cookie_, "just some words\n", {}, "notes.txt");
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(body_json(text)["error"], "无法读取该图片，请换一张（可能已损坏或不是有效图片）");

  auto json = svc_.post_json("/api/search", {{"image", "x"}}, cookie_);
  EXPECT_EQ(json.status, 415);
  EXPECT_EQ(body_json(json)["error"], "请求内容格式不支持：请以 multipart/form-data 表单上传图片");

  auto empty = post_search(svc_, cookie_, "");
  EXPECT_EQ(body_json(empty)["error"], "没有收到查询图片");

  // The picture is the valid one from above, so the missing session is the sole reason for the
  // 401.
  auto anonymous = post_search(svc_, "", png);
  EXPECT_EQ(anonymous.status, 401);

  // Turns off the one library root. This changes the server's state for later searches, so it has
  // to stay the last step of the test.
  svc_.state().set_roots({{lib_, false}});
  auto none = post_search(svc_, cookie_, png);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(body_json(none)["error"], "请至少勾选一个素材库文件夹");
}

TEST_F(SearchEndpoints, ThumbnailAnswers) {
  const std::int64_t id = id_of(lib_ + "/original.png");
  ASSERT_GT(id, 0);
  auto ok = svc_.get("/api/thumb?id=" + std::to_string(id), cookie_);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Content-Type").value_or(""), "image/jpeg");
  EXPECT_EQ(ok.header("Cache-Control").value_or(""), "public, max-age=86400");
  EXPECT_EQ(imaging::decode_image(ok.body).width, 320);

  // Ids that are not positive whole numbers count as missing and get 400. A well-formed id without
  // a row gets 404, as 987654 shows below.
  for (const char* bad : {"abc", "", "-1", "1.5"}) {
    auto r = svc_.get(std::string("/api/thumb?id=") + bad, cookie_);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(body_json(r), Json({{"error", "Missing thumbnail id"}})) << bad;
  }
  EXPECT_EQ(body_json(svc_.get("/api/thumb", cookie_))["error"], "Missing thumbnail id");
  auto gone = svc_.get("/api/thumb?id=987654", cookie_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(body_json(gone)["error"], "Thumbnail not found");

  // An indexed file deleted from disk with no cached thumbnail.
  add_rows(1, lib_ + "/vanished");
  // add_rows numbers its names from 0, so a single row is row0.png. The row exists but its file
  // does not, which leads to a placeholder with status 200 instead of a 404.
  const std::int64_t vanished = id_of(lib_ + "/vanished/row0.png");
  auto placeholder = svc_.get("/api/thumb?id=" + std::to_string(vanished), cookie_);
  EXPECT_EQ(placeholder.status, 200);
  EXPECT_EQ(placeholder.header("Content-Type").value_or(""), "image/svg+xml");
  EXPECT_EQ(placeholder.body, service::thumbnail_placeholder_svg());
  EXPECT_NE(placeholder.body.find("width=\"420\" height=\"360\""), std::string::npos);
  EXPECT_NE(placeholder.body.find("无法预览"), std::string::npos);
}

TEST_F(SearchEndpoints, PreviewAnswers) {
  // A 600-pixel-wide Photoshop document without an embedded thumbnail (no macOS tools here).
  const std::uint32_t w = 600, h = 300;
  imaging::testing::PsdSpec spec{.width = w, .height = h,
                                 .planes = {std::string(w * h, 'a'), std::string(w * h, 'b'),
                                            std::string(w * h, 'c')}};
  core::write_file(svc_.library() / "design.psd", imaging::testing::build_psd(spec));
  write_png(svc_.library() / "big.png", asymmetric_picture(2000, 1000));
  // SetUp indexed the library before these two files existed. Without this second run id_of would
  // return -1 for them.
  index_roots(svc_, {lib_});

  auto psd = svc_.get("/api/preview?id=" + std::to_string(id_of(lib_ + "/design.psd")), cookie_);
  ASSERT_EQ(psd.status, 200) << psd.body.substr(0, 200);
  EXPECT_EQ(psd.header("Content-Type").value_or(""), "image/jpeg");
  EXPECT_EQ(psd.header("Cache-Control").value_or(""), "no-store");
  auto enlarged = imaging::decode_image(psd.body);
  // Narrow previews are enlarged to a width of 900. The factor is 900 / 600 = 1.5, so the height
  // of 300 becomes 450.
  EXPECT_EQ(enlarged.width, 900);
  EXPECT_EQ(enlarged.height, 450);

  auto big = svc_.get("/api/preview?id=" + std::to_string(id_of(lib_ + "/big.png")), cookie_);
  EXPECT_EQ(big.header("Cache-Control").value_or(""), "no-store");
  auto fitted = imaging::decode_image(big.body);
  // Large previews are shrunk to a width of 1600. The factor is 1600 / 2000 = 0.8, so the height
  // of 1000 becomes 800.
  EXPECT_EQ(fitted.width, 1600);
  EXPECT_EQ(fitted.height, 800);

  // Removes the file but not its row, so id_of still finds the id. The same request that just
  // delivered a picture must now fall back to the placeholder, which shows that previews depend on
  // the file itself.
  std::filesystem::remove(svc_.library() / "big.png");
  auto failed = svc_.get("/api/preview?id=" + std::to_string(id_of(lib_ + "/big.png")), cookie_);
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.header("Content-Type").value_or(""), "image/svg+xml");
  EXPECT_EQ(failed.header("Cache-Control").value_or(""), "public, max-age=86400");
  EXPECT_EQ(failed.body, service::preview_placeholder_svg());

  EXPECT_EQ(body_json(svc_.get("/api/preview?id=x", cookie_))["error"], "Missing preview id");
  auto gone = svc_.get("/api/preview?id=424242", cookie_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(body_json(gone)["error"], "Preview not found");
  EXPECT_EQ(service::enlarged_height(600, 301, 900), 452);  // 451.5 to the even 452
  EXPECT_EQ(service::enlarged_height(600, 299, 900), 448);  // 448.5 to the even 448
  // 1 * 900 / 899 is about 1.001, which rounds to 1. Together with the two ties above this pins
  // rounding to nearest, with halves going to the even number.
  EXPECT_EQ(service::enlarged_height(899, 1, 900), 1);
}

TEST_F(SearchEndpoints, OpenPathStartsOnlyWhatPassedItsCheck) {
  const std::string file = lib_ + "/original.png";
  // The blanks around the path are stripped before it is checked, and both the answer and the
  // launcher get the stripped form.
  Json ok = post_open({{"path", " " + file + " "}}, 200);
  EXPECT_EQ(ok, Json({{"ok", true}, {"opened", file}}));
  ASSERT_EQ(launcher_->started.size(), 1u);
  // The path is an argv element of its own, so blanks or quotes in it need no escaping.
  EXPECT_EQ(launcher_->started[0], (std::vector<std::string>{"xdg-open", file}));
  auto opened = log_records("open_path");
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back()["message"], "已打开文件位置");
  EXPECT_EQ(opened.back()["opened"], file);

  struct Refusal {
    Json body;
    int status;
    std::string error;
  } refusals[] = {
      {{{"path", "D:\\lib\\..\\secret"}}, 400, "只能打开已勾选素材库里的 Win 路径"},
      {{{"path", "\\\\nas\\share\\x"}}, 400, "只能打开已勾选素材库里的 Win 路径"},
      {{{"path", "smb://nas/share/x"}}, 400, "只能打开已勾选素材库里的 SMB 路径"},
      {{{"path", lib_ + "/../outside"}}, 400, "只能打开已勾选素材库里的路径"},
      {{{"path", "/etc"}}, 400, "只能打开已勾选素材库里的路径"},
      {{{"path", "   "}}, 400, "没有收到要打开的路径"},
      {Json::object(), 400, "没有收到要打开的路径"},
      {{{"path", lib_ + "/gone/gone.png"}}, 404, "路径不存在：" + lib_ + "/gone"},
  };
  for (const auto& r : refusals) EXPECT_EQ(post_open(r.body, r.status), Json({{"error", r.error}}));
  EXPECT_EQ(launcher_->started.size(), 1u);  // nothing more was started
  auto missing = log_records("open_path_failed");
  ASSERT_FALSE(missing.empty());
  EXPECT_EQ(missing.back()["level"], "warning");
  EXPECT_EQ(missing.back()["target"], lib_ + "/gone");

  // Built by hand because post_json takes a Json value and so could not send malformed text.
  core::HttpClientRequest raw;
  raw.method = "POST";
  raw.url = svc_.url("/api/open-path");
  raw.headers = {{"Content-Type", "application/json"}};
  raw.body = "{not json";
  auto bad = svc_.request(raw, cookie_);
  EXPECT_EQ(bad.status, 400);
  // rfind with position 0 tests whether the text starts with the prefix. The parser's own wording
  // behind it is left open.
  EXPECT_EQ(body_json(bad)["error"].get<std::string>().rfind("打开路径参数错误：", 0), 0u);

  // The path is the one that opened at the start of the test, so the 500 comes from the launcher
  // alone. It is logged as an error, while a missing folder is logged as a warning.
  launcher_->fail = true;
  Json failed = post_open({{"path", file}}, 500);
  EXPECT_EQ(failed["error"], "打开失败：[Errno 2] No such file or directory: 'xdg-open'");
  EXPECT_EQ(log_records("open_path_failed").back()["level"], "error");
}

}  // namespace
}  // namespace zuno::testing

namespace zuno::testing {
namespace {

TEST(SearchWithAnUnmountedRoot, AnswersFromTheIndexWithAWarning) {
  ServiceFixture::Options options;
  // The fixture class above has no second library folder, so this test sets up its own server with
  // two.
  options.library_folders = {"here", "share"};
  ServiceFixture svc(options);
  const std::string cookie = svc.sign_in();
  const auto share = svc.temp_root() / "share";
  const imaging::Image picture = asymmetric_picture(320, 240);
  // The picture is written to the share alone, so a hit for it has to come from the index entries
  // of the root that disappears.
  write_png(share / "on-share.png", picture);
  // Both roots are indexed while the share still exists. Removing it first would leave no entry
  // for the search to find.
  index_roots(svc, {svc.library().string(), share.string()});
  std::filesystem::remove_all(share);  // the share goes away

  auto r = post_search(svc, cookie, imaging::encode_png(picture));
  ASSERT_EQ(r.status, 200) << r.body;
  Json a = body_json(r);
  EXPECT_EQ(a["missing_roots"], Json({share.string()}));
  const std::string warning = a["warning"];
  EXPECT_NE(warning.find(share.string()), std::string::npos);
  EXPECT_TRUE(warning.ends_with(" 当前搜索使用已有索引结果，路径打开可能需要共享盘恢复后才可用。"));
  ASSERT_FALSE(a["results"].empty());
  // The hit names a file that is gone from disk by now, so ranking must work from the stored data
  // alone.
  EXPECT_EQ(a["results"][0]["path"], (share / "on-share.png").string());
  EXPECT_EQ(log_records("search_completed").back()["missing_roots"], Json({share.string()}));
}

}  // namespace
}  // namespace zuno::testing
