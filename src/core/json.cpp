// All three writers keep non-ASCII text as it is (invalid UTF-8 bytes become U+FFFD) and write
// floats as the shortest text that reads back to the same value, with at least one decimal and
// an exponent only outside 1e-4 .. 1e16, so that files stay byte-identical to earlier versions.
#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "core/error.hpp"
#include "core/text.hpp"

namespace zuno::core {
namespace {

// The default handler of dump throws on invalid UTF-8; with this one, text from outside cannot
// make a writer fail.
constexpr auto kReplace = Json::error_handler_t::replace;

void write_float(double v, std::string& out) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no NaN or infinity
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same double. The
  // scientific form is asked for so that there is one layout to take apart: 1234.5 arrives as
  // "1.2345e+03".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) {
    out += Json(v).dump();
    return;
  }
  // buf holds [-]d[.ddd]e(+|-)XX: split it into sign, significant digits and exponent.
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  auto e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos))
    if (c != '.') digits += c;
  // atoi accepts the sign and the leading zero, so "+03" gives 3 and "-05" gives -5.
  int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
  if (negative) out += '-';
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      // The first significant digit stands at decimal place -exponent, so one zero fewer goes
      // before it: 0.00012 has digits "12" and exponent -4, giving "0." + "000" + "12".
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      // The digits end before the decimal point does, so zeros fill the gap: 300.0 has digit "3"
      // and int_len 3, giving "300.0". Zero takes this path too and becomes "0.0". The ".0" keeps
      // the value a float when the text is parsed again.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        // The point falls inside the digits: "12345" with int_len 4 becomes "1234.5".
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  int magnitude = std::abs(exponent);
  // The exponent has at least two digits, as in "1e-05" and "1e+16".
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

struct Layout {
  int indent;            // < 0: one line
  const char* item_sep;  // between items on one line
  const char* key_sep;
};

// Appends v to `out`, calling itself once per nesting level, so stack use grows with the depth of
// the value. `depth` only serves the indentation.
void write_value(const Json& v, const Layout& layout, int depth, std::string& out) {
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(layout.indent * level), ' ');
  };
  if (v.is_object() || v.is_array()) {
    const bool object = v.is_object();
    // Handled before the opening bracket is written, since the indented layout would otherwise put
    // a line break inside an empty container.
    if (v.empty()) {
      out += object ? "{}" : "[]";
      return;
    }
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += layout.indent >= 0 ? "," : layout.item_sep;
      first = false;
      if (layout.indent >= 0) newline(depth + 1);
      if (object) {
        // The key goes through dump as a JSON string of its own, which adds the quotes and escapes
        // it just like a string value.
        out += Json(it.key()).dump(-1, ' ', false, kReplace);
        out += layout.key_sep;
      }
      write_value(it.value(), layout, depth + 1, out);
    }
    // The closing bracket lines up with the line that opened the container, one level less than
    // its items.
    if (layout.indent >= 0) newline(depth);
    out += object ? '}' : ']';
  } else if (v.is_number_float()) {
    // Floats bypass dump so that their text follows the rules of write_float; integers, strings,
    // booleans and null are left to the library.
    write_float(v.get<double>(), out);
  } else {
    out += v.dump(-1, ' ', false, kReplace);
  }
}

std::string write(const Json& v, const Layout& layout) {
  std::string out;
  write_value(v, layout, 0, out);
  return out;
}

}  // namespace

std::string json_compact(const Json& value) { return write(value, {-1, ",", ":"}); }

std::string json_indent2(const Json& value) { return write(value, {2, ",", ": "}); }

std::string json_spaced(const Json& value) { return write(value, {-1, ", ", ": "}); }

std::optional<Json> json_parse(std::string_view text) {
  // The last argument turns exceptions off: a syntax error then yields a discarded value, which is
  // tested next.
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

namespace {

// The deepest nesting of arrays and objects in the text, counted without parsing (brackets inside
// strings do not count); stops counting once past `limit`.
int bracket_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that the quote in \" does not end the string and the
      // brackets after it are not counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // Returns limit + 1 here, which is enough for the caller's comparison and spares reading the
      // rest of a long text.
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      // A stray closing bracket does not take the depth below zero, so it cannot hide later
      // nesting: "]][" still counts as 1.
      if (depth > 0) --depth;
    }
  }
  return deepest;
}

[[noreturn]] void wrong_member(std::string_view name) {
  throw Error(ErrorKind::invalid_input, "参数 " + std::string(name) + " 格式不正确");
}

}  // namespace

bool json_nesting_within(std::string_view text, int limit) { return bracket_depth(text, limit) <= limit; }

Json json_parse_body_object(std::string_view body) {
  // Only a body of zero bytes counts as empty; one of blanks alone reaches the parser and is
  // refused as invalid JSON.
  if (body.empty()) return Json::object();
  if (!is_valid_utf8(body)) throw Error(ErrorKind::invalid_input, "请求内容不是有效的 UTF-8");
  if (!json_nesting_within(body)) throw Error(ErrorKind::invalid_input, std::string(JSON_TOO_DEEP_MESSAGE));
  auto parsed = json_parse(body);
  if (!parsed) throw Error(ErrorKind::invalid_input, "请求内容不是有效的 JSON");
  if (!parsed->is_object()) throw Error(ErrorKind::invalid_input, "JSON 内容必须是对象");
  // Moves the tree out of the optional instead of copying it.
  return std::move(*parsed);
}

std::string json_body_text(const Json& body, std::string_view name) {
  // A body that is not an object is treated as one that lacks the member, so the result is "" and
  // not an error.
  if (!body.is_object()) return {};
  auto it = body.find(std::string(name));
  if (it == body.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array() || it->is_object()) wrong_member(name);
  // Only numbers and booleans get here: 5 gives "5", 1.0 gives "1.0" and true gives "true".
  return json_compact(*it);
}

bool json_truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  // Only the length counts, so the strings "0" and "false" are on.
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

std::string json_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  // Unlike json_body_text, arrays and objects are accepted and come back serialised.
  return json_compact(value);
}

std::string json_member_text(const Json& object, std::string_view name) {
  if (!object.is_object()) return {};
  auto it = object.find(std::string(name));
  return it == object.end() ? std::string() : json_text(*it);
}

}  // namespace zuno::core
