// Inputs the request-path fuzz targets (and earlier reports) found, run the way each target runs
// them: tests/fixtures/fuzz-requests/{http_parse,json_body,multipart,router}/.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "service/http_body.hpp"
#include "service/http_parse.hpp"
#include "service/request_handler.hpp"
#include "service/routes.hpp"
#include "support/service_fixture.hpp"

namespace zuno::testing {
namespace {

namespace fs = std::filesystem;

// Pairs of file name and raw bytes for one target. The error_code overload makes a directory that
// can't be opened yield an empty list instead of throwing.
std::vector<std::pair<std::string, std::string>> inputs(const char* target) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(ZUNO_TEST_FIXTURES) / "fuzz-requests" / target, ec))
    if (entry.is_regular_file()) out.emplace_back(entry.path().filename().string(), *core::read_file(entry.path()));
  return out;
}

// An administrator whose password is no longer the initial one (no lock-down applies).
std::string admin_session(const ServiceFixture& svc) { return svc.sign_in("admin", "13900000009"); }

// Cuts the text up to the next NUL off the front of rest and skips that NUL: "ab\0cd" returns "ab"
// and leaves "cd". Without a NUL the whole remainder is the field and rest becomes empty, so later
// calls return empty fields. The views point into the caller's bytes, which must outlive them.
std::string_view take_field(std::string_view& rest) {
  const std::size_t end = rest.find('\0');
  std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return field;
}

// The HTTP and multipart loops check no result: they fail through a crash or an exception that
// escapes. The JSON loop also accepts a rejection, if its kind is invalid_input.
TEST(FuzzRegressions, ParsersTakeEveryFinding) {
  for (const auto& [name, bytes] : inputs("http_parse")) {
    SCOPED_TRACE(name);
    (void)service::parse_http_request(bytes, 8 * 1024, 64 * 1024);
  }
  for (const auto& [name, bytes] : inputs("json_body")) {
    SCOPED_TRACE(name);
    try {
      core::json_compact(core::json_parse_body_object(bytes));
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::invalid_input) << e.what();
    }
  }
  for (const auto& [name, bytes] : inputs("multipart")) {
    SCOPED_TRACE(name);
    // The first line of an input is the Content-Type value and the rest is the body. Without a
    // line break, npos makes the whole input the header value and the body empty.
    const std::size_t nl = bytes.find('\n');
    (void)service::parse_multipart({{"Content-Type", bytes.substr(0, nl)}},
                                   nl == std::string::npos ? std::string() : bytes.substr(nl + 1));
  }
}

TEST(FuzzRegressions, RouterAnswersEveryFindingWithout500) {
  ServiceFixture svc;
  service::SimilarImageHandler handler(svc.server().app_state());
  // GET routes first, then POST routes. Inputs pick a route by position, so adding or reordering
  // routes changes which path a stored input reaches.
  std::vector<std::string> paths;
  for (const auto& r : service::get_routes()) paths.emplace_back(r.path);
  for (const auto& r : service::post_routes()) paths.emplace_back(r.path);
  const auto found = inputs("router");
  // An unreadable fixture directory gives an empty list, which would otherwise let the loop pass
  // without running anything.
  EXPECT_FALSE(found.empty());
  for (const auto& [name, bytes] : found) {
    SCOPED_TRACE(name);
    // Three control bytes choose method, path and session; NUL-ended fields for suffix, query and
    // headers follow, and what remains is the body.
    if (bytes.size() < 3) continue;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::string_view rest = std::string_view(bytes).substr(3);
    static const char* methods[] = {"GET", "POST", "GET", "POST", "HEAD", "PUT"};
    core::HttpRequest request;
    // The byte wraps around the six entries, so 7 gives index 1, POST. The repeated names make GET
    // and POST more frequent.
    request.method = methods[data[0] % std::size(methods)];
    const std::string_view suffix = take_field(rest);
    // Bytes below 0xF0 select a known route and append the suffix; the top sixteen values use the
    // suffix alone, which allows unknown or empty paths.
    request.path = data[1] < 0xF0 ? paths[data[1] % paths.size()] + std::string(suffix) : std::string(suffix);
    request.query = std::string(take_field(rest));
    request.target = request.path + (request.query.empty() ? "" : "?" + request.query);
    std::string_view head = take_field(rest);
    while (!head.empty()) {
      const std::size_t nl = head.find('\n');
      std::string_view line = head.substr(0, nl);
      head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
      // A line without a colon is dropped. Values are kept as they stand, including leading spaces
      // and a trailing carriage return.
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos)
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
    request.body = std::string(rest);
    // The third byte is used twice: its remainder by 3 picks no session, the default sign-in or
    // the administrator, and its top bit picks the client address. For example 0x80 is 128,
    // remainder 2, so the administrator from 10.1.2.3.
    const int session = data[2] % 3;
    if (session > 0) {
      // Signing in again for each input means none depends on a session that an earlier input may
      // have ended.
      const std::string cookie = session == 1 ? svc.sign_in() : admin_session(svc);
      request.headers.emplace_back("Cookie", cookie);
      // The request is built by hand and skips the HTTP parser, so the token has to be set beside
      // the Cookie header.
      request.session_token = cookie.substr(std::string_view("zuno_session=").size());
    }
    request.client_ip = data[2] & 0x80 ? "10.1.2.3" : "127.0.0.1";
    request.server_port = svc.port();
    const core::HttpResponse response = handler.handle(request);
    EXPECT_NE(response.status, 500) << response.body;
  }
}

}  // namespace
}  // namespace zuno::testing
