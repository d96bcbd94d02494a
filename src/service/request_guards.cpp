// Cross-site refusal, body types and the safety headers of every answer.
#include "service/request_guards.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace zuno::service {
namespace {

// Both sides of the same-origin comparison are reduced to this form, so plain string equality of
// host and port decides. An absent port stays "" instead of a number because only the caller knows
// the scheme's default.
struct Authority {
  std::string host;  // lower case; an IPv6 literal keeps its brackets
  std::string port;  // digits without leading zeros, "" when absent
};

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "host", "host:port", "[v6]" or "[v6]:port"; nothing for anything else (user info, blanks,
// a port that is not a number).
std::optional<Authority> parse_authority(std::string_view text) {
  // Refused before any splitting: in "user:pw@host" the colon split below would otherwise take
  // "user" for the host.
  if (text.empty() || text.find_first_of("@/\\?# \t") != std::string_view::npos)
    return std::nullopt;
  std::string_view host = text;
  std::string_view port;
  // The closing bracket is looked for before any colon, since an IPv6 literal has colons of its
  // own: "[::1]:8080" gives host "[::1]" and port "8080".
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon, so "a:1:2" leaves the port "1:2", which the digit check
    // refuses, and an IPv6 address without brackets such as "::1" leaves an empty host.
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  Authority out{core::ascii_lower(host), ""};
  // The second test catches "host:", whose port is empty although a colon was written; all_digits
  // refuses empty text, so it is not taken for a host without a port.
  if (!port.empty() || text.back() == ':') {
    if (!all_digits(port)) return std::nullopt;
    // "0080" becomes "80" so that it equals a default port; a port of zeros only becomes "0",
    // which keeps it apart from an absent one.
    std::size_t first = port.find_first_not_of('0');
    out.port = first == std::string_view::npos ? "0" : std::string(port.substr(first));
  }
  return out;
}

// The media type of a Content-Type value: before any parameter, trimmed, lower case.
std::string media_type(std::string_view content_type) {
  return core::ascii_lower(core::trim(content_type.substr(0, content_type.find(';'))));
}

// The headers count as well as the bytes, because refusal() may be asked before the body is read.
// Transfer-Encoding alone is enough, as it announces a body without giving its length.
bool has_body(const core::HttpRequest& request) {
  if (!request.body.empty()) return true;
  if (request.header("Transfer-Encoding")) return true;
  const std::string length = core::trim(request.header("Content-Length").value_or(""));
  // "0" and "00" mean no body; a value that is not a number counts as one.
  return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

// Names are compared without regard to case, as HTTP header names are, so a header that a handler
// has set in another spelling is not doubled.
void add_missing(core::HttpResponse& response, std::string_view name, std::string_view value) {
  for (const auto& [have, _] : response.headers)
    if (core::ascii_lower(have) == core::ascii_lower(name)) return;
  response.headers.emplace_back(std::string(name), std::string(value));
}

}  // namespace

bool same_origin_as_host(std::string_view url, std::string_view host_header) {
  const std::size_t mark = url.find("://");
  if (mark == std::string_view::npos) return false;
  const std::string scheme = core::ascii_lower(url.substr(0, mark));
  std::string default_port;
  if (scheme == "http")
    default_port = "80";
  else if (scheme == "https")
    default_port = "443";
  else
    return false;
  std::string_view rest = url.substr(mark + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto origin = parse_authority(rest);
  auto host = parse_authority(core::trim(host_header));
  if (!origin || !host) return false;
  const std::string& origin_port = origin->port.empty() ? default_port : origin->port;
  const std::string& host_port = host->port.empty() ? default_port : host->port;
  return origin->host == host->host && origin_port == host_port;
}

std::optional<core::HttpResponse> cross_site_refusal(const core::HttpRequest& request) {
  if (request.method != "POST") return std::nullopt;
  std::optional<std::string> from = request.header("Origin");
  if (!from) {
    from = request.header("Referer");
    if (from && core::trim(*from).empty()) from.reset();
  }
  if (!from) return std::nullopt;
  // A missing Host becomes "", which parse_authority refuses, so a POST that names an origin but
  // no Host gets the 403.
  if (same_origin_as_host(core::trim(*from), request.header("Host").value_or("")))
    return std::nullopt;
  return core::error_response(403, "跨站请求被拒绝");
}

std::optional<core::HttpResponse> content_type_refusal(const Route& route,
                                                       const core::HttpRequest& request) {
  if (request.method != "POST") return std::nullopt;
  const std::optional<std::string> declared = request.header("Content-Type");
  const std::string type = declared ? media_type(*declared) : std::string();
  switch (route.body) {
    // Lets a POST to an unknown path reach its 404 instead of being told about a body format.
    case Body::none:
      return std::nullopt;
    case Body::json:
      if (type == "application/json" || (!declared && !has_body(request))) return std::nullopt;
      return core::error_response(
          415, "请求内容格式不支持：请以 JSON（Content-Type: application/json）发送");
    case Body::multipart:
      if (type == "multipart/form-data") return std::nullopt;
      return core::error_response(415, "请求内容格式不支持：请以 multipart/form-data 表单上传图片");
  }
  return std::nullopt;
}

void add_security_headers(core::HttpResponse& response) {
  add_missing(response, "X-Content-Type-Options", "nosniff");
  add_missing(response, "X-Frame-Options", "DENY");
  add_missing(response, "Referrer-Policy", "same-origin");
  const std::string type = media_type(response.content_type);
  if (type == "text/html" || type == "image/svg+xml")
    add_missing(response, "Content-Security-Policy", CONTENT_SECURITY_POLICY);
}

}  // namespace zuno::service
