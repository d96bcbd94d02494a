// JSON and multipart request bodies.
#include "service/http_body.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace zuno::service {
namespace {

// Leaves method and headers at their defaults; the JSON reader is tested on the body alone.
core::HttpRequest with_body(std::string body) {
  core::HttpRequest r;
  r.body = std::move(body);
  return r;
}

TEST(ReadJsonBody, ObjectsOnly) {
  // An empty body counts as an empty object, so callers can look up members without a special
  // case.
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

TEST(ReadJsonBody, NestingLimit) {
  // The brackets sit inside one object, so the total nesting is depth + 1: nested(63) has exactly
  // the 64 levels allowed and nested(64) is the first to be refused.
  auto nested = [](int depth) {
    return "{\"a\":" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}";
  };
  EXPECT_NO_THROW(read_json_body(with_body(nested(63))));
  // Brackets inside strings are text, not nesting.
  EXPECT_NO_THROW(read_json_body(with_body("{\"a\":\"" + std::string(500, '[') + "\\\"[\"}")));
  // 64 is one level over the limit. 100000 must end in the same error, which means the depth is
  // limited before deep recursion could exhaust the stack.
  for (int depth : {64, 100000}) {
    try {
      read_json_body(with_body(nested(depth)));
      FAIL() << depth;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::invalid_input);
      EXPECT_STREQ(e.what(), "JSON 嵌套层级过深（最多 64 层）");
    }
  }
}

// Scalars come back as text whatever their JSON type. Null and a missing member both give an empty
// string, so a caller can't tell them apart; arrays and objects are refused with an error naming
// the parameter.
TEST(JsonBodyText, TypedMembers) {
  const core::Json body = core::Json::parse(
      R"({"s":"x","n":12,"f":1.5,"b":true,"z":null,"a":[1],"o":{"k":1}})");
  EXPECT_EQ(core::json_body_text(body, "s"), "x");
  EXPECT_EQ(core::json_body_text(body, "n"), "12");
  EXPECT_EQ(core::json_body_text(body, "f"), "1.5");
  EXPECT_EQ(core::json_body_text(body, "b"), "true");
  EXPECT_EQ(core::json_body_text(body, "z"), "");
  EXPECT_EQ(core::json_body_text(body, "missing"), "");
  for (const char* name : {"a", "o"}) {
    try {
      core::json_body_text(body, name);
      FAIL() << name;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::invalid_input);
      EXPECT_EQ(std::string(e.what()), std::string("参数 ") + name + " 格式不正确");
    }
  }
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
  // A lower-case header name and a quoted boundary must both be understood.
  core::HttpHeaders headers = {{"content-type", "multipart/form-data; boundary=\"XyZ\""}};
  auto parts = parse_multipart(headers, body);
  // Five parts are sent but three remain: the one without a name is dropped and the two called
  // limit share one key.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts["file"].filename.value_or(""), "图.png");
  EXPECT_EQ(parts["file"].content_type, "image/png");
  // A line starting with two dashes is still data unless the boundary follows. The line break just
  // before the real boundary belongs to the delimiter and is cut off.
  EXPECT_EQ(parts["file"].data, std::string("\x89PNG\r\n\x1a\n--not-the-boundary"));
  EXPECT_EQ(parts["limit"].data, "30");  // the later part wins
  EXPECT_FALSE(parts["limit"].filename.has_value());
  // A part without its own Content-Type is taken as plain text.
  EXPECT_EQ(parts["limit"].content_type, "text/plain");
  // The base64 text is decoded although a line break splits it.
  EXPECT_EQ(parts["b64"].data, "hello");

  // Another content type, or none, gives an empty map rather than an error, even though the body
  // holds valid parts.
  EXPECT_TRUE(parse_multipart({{"Content-Type", "application/json"}}, body).empty());
  EXPECT_TRUE(parse_multipart({}, body).empty());
}

