// Small helpers the account endpoints share: request bodies, body members as text, the session
// token and the caller's device.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/http_types.hpp"
#include "core/json.hpp"

namespace zuno::accounts {

// The body as a JSON object (core::json_parse_body_object): an empty body is an empty object.
// Anything else that is not a JSON object within the nesting limit raises
// core::Error(invalid_input), which the dispatcher answers 400 with its message.
core::Json read_json_object(const core::HttpRequest& request);
// The same without raising: nullopt for a body that is not a JSON object.
std::optional<core::Json> try_read_json_object(const core::HttpRequest& request);


// The session token of the request: the server's parsed value, else the first `zuno_session`
// cookie of its Cookie header.
std::string session_token(const core::HttpRequest& request);

// Constant-time comparison of two texts (the time depends only on the lengths).
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace zuno::accounts
