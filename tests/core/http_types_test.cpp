/*
 * Checks the pure parsing and response helpers on fixed strings, then drives the HTTP client
 * against a server on the loopback address. That server answers through a handler and keeps the
 * requests it received, so one exchange is checked from both ends: what the client returned and
 * what arrived on the wire.
 */
#include "core/http_client.hpp"
#include "core/http_types.hpp"

#include <gtest/gtest.h>

#include "support/loopback_server.hpp"

namespace zuno::core {
namespace {

TEST(HttpTypes, QueryAndCookieParsing) {
  EXPECT_EQ(query_value("a=1&b=x%20y+z&c", "b"), "x y z");
  EXPECT_EQ(query_value("a=1&c", "c"), "");
  EXPECT_EQ(query_value("a=1", "b"), std::nullopt);
  // The first of two equal keys wins, for cookies as well as for query values.
  EXPECT_EQ(query_value("a=1&a=2", "a"), "1");
  EXPECT_EQ(cookie_value("x=1; zuno_session=abc; zuno_session=def", "zuno_session"), "abc");
  EXPECT_EQ(cookie_value("junk; zuno_session=\"q\"", "zuno_session"), "\"q\"");
  EXPECT_EQ(cookie_value("zuno_sessionx=1", "zuno_session"), std::nullopt);
  // Only complete escapes with two hex digits are decoded. "%zz" and the cut-off "%4" stay as they
  // were.
  EXPECT_EQ(percent_decode("%2e%2E%zz%4"), "..%zz%4");
}

TEST(HttpTypes, CacheRuleAndJsonText) {
  HttpResponse json = json_response(Json{{"message", "空闲"}});
  EXPECT_EQ(json.body, "{\"message\": \"空闲\"}");
  EXPECT_EQ(json.effective_cache_control(), "no-store");
  EXPECT_EQ(text_response("<p>").effective_cache_control(), "no-store");
  // Bytes are cacheable for a day by default, while JSON and text are not stored. An explicit
  // value, as in the next check, overrides that default.
  EXPECT_EQ(bytes_response("x", "image/jpeg").effective_cache_control(), "public, max-age=86400");
  EXPECT_EQ(bytes_response("x", "image/png", 200, "no-store").effective_cache_control(), "no-store");
  EXPECT_EQ(error_response(400, "坏", "bad").body, "{\"error\": \"坏\", \"code\": \"bad\"}");
}

TEST(HttpClient, TalksToALoopbackPeerAndLimitsTheAnswer) {
  testing::LoopbackServer peer([](const HttpRequest& req) {
    // The path picks the body size: 5000 bytes for "/big", 3 for the rest. Two headers share one
    // name to show that the client keeps repeats apart.
    return bytes_response(std::string(req.path == "/big" ? 5000 : 3, 'x'), "text/plain", 201,
                          std::nullopt, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}});
  });
  HttpClientResponse r = http_request({.method = "POST",
                                       .url = peer.url("/p?q=1"),
                                       .headers = {{"Content-Type", "application/json"}},
                                       .body = "{}",
                                       .timeout_sec = 5});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "xxx");
  int cookies = 0;
  for (auto& [k, v] : r.headers) cookies += k == "Set-Cookie";
  EXPECT_EQ(cookies, 2);
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].query, "q=1");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");

  HttpClientRequest big_req;
  big_req.url = peer.url("/big");
  // The 5000-byte body exceeds this limit, so the whole request fails instead of giving a
  // shortened body.
  big_req.max_bytes = 1000;
  HttpClientResponse big = http_request(big_req);
  EXPECT_FALSE(big.ok);
  EXPECT_EQ(big.error, "response too large");

  HttpClientRequest refused_req;
  // This relies on nothing listening on port 1. With no answer received, the status stays 0.
  refused_req.url = "http://127.0.0.1:1/";
  refused_req.timeout_sec = 2;
  HttpClientResponse refused = http_request(refused_req);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.status, 0);
}

}  // namespace
}  // namespace zuno::core
