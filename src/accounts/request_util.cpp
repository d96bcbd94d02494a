// Request helpers of the account endpoints.
#include "accounts/request_util.hpp"

#include "core/error.hpp"
#include "core/text.hpp"

namespace zuno::accounts {

core::Json read_json_object(const core::HttpRequest& request) {
  return core::json_parse_body_object(request.body);
}

std::optional<core::Json> try_read_json_object(const core::HttpRequest& request) {
  try {
    return read_json_object(request);
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

std::string session_token(const core::HttpRequest& request) {
  if (!request.session_token.empty()) return request.session_token;
  auto cookie = request.header("Cookie");
  if (!cookie) return "";
  return core::cookie_value(*cookie, "zuno_session").value_or("");
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at, whatever the first difference, so the time tells nothing.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace zuno::accounts
