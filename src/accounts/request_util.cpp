// Request helpers of the account endpoints.
#include "accounts/request_util.hpp"

#include <openssl/crypto.h>

#include "core/error.hpp"
#include "core/text.hpp"

namespace zuno::accounts {

core::Json read_json_object(const core::HttpRequest& request) {
  if (request.body.empty()) return core::Json::object();
  if (!core::is_valid_utf8(request.body))
    throw core::Error(core::ErrorKind::invalid_input, "请求内容不是有效的 UTF-8");
  auto parsed = core::json_parse(request.body);
  if (!parsed) throw core::Error(core::ErrorKind::invalid_input, "请求内容不是有效的 JSON");
  if (!parsed->is_object()) throw core::Error(core::ErrorKind::invalid_input, "JSON 内容必须是对象");
  return std::move(*parsed);
}

std::optional<core::Json> try_read_json_object(const core::HttpRequest& request) {
  try {
    return read_json_object(request);
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

std::string text_of(const core::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return core::json_compact(value);
}

std::string member_text(const core::Json& object, std::string_view name) {
  if (!object.is_object()) return "";
  auto it = object.find(std::string(name));
  return it == object.end() ? std::string() : text_of(*it);
}

bool truthy(const core::Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

std::string session_token(const core::HttpRequest& request) {
  if (!request.session_token.empty()) return request.session_token;
  auto cookie = request.header("Cookie");
  if (!cookie) return "";
  return core::cookie_value(*cookie, "zuno_session").value_or("");
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zuno::accounts
