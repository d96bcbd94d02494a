// Plain request and response values that every HTTP handler speaks. Handlers know no socket: the
// server parses into an HttpRequest, calls a handler, and writes the HttpResponse it gets back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace zuno::core {

// Header names compare without regard to ASCII case; the first header of a name wins in `header`.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;       // "GET", "POST"
  std::string target;       // as sent: path plus "?query"
  std::string path;         // target before "?", not percent-decoded
  std::string query;        // after "?", without it; "" when absent
  HttpHeaders headers;      // in the order received
  std::string client_ip;    // peer address text ("127.0.0.1", "::1")
  std::string body;         // exactly Content-Length bytes
  // The value of the first `zuno_session` cookie, "" when none.
  std::string session_token;
  int server_port = 0;  // the local port the connection came in on

  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  // Absent: "no-store" for JSON and HTML, "public, max-age=86400" for everything else.
  std::optional<std::string> cache_control;
  HttpHeaders headers;  // extra headers (Set-Cookie may repeat)

  // The Cache-Control value that will be sent.
  std::string effective_cache_control() const;
};

// Query-string and cookie helpers (application/x-www-form-urlencoded rules: "+" is a space).
std::string percent_decode(std::string_view text, bool plus_as_space = false);
// name → value of the first occurrence; blank values kept.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
std::optional<std::string> query_value(std::string_view query, std::string_view name);
// The first cookie of that name in a Cookie header value: pieces split at ";", pieces without
// "=" ignored, name and value trimmed, the value taken unchanged (no unquoting).
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

// Answer builders: JSON in UTF-8 with non-ASCII unescaped.
HttpResponse json_response(const Json& value, int status = 200, HttpHeaders extra = {});
// {"error": message} plus {"code": code} when one is given.
HttpResponse error_response(int status, std::string_view message, std::string_view code = {});
HttpResponse bytes_response(std::string data, std::string content_type, int status = 200,
                            std::optional<std::string> cache_control = std::nullopt,
                            HttpHeaders extra = {});
HttpResponse text_response(std::string text, int status = 200);  // text/html; charset=utf-8

}  // namespace zuno::core
