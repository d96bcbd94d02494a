// Turning the bytes of one request into core::HttpRequest: Beast's request parser set to the
// server's limits, and the step from its message to the plain request value handlers take.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_types.hpp"

namespace zuno::service {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using RequestMessage = boost::beast::http::request<boost::beast::http::string_body>;

// Header and body limits in bytes; the parser reads eagerly (the body as it arrives).
void configure_request_parser(RequestParser& parser, std::size_t max_header_bytes,
                              std::uint64_t max_body_bytes);

// The plain request of a parsed message: path and query split at the first "?", headers in
// order, the first `zuno_session` cookie as the session token.
core::HttpRequest to_http_request(RequestMessage&& message, const std::string& client_ip,
                                  int server_port);

// One request from bytes that hold all of it (tests and fuzzing; the server feeds the same parser
// as bytes arrive). `error` is set when Beast refuses the bytes (need_more when they stop short).
struct ParsedRequest {
  std::optional<core::HttpRequest> request;
  boost::beast::error_code error;
};
ParsedRequest parse_http_request(std::string_view bytes, std::size_t max_header_bytes,
                                 std::uint64_t max_body_bytes);

}  // namespace zuno::service
