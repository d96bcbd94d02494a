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

}  // namespace zuno::core
