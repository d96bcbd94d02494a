// Request and response values, query strings and cookies.
#include "core/http_types.hpp"

#include <cctype>

namespace zuno::core {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, so bytes above 0x7F are cast to
    // unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Gives 0 to 15, or -1 for a character that is not a hex digit, which lets percent_decode tell a
// bad escape from a real zero.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string HttpResponse::effective_cache_control() const {
  // A value set by the handler wins even when it is an empty string; only an absent one falls
  // through to the defaults.
  if (cache_control) return *cache_control;
  // Matched as a prefix so that parameters such as "; charset=utf-8" do not matter. The comparison
  // is case-sensitive.
  if (content_type.starts_with("application/json") || content_type.starts_with("text/html"))
    return "no-store";
  return "public, max-age=86400";
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two more characters, so a "%" too close to the end is kept literally: "%41"
    // gives "A", while "%4" stays "%4".
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      // With a bad digit nothing is skipped: "%zz" comes out unchanged. A decoded byte is appended
      // here directly, so "%2B" gives a real "+" even when plus_as_space is set.
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    // The text is split before it is decoded, so an escaped "%26" or "%3D" stays inside its name
    // or value. "a=1&&b" gives ("a", "1") and ("b", "").
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first "=" separates: "a=b=c" has the value "b=c". Without one, substr(0, npos)
    // takes the whole part as the name.
    std::size_t eq = part.find('=');
    std::string name = percent_decode(part.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string{} : percent_decode(part.substr(eq + 1), true);
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  for (auto& [key, value] : parse_query(query)) {
    // Compared after decoding and with regard to case, so `name` must be given in its decoded
    // form.
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name) {
  while (!cookie_header.empty()) {
    std::size_t semi = cookie_header.find(';');
    std::string_view part = trim_spaces(cookie_header.substr(0, semi));
    cookie_header =
        semi == std::string_view::npos ? std::string_view{} : cookie_header.substr(semi + 1);
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_spaces(part.substr(0, eq)) == name) {
      return std::string(trim_spaces(part.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

HttpResponse json_response(const Json& value, int status, HttpHeaders extra) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/json; charset=utf-8";
  r.body = json_spaced(value);
  r.headers = std::move(extra);
  return r;
}

HttpResponse error_response(int status, std::string_view message, std::string_view code) {
  Json body = Json::object();
  // Json keeps insertion order, so "error" is written before "code".
  body["error"] = std::string(message);
  if (!code.empty()) body["code"] = std::string(code);
  return json_response(body, status);
}

HttpResponse bytes_response(std::string data, std::string content_type, int status,
                            std::optional<std::string> cache_control, HttpHeaders extra) {
  HttpResponse r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(data);
  r.cache_control = std::move(cache_control);
  r.headers = std::move(extra);
  return r;
}

// No cache_control is passed on, so effective_cache_control answers "no-store" for this content
// type.
HttpResponse text_response(std::string text, int status) {
  return bytes_response(std::move(text), "text/html; charset=utf-8", status);
}

}  // namespace zuno::core
