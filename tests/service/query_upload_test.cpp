// Query uploads through a real server: pictures whose headers claim too many pixels are refused
// before decoding, ordinary and large queries answer as the index sees them, file names in the
// extended form are read.
#include <gtest/gtest.h>

#include "imaging/memory_budget.hpp"
#include "imaging/query_picture.hpp"
#include "service/endpoint_test_support.hpp"
#include "support/bomb_pictures.hpp"
#include "support/test_pictures.hpp"

namespace zuno::testing {
namespace {

using core::Json;

// Each test gets a fresh server whose index holds two pictures. original_ is kept in memory so
// that a query can send exactly the pixels that were indexed.
class QueryUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    cookie_ = svc_.sign_in();
    original_ = asymmetric_picture(1800, 1200);  // big enough for the row road
    write_png(svc_.library() / "original.png", original_);
    // A second, different picture means the search has something to rank below the right answer.
    write_png(svc_.library() / "other.png", mirror_symmetric_picture(300, 200));
    index_roots(svc_, {svc_.library().string()});
  }

  ServiceFixture svc_;
  std::string cookie_;
  imaging::Image original_;
};

TEST_F(QueryUpload, HeadersClaimingTooManyPixelsAreRefused) {
  // The claimed sizes come to 3.6 billion, 2.5 billion and 2 billion pixels. The last has a height
  // of 1, so a limit that looked at the height or at one typical side ratio would miss it.
  const std::pair<std::string, std::string> bombs[] = {
      {"bomb.png", png_claiming(60000, 60000)},
      {"bomb.jpg", jpeg_claiming(50000, 50000)},
      {"wide.png", png_claiming(2000000000, 1)},
  };
  for (const auto& [name, bytes] : bombs) {
    SCOPED_TRACE(name);
    auto r = post_search(svc_, cookie_, bytes, {}, name);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_json(r), Json({{"error", "图片尺寸过大"}}));
  }
  // A refused picture must leave nothing reserved in the decoding budget, or repeated refusals
  // would use it up for later queries.
  EXPECT_EQ(imaging::decode_memory_in_use(), 0u);
  // The refusal is an ordinary 400 answer and must not be logged as an exception.
  EXPECT_TRUE(log_records("http_post_error").empty());
  EXPECT_EQ(svc_.get("/api/version").status, 200);
}

TEST_F(QueryUpload, QueriesFindWhatTheIndexStored) {
  // The same query runs without and with the turned forms; searching those too must not push the
  // plain match from first place.
  for (const bool variants : {false, true}) {
    SCOPED_TRACE(variants);
    auto r = post_search(svc_, cookie_, imaging::encode_png(original_),
                         {{"variants", variants ? "1" : "0"}, {"min_score", "0"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json answer = body_json(r);
    EXPECT_EQ(answer["query"]["width"], 1800);
    EXPECT_EQ(answer["query"]["height"], 1200);
    ASSERT_FALSE(answer["results"].empty());
    EXPECT_EQ(answer["results"][0]["path"], (svc_.library() / "original.png").string());
    // The query holds the same pixels as the indexed file and PNG loses nothing, so the score is
    // exactly 100 and not merely close to it.
    EXPECT_EQ(answer["results"][0]["score"], 100.0);
  }
  EXPECT_EQ(imaging::decode_memory_in_use(), 0u);
}

TEST_F(QueryUpload, ExtendedFileNameIsRead) {
  const std::string png = imaging::encode_png(asymmetric_picture(60, 40));
  const std::string boundary = "zz";
  // The part carries both names, and the extended one must win. After UTF-8'' come percent-escaped
  // bytes: %E8%AE%BE is 设, %E8%AE%A1 is 计 and %E7%A8%BF is 稿.
  const std::string body = "--zz\r\nContent-Disposition: form-data; name=\"image\"; filename=\"x.png\"; "
                           "filename*=UTF-8''%E8%AE%BE%E8%AE%A1%E7%A8%BF.png\r\n"
                           "Content-Type: image/png\r\n\r\n" + png + "\r\n--zz--\r\n";
  core::HttpClientRequest req;
  req.method = "POST";
  req.url = svc_.url("/api/search");
  req.headers = {{"Content-Type", "multipart/form-data; boundary=zz"}};
  req.body = body;
  auto r = svc_.request(req, cookie_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_json(r)["query"]["filename"], "设计稿.png");
  // The log must hold the decoded name too, not only the answer.
  EXPECT_EQ(log_records("search_completed").back()["filename"], "设计稿.png");
}

TEST_F(QueryUpload, LfOnlyMultipartIsRead) {
  const std::string png = imaging::encode_png(asymmetric_picture(60, 40));
  core::HttpClientRequest req;
  req.method = "POST";
  req.url = svc_.url("/api/search");
  req.headers = {{"Content-Type", "multipart/form-data; boundary=zz"}};
  // Lines end in a bare LF here, yet the PNG signature itself contains CR LF, so finding that pair
  // somewhere in the body says nothing about the form's line endings. The LF before each boundary
  // belongs to the boundary and not to the field's value.
  req.body = "--zz\nContent-Disposition: form-data; name=\"limit\"\n\n3\n--zz\n"
             "Content-Disposition: form-data; name=\"image\"; filename=\"lf.png\"\n\n" + png + "\n--zz--\n";
  auto r = svc_.request(req, cookie_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_json(r)["query"]["filename"], "lf.png");
  // The width can only be 60 if the picture bytes were cut out of the form intact.
  EXPECT_EQ(body_json(r)["query"]["width"], 60);
}

}  // namespace
}  // namespace zuno::testing
