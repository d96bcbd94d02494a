// Request-field helpers of the endpoints.
#include "service/endpoint_support.hpp"

namespace zuno::service {

// Reads loosely typed request members, choosing by the JSON type found, so that endpoints need no
// type checks of their own.
bool json_flag(const core::Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  // Only emptiness counts for text: "false" and "0" are both true here.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

std::string json_text(const core::Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  // The number 12 becomes "12" and true becomes "true".
  return core::json_compact(*it);
}

}  // namespace zuno::service
