// GET /api/original, GET /api/result-places and POST /api/query-preview through a real server,
// and the scan's refusal of file links that lead outside every library root.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "imaging/decode.hpp"
#include "imaging/resample.hpp"
#include "index/database.hpp"
#include "service/endpoint_test_support.hpp"
#include "search/query_variants.hpp"
#include "service/media_endpoints.hpp"
#include "support/test_pictures.hpp"

namespace zuno::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Only the received name is lower-cased, so the caller has to pass `name` in lower case:
// "Content-Type" in the answer is found by "content-type" but not by "Content-Type". The first
// match wins, and a header that is absent gives an empty string, which fails a comparison with an
// expected value.
std::string header(const core::HttpClientResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (core::ascii_lower(k) == name) return v;
  return {};
}

// Every test starts from its own server and library, indexed once at the end of SetUp. Files,
// copies and links are all in place before that run, so a test that changes a file afterwards is
// working against a row that is out of date.
class MediaEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    cookie_ = svc_.sign_in();
    lib_ = svc_.library();
    write_png(lib_ / "海报" / "a.png", asymmetric_picture(320, 240));
    fs::create_directories(lib_ / "备份" / "2026");
    // A byte-for-byte copy in another folder gives a.png a second place, which the result-places
    // test expects to find by content although the file name differs.
    fs::copy_file(lib_ / "海报" / "a.png", lib_ / "备份" / "2026" / "a 副本.png");
    write_png(lib_ / "b.png", asymmetric_picture(200, 150, 3));
    // This folder is not handed to index_roots, so secret.png can be reached from the library only
    // through link.png.
    outside_ = svc_.temp_root() / "outside";
    write_png(outside_ / "secret.png", asymmetric_picture(120, 90, 5));
    // link.png lies inside the library by name and outside it once resolved; alias.png stays
    // inside both ways. The pair tells a check of the resolved target apart from a ban on all
    // links.
    fs::create_symlink(outside_ / "secret.png", lib_ / "link.png");
    fs::create_symlink(lib_ / "b.png", lib_ / "alias.png");
    index_roots(svc_, {lib_.string()});
  }

  // Looks the id up in the database rather than through the service, on a connection opened for
  // this one call. The path must equal the stored text exactly. A path without a row gives -1,
  // which is how the tests recognise a file that was not indexed.
  std::int64_t id_of(const fs::path& path) {
    index::Db db = index::connect_db(svc_.db_path());
    auto st = db.prepare("SELECT id FROM images WHERE path = ?");
    st.bind(1, path.string());
    return st.step() ? st.int64(0) : -1;
  }

  ServiceFixture svc_;
  std::string cookie_;
  fs::path lib_, outside_;
};

TEST_F(MediaEndpoints, FileLinksOutsideEveryRootAreNotIndexed) {
  EXPECT_EQ(id_of(lib_ / "link.png"), -1);
  EXPECT_GT(id_of(lib_ / "alias.png"), 0);  // a link to a file inside the root stays
  EXPECT_GT(id_of(lib_ / "海报" / "a.png"), 0);
}

TEST_F(MediaEndpoints, OriginalServesTheIndexedFileAsItIs) {
  auto r = svc_.get("/api/original?id=" + std::to_string(id_of(lib_ / "海报" / "a.png")), cookie_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "content-type"), "image/png");
  // The whole body is compared with the bytes on disk, so an answer that was decoded and encoded
  // again would fail even if it showed the same picture.
  EXPECT_EQ(r.body, *core::read_file(lib_ / "海报" / "a.png"));
}

TEST_F(MediaEndpoints, OriginalRefusals) {
  // A row for the link as an older index might hold it: the resolved file is outside the roots.
  {
    // The scope closes this connection before any request is sent. The scan skips link.png, so the
    // row has to be inserted by hand to reach the check made when a file is served.
    index::Db db = index::connect_db(svc_.db_path());
    db.ensure_write();
    db.prepare("INSERT INTO images (path, name, file_size, mtime_ns, width, height, phash, dhash, "
               "color_json, indexed_at) VALUES (?, 'link.png', 1, 0, 120, 90, '0', '0', '[]', 0)")
        .bind(1, (lib_ / "link.png").string())
        .run();
    // id_of opens a connection of its own below, so the row must be committed before it can be
    // found there.
    db.commit();
  }
  // The id is taken while the file is still unchanged; the last step of the test rewrites the file
  // and asks for the same id again.
  const std::int64_t a = id_of(lib_ / "海报" / "a.png");
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "缺少图片编号"},
      {"?id=x1", 400, "图片编号无效"},
      {"?id=987654", 404, "图片不在索引里"},
      {"?id=" + std::to_string(id_of(lib_ / "link.png")), 404, "图片不在已勾选的素材库里"},
  };
  // The cases separate an id that is absent, one that is not a number, one without a row, and one
  // whose row exists but whose file resolves outside the roots. The last two share status 404 and
  // differ only in their message.
  for (const auto& c : cases) {
    auto r = svc_.get("/api/original" + c.query, cookie_);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(body_json(r)["error"], c.error) << c.query;
  }
  // The same valid id without a cookie is answered 401, so the picture is not served by id alone.
  EXPECT_EQ(svc_.get("/api/original?id=" + std::to_string(a)).status, 401);
  // The row keeps the size and time of the index run, while the file now holds a short text. The
  // request must end in 409 instead of sending the new bytes under the old id. This comes last
  // because a.png is no longer a picture afterwards.
  core::write_file(lib_ / "海报" / "a.png", "changed since the index run");
  auto changed = svc_.get("/api/original?id=" + std::to_string(a), cookie_);
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(body_json(changed)["error"], "文件在上次索引之后改动过，请先更新索引");
}

