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

// Parses text; nullopt when it is not valid JSON.
std::optional<Json> json_parse(std::string_view text);

}  // namespace zuno::core
