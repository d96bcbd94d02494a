// All three writers keep non-ASCII text as it is (invalid UTF-8 bytes become U+FFFD) and write
// floats in shortest round-trip form with at least one decimal, as nlohmann does.
#include "core/json.hpp"

namespace zuno::core {
namespace {

constexpr auto kReplace = Json::error_handler_t::replace;

void write_spaced(const Json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += Json(it.key()).dump(-1, ' ', false, kReplace);
      out += ": ";
      write_spaced(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      write_spaced(item, out);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', false, kReplace);
  }
}

}  // namespace

std::string json_compact(const Json& value) { return value.dump(-1, ' ', false, kReplace); }

std::string json_indent2(const Json& value) { return value.dump(2, ' ', false, kReplace); }

std::string json_spaced(const Json& value) {
  std::string out;
  write_spaced(value, out);
  return out;
}

std::optional<Json> json_parse(std::string_view text) {
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace zuno::core