TEST_F(MediaEndpoints, ResultPlacesListFolderDateAndEveryCopy) {
  const std::int64_t a = id_of(lib_ / "海报" / "a.png");
  const std::int64_t b = id_of(lib_ / "b.png");
  // The ids are sent as a, then b, and the items are expected in that order: items[0] is a.png and
  // items[1] is b.png.
  auto r = svc_.get("/api/result-places?ids=" + std::to_string(a) + "," + std::to_string(b), cookie_);
  ASSERT_EQ(r.status, 200) << r.body;
  Json items = body_json(r)["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["folder"], "海报");
  EXPECT_EQ(items[0]["root"], lib_.string());
  // The time is in seconds since 1970, and 1600000000 falls in September 2020. A file written by
  // this test lies well above that, while a zero or unset time fails.
  EXPECT_GT(items[0]["mtime"].get<std::int64_t>(), 1600000000);
  ASSERT_EQ(items[0]["copies"].size(), 2u);
  std::vector<std::string> folders;
  for (const auto& c : items[0]["copies"]) folders.push_back(c["folder"]);
  // The order of the copies is not part of the check, so they are sorted first. The comparison is
  // by bytes: 备 begins with E5 and 海 with E6, which puts "备份/2026" in front.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"备份/2026", "海报"}));
  // b.png lies directly in the root, so its folder relative to the root is the empty string.
  EXPECT_EQ(items[1]["folder"], "");
  // b.png and its in-root alias are the same bytes: two places.
  EXPECT_EQ(items[1]["copies"].size(), 2u);

  // An empty list counts as missing ids. In the next request one negative number makes the whole
  // list invalid, even though 1 is well formed.
  EXPECT_EQ(body_json(svc_.get("/api/result-places?ids=", cookie_))["error"], "缺少图片编号");
  EXPECT_EQ(body_json(svc_.get("/api/result-places?ids=1,-2", cookie_))["error"], "图片编号无效");
}

TEST_F(MediaEndpoints, QueryPreviewIsASmallJpeg) {
  // The picture is twice as wide as high and larger than the preview limit, so the longer side
  // must shrink to QUERY_PREVIEW_MAX_SIDE and the shorter to half of it.
  auto r = svc_.request(multipart_request(svc_.url("/api/query-preview"),
                                          {FormField{"image", imaging::encode_png(asymmetric_picture(2000, 1000)), "q.png"}}),
                        cookie_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "content-type"), "image/jpeg");
  // The body is decoded again, so the size is measured on the picture that was sent and not taken
  // from a header.
  imaging::Image img = imaging::decode_image(r.body);
  EXPECT_EQ(img.width, service::QUERY_PREVIEW_MAX_SIDE);
  EXPECT_EQ(img.height, service::QUERY_PREVIEW_MAX_SIDE / 2);

  // The field name is right here and the content is not a picture; the request after it has no
  // image field at all. The two get different messages.
  auto bad = svc_.request(multipart_request(svc_.url("/api/query-preview"),
                                            {FormField{"image", "not a picture", "q.png"}}),
                          cookie_);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(body_json(bad)["error"], "无法读取该图片，请换一张（可能已损坏或不是有效图片）");
  auto none = svc_.request(multipart_request(svc_.url("/api/query-preview"), {FormField{"x", "1"}}), cookie_);
  EXPECT_EQ(body_json(none)["error"], "没有收到查询图片");
}

}  // namespace
}  // namespace zuno::testing

namespace zuno::testing {
namespace {

// With mirrored and turned forms searched too, a turned form outranks a plain match only when it
// scores at least VARIANT_RANK_MARGIN points more: at near-equal scores the plain match is first.
TEST(VariantRanking, PlainMatchesFirstAtNearEqualScores) {
  // A separate fixture holds just these two pictures, so the other files of MediaEndpoints cannot
  // take a place in the ranking.
  ServiceFixture svc;
  const std::string cookie = svc.sign_in();
  const imaging::Image original = asymmetric_picture(320, 240);
  write_png(svc.library() / "original.png", original);
  // The plain query matches original.png and its mirrored form matches mirror.png, which yields
  // two results with nearly equal scores, one plain and one turned.
  write_png(svc.library() / "mirror.png", mirrored(original));
  index_roots(svc, {svc.library().string()});
  // A reduced copy of the original: both its plain and its mirrored form score near 100.
  imaging::Image query = imaging::resize_lanczos(original, 300, 225);
  Json answer = body_json(post_search(svc, cookie, imaging::encode_png(query), {{"variants", "1"}, {"min_score", "0"}}));
  const Json& results = answer["results"];
  ASSERT_GE(results.size(), 2u);
  EXPECT_FALSE(results[0].contains("query_variant")) << results.dump();
  // Looks at every pair in ranking order. Wherever a turned form stands above a plain match, its
  // lead must be at least the margin; pairs in any other arrangement are free.
  for (std::size_t i = 0; i < results.size(); ++i)
    for (std::size_t j = i + 1; j < results.size(); ++j)
      if (results[i].contains("query_variant") && !results[j].contains("query_variant")) {
        EXPECT_GE(results[i]["score"].get<double>() - results[j]["score"].get<double>(),
                  search::VARIANT_RANK_MARGIN) << results.dump();
      }
}

}  // namespace
}  // namespace zuno::testing
