// Fuzz target: the multipart form reader. The first line of the input is the Content-Type
// header value, the rest the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/http_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = bytes.find('\n');
  const std::string content_type(bytes.substr(0, nl));
  const std::string body(nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1));
  const auto parts = zuno::service::parse_multipart({{"Content-Type", content_type}}, body);
  std::size_t total = 0;
  for (const auto& [name, part] : parts) total += name.size() + part.data.size();
  // What comes out is never more than what came in (decoding only shrinks).
  if (total > body.size() * 2 + 16) __builtin_trap();
  return 0;
}