TEST(ParseMultipart, EveryLineEnding) {
  // The same form with CRLF, LF alone, and the two mixed.
  const std::string crlf =
      "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\none\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"y\"\r\n\r\ntwo\nlines\r\n--b--\r\n";
  const std::string lf =
      "--b\nContent-Disposition: form-data; name=\"x\"\n\none\n"
      "--b\nContent-Disposition: form-data; name=\"y\"\n\ntwo\nlines\n--b--\n";
  // Line endings change within a single part's head, and the closing boundary ends the body
  // without a line break.
  const std::string mixed =
      "--b\r\nContent-Disposition: form-data; name=\"x\"\n\none\r\n"
      "--b\nContent-Disposition: form-data; name=\"y\"\r\n\r\ntwo\nlines\n--b--";
  const core::HttpHeaders headers = {{"Content-Type", "multipart/form-data; boundary=b"}};
  for (const std::string* body : {&crlf, &lf, &mixed}) {
    auto parts = parse_multipart(headers, *body);
    ASSERT_EQ(parts.size(), 2u) << *body;
    EXPECT_EQ(parts["x"].data, "one");
    // Only the last line ending before the boundary is removed; the one between the two lines is
    // data and stays.
    EXPECT_EQ(parts["y"].data, "two\nlines");
  }
  // Many small LF-only parts (what used to take quadratic time) all arrive.
  std::string many;
  // Distinct names are needed: parts sharing a name would overwrite each other and the count would
  // fall below 20000.
  for (int i = 0; i < 20000; ++i)
    many += "--b\nContent-Disposition: form-data; name=\"p" + std::to_string(i) + "\"\n\nv\n";
  many += "--b--\n";
  EXPECT_EQ(parse_multipart(headers, many).size(), 20000u);
  // A boundary longer than any client uses is not looked for.
  EXPECT_TRUE(parse_multipart({{"Content-Type", "multipart/form-data; boundary=" + std::string(201, 'q')}},
                              "--" + std::string(201, 'q') + "\n\n--")
                  .empty());
}

// When filename* can be decoded it wins over filename, whatever the letter case of its charset and
// with or without a language tag. Its percent escapes are bytes in the named charset, so %E9 under
// ISO-8859-1 becomes é in UTF-8. Invalid UTF-8, a charset that isn't supported or missing quotes
// fall back to filename.
TEST(ParseMultipart, ExtendedFileNames) {
  struct Case {
    const char* disposition;
    const char* filename;
  };
  const Case cases[] = {
      {"form-data; name=\"image\"; filename*=UTF-8''%E8%AE%BE%E8%AE%A1%20%E5%9B%BE.png", "设计 图.png"},
      {"form-data; name=\"image\"; filename=\"fallback.png\"; filename*=utf-8'zh'%E5%9B%BE.png", "图.png"},
      {"form-data; name=\"image\"; filename*=ISO-8859-1''caf%E9.jpg", "café.jpg"},
      // Unreadable extended values leave the plain name.
      {"form-data; name=\"image\"; filename=\"plain.png\"; filename*=UTF-8''%FF%FE.png", "plain.png"},
      {"form-data; name=\"image\"; filename=\"plain.png\"; filename*=KOI8-R''x.png", "plain.png"},
      {"form-data; name=\"image\"; filename=\"plain.png\"; filename*=no-quotes", "plain.png"},
  };
  for (const auto& c : cases) {
    const std::string body = std::string("--b\r\nContent-Disposition: ") + c.disposition +
                             "\r\n\r\nbytes\r\n--b--\r\n";
    auto parts = parse_multipart({{"Content-Type", "multipart/form-data; boundary=b"}}, body);
    ASSERT_EQ(parts.count("image"), 1u) << c.disposition;
    // The marker separates a part without any file name from one whose name is empty.
    EXPECT_EQ(parts["image"].filename.value_or("(none)"), c.filename) << c.disposition;
  }
}

}  // namespace
}  // namespace zuno::service
