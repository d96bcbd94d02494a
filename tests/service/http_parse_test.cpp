// Request bytes to core::HttpRequest with the server's limits.
#include "service/http_parse.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>

namespace zuno::service {
namespace {

namespace http = boost::beast::http;

// The numbers passed after the bytes are the header limit and the body limit, here 8192 and 1024.
TEST(HttpParse, RequestsBecomePlainValues) {
  auto p = parse_http_request(
      "GET /api/thumb?id=3&x=%E4 HTTP/1.1\r\nHost: h:1\r\nCookie: a=b; zuno_session= tok \r\n"
      "cookie: zuno_session=later\r\n\r\n",
      8192, 1024);
  ASSERT_TRUE(p.request) << p.error.message();
  EXPECT_EQ(p.request->method, "GET");
  EXPECT_EQ(p.request->target, "/api/thumb?id=3&x=%E4");
  EXPECT_EQ(p.request->path, "/api/thumb");
  // The query loses its question mark but keeps its percent escapes undecoded, so %E4 stays three
  // characters.
  EXPECT_EQ(p.request->query, "id=3&x=%E4");
  // The first zuno_session found is used, with the spaces around it trimmed; the later Cookie
  // header doesn't replace it.
  EXPECT_EQ(p.request->session_token, "tok");
  EXPECT_EQ(p.request->header("HOST").value_or(""), "h:1");
  EXPECT_EQ(p.request->headers.size(), 3u);

  p = parse_http_request("POST /api/login HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 8192, 1024);
  ASSERT_TRUE(p.request);
  EXPECT_EQ(p.request->body, "{}");
  EXPECT_EQ(p.request->query, "");

  p = parse_http_request("POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 8192, 1024);
  ASSERT_TRUE(p.request);
  // Chunk sizes and the closing zero chunk are gone from the body, leaving just the data.
  EXPECT_EQ(p.request->body, "abc");
}

TEST(HttpParse, LimitsAndBrokenRequests) {
  struct Case {
    std::string bytes;
    http::error error;
  };
  // In order: a header of over 9000 bytes against 8192, a body of 5000 against 1024, 3 bytes where
  // 10 were announced, a header without its closing blank line, and two lengths that disagree.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", http::error::header_limit},
      {"POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'), http::error::body_limit},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", http::error::partial_message},
      {"GET / HTTP/1.1\r\nHost: x\r\n", http::error::need_more},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", http::error::bad_content_length},
  };
  for (const auto& c : cases) {
    auto p = parse_http_request(c.bytes, 8192, 1024);
    EXPECT_FALSE(p.request) << c.bytes.substr(0, 60);
    EXPECT_EQ(p.error, c.error) << c.bytes.substr(0, 60) << ": " << p.error.message();
  }
  // Only the refusal is checked here, not which error is reported.
  EXPECT_FALSE(parse_http_request("\x01\x02 garbage\r\n\r\n", 8192, 1024).request);
}

}  // namespace
}  // namespace zuno::service
