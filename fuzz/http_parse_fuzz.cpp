// Fuzz target: request bytes through Beast's parser with the server's limits into
// core::HttpRequest, and the query and cookie helpers every handler reads it with.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/http_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = zuno::service::parse_http_request(bytes, 8 * 1024, 64 * 1024);
  if (!parsed.request) return 0;
  const auto& request = *parsed.request;
  for (const auto& [name, value] : zuno::core::parse_query(request.query)) {
    volatile std::size_t sink = name.size() + value.size();
    (void)sink;
  }
  (void)zuno::core::percent_decode(request.path, true);
  if (auto cookie = request.header("Cookie")) (void)zuno::core::cookie_value(*cookie, "zuno_session");
  return 0;
}
