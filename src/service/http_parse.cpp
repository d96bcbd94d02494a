// From request bytes to core::HttpRequest.
#include "service/http_parse.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <limits>

#include "core/text.hpp"

namespace zuno::service {

namespace http = boost::beast::http;

// Parses one complete request held in memory, with no socket. parse_http_request sets the limits,
// feeds the bytes to Beast until the parser is done or fails, then has to_http_request turn the
// message into the plain request. The header limit is clamped before narrowing to 32 bits, as
// 4294967296 would otherwise become 0.
void configure_request_parser(RequestParser& parser, std::size_t max_header_bytes,
                              std::uint64_t max_body_bytes) {
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(max_body_bytes);
  parser.eager(true);
}

// Takes the message as an rvalue because the body is moved out, not copied.
core::HttpRequest to_http_request(RequestMessage&& message, const std::string& client_ip,
                                  int server_port) {
  core::HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  auto q = request.target.find('?');
  // Without a "?" q is npos and the whole target becomes the path.
  request.path = request.target.substr(0, q);
  request.query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
  for (const auto& field : message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  for (const auto& [name, value] : request.headers) {
    if (core::ascii_lower(name) != "cookie") continue;
    if (auto token = core::cookie_value(value, "zuno_session")) {
      request.session_token = *token;
      break;
    }
  }
  request.client_ip = client_ip;
  request.server_port = server_port;
  request.body = std::move(message.body());
  return request;
}

ParsedRequest parse_http_request(std::string_view bytes, std::size_t max_header_bytes,
                                 std::uint64_t max_body_bytes) {
  RequestParser parser;
  configure_request_parser(parser, max_header_bytes, max_body_bytes);
  ParsedRequest out;
  while (!bytes.empty() && !parser.is_done()) {
    std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), out.error);
    bytes.remove_prefix(used);
    // need_more after progress just means the next pass offers the remaining bytes; without
    // progress it stays set and is returned.
    if (out.error == http::error::need_more && used > 0) out.error = {};
    if (out.error) return out;
    // Guards against looping forever when the parser takes nothing and reports no error.
    if (used == 0) break;
  }
  if (!parser.is_done()) {
    // The bytes ended: a request without a length ends with them (Beast's end of stream).
    parser.put_eof(out.error);
    if (out.error || !parser.is_done()) {
      // Ensures that a result without a request carries an error.
      if (!out.error) out.error = http::error::need_more;
      return out;
    }
  }
  out.request = to_http_request(parser.release(), "127.0.0.1", 0);
  return out;
}

}  // namespace zuno::service
