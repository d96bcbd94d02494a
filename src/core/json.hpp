// Ordered JSON and the product's three serialised forms.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zuno::core {

using Json = nlohmann::ordered_json;

// No spaces: {"a":1,"b":[1,2]}.
std::string json_compact(const Json& value);
// Indented by two spaces, ": " after keys; empty containers as {} and [].
std::string json_indent2(const Json& value);
// One line with ", " and ": " separators: {"a": 1, "b": [1, 2]}.
std::string json_spaced(const Json& value);

// The truth of a value as people write flags in settings and requests: false, null, 0, "", []
// and {} are off, everything else on.
bool json_truthy(const Json& value);

// A value as text: a string as it is, null as "", anything else in its compact JSON form.
std::string json_text(const Json& value);
// The member `name` of an object as json_text; "" when the value is not an object or lacks it.
std::string json_member_text(const Json& object, std::string_view name);

// Parses text; nullopt when it is not valid JSON.
std::optional<Json> json_parse(std::string_view text);

// Arrays and objects in a request body may nest this deep, no deeper.
inline constexpr int JSON_BODY_MAX_DEPTH = 64;
inline constexpr std::string_view JSON_TOO_DEEP_MESSAGE = "JSON 嵌套层级过深（最多 64 层）";

// Whether the arrays and objects of the text nest at most `limit` deep (counted on the text,
// valid JSON or not, in one pass without recursion).
bool json_nesting_within(std::string_view text, int limit = JSON_BODY_MAX_DEPTH);

// A request body as a JSON object: an empty body gives {}. Raises core::Error(invalid_input) with
// the message the client is shown: "请求内容不是有效的 UTF-8", "JSON 嵌套层级过深（最多 64 层）",
// "请求内容不是有效的 JSON" or "JSON 内容必须是对象". The depth is checked before anything is
// built, so no later step (dump, copy, log) recurses deeper than the limit.
Json json_parse_body_object(std::string_view body);

// A text member of a request body: a string as it is, an absent member or null as "", a number or
// true/false as its JSON text. An array or object raises core::Error(invalid_input,
// "参数 {name} 格式不正确"), which the dispatcher answers 400.
std::string json_body_text(const Json& body, std::string_view name);

}  // namespace zuno::core
