// Small helpers the endpoint files share: reading request fields and the truth of JSON values.
#pragma once

#include <string>

#include "core/json.hpp"

namespace zuno::service {

// On when the value is true, a non-zero number, or a non-empty text, array or object.
bool json_flag(const core::Json& value);

// A request member as text: a string as it is, a missing member or null as "", anything else in
// its JSON form.
std::string json_text(const core::Json& object, const char* key);

}  // namespace zuno::service
