// JSON and multipart request bodies.
#include "service/http_body.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace zuno::service {
namespace {

core::HttpRequest with_body(std::string body) {
  core::HttpRequest r;
  r.body = std::move(body);
  return r;
}

TEST(ReadJsonBody, ObjectsOnly) {
  EXPECT_EQ(read_json_body(with_body("")), core::Json::object());
  EXPECT_EQ(read_json_body(with_body(R"({"a":"中"})"))["a"], "中");
  try {
    read_json_body(with_body("[1]"));
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "JSON 内容必须是对象");
  }
  EXPECT_THROW(read_json_body(with_body("{nope")), core::Error);
}

TEST(ParseMultipart, PartsByName) {
  const std::string body =
      "preamble\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"图.png\"\r\n"
      "Content-Type: image/png\r\n\r\n"
      "\x89PNG\r\n\x1a\n--not-the-boundary\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"limit\"\r\n\r\n"
      "20\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data\r\n\r\nno name\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"b64\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "aGVs\r\nbG8=\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"limit\"\r\n\r\n"
      "30\r\n"
      "--XyZ--\r\n";
  core::HttpHeaders headers = {{"content-type", "multipart/form-data; boundary=\"XyZ\""}};
  auto parts = parse_multipart(headers, body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts["file"].filename.value_or(""), "图.png");
  EXPECT_EQ(parts["file"].content_type, "image/png");
  EXPECT_EQ(parts["file"].data, std::string("\x89PNG\r\n\x1a\n--not-the-boundary"));
  EXPECT_EQ(parts["limit"].data, "30");  // the later part wins
  EXPECT_FALSE(parts["limit"].filename.has_value());
  EXPECT_EQ(parts["limit"].content_type, "text/plain");
  EXPECT_EQ(parts["b64"].data, "hello");

  EXPECT_TRUE(parse_multipart({{"Content-Type", "application/json"}}, body).empty());
  EXPECT_TRUE(parse_multipart({}, body).empty());
}

}  // namespace
}  // namespace zuno::service
