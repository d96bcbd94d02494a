// Fuzz target: a request body read as a JSON object with the nesting limit, its members read
// with the typed readers, and the object written back out in all three forms.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zuno::core::Json body;
  try {
    body = zuno::core::json_parse_body_object(bytes);
  } catch (const zuno::core::Error& e) {
    if (e.kind() != zuno::core::ErrorKind::invalid_input) std::terminate();
    return 0;
  }
  for (auto it = body.begin(); it != body.end(); ++it) {
    try {
      (void)zuno::core::json_body_text(body, it.key());
    } catch (const zuno::core::Error& e) {
      if (e.kind() != zuno::core::ErrorKind::invalid_input) std::terminate();
    }
    (void)zuno::core::json_truthy(it.value());
  }
  (void)zuno::core::json_compact(body);
  (void)zuno::core::json_indent2(body);
  (void)zuno::core::json_spaced(body);
  return 0;
}
