// JSON and multipart request bodies.
#include "service/http_body.hpp"

#include <string_view>

#include "core/error.hpp"
#include "core/text.hpp"

namespace zuno::service {
namespace {

// Boundaries are at most 70 characters; some room is left for clients that go past it.
constexpr std::size_t MAX_BOUNDARY_CHARS = 200;

bool iequals(std::string_view a, std::string_view b) {
  return core::ascii_lower(a) == core::ascii_lower(b);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of one parameter of a header value ("form-data; name=\"a\""), quotes and backslash
// escapes undone; nothing when absent.
std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = trim(value.substr(i, eq - i));
    std::size_t j = eq + 1;
    std::string out;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        out.push_back(value[j++]);
      }
      if (j < value.size()) ++j;  // closing quote
      i = value.find(';', j);
    } else {
      std::size_t end = value.find(';', j);
      out = std::string(trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    if (iequals(key, name)) return out;
  }
  return std::nullopt;
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

std::string base64_decode(std::string_view text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64_value(c);
    if (v < 0) continue;  // line breaks, padding
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string quoted_printable_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n')) {  // soft break
      i += (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n') ? 2 : 1;
      continue;
    }
    if (i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
      continue;
    }
    out.push_back('=');
  }
  return out;
}

// An extended parameter value: charset'language'percent-encoded text. UTF-8 and ISO-8859-1 are
// read (the result is UTF-8); nothing for other charsets or text that is not valid in its charset.
std::optional<std::string> decode_extended_value(std::string_view value) {
  const std::size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string charset = core::ascii_lower(value.substr(0, first));
  std::string text = core::percent_decode(value.substr(second + 1));
  if (charset == "utf-8") {
    if (!core::is_valid_utf8(text)) return std::nullopt;
    return text;
  }
  if (charset == "iso-8859-1" || charset == "latin1") {
    std::string out;
    for (unsigned char c : text) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

core::Json read_json_body(const core::HttpRequest& request) {
  return core::json_parse_body_object(request.body);
}

std::map<std::string, MultipartPart> parse_multipart(const core::HttpHeaders& headers,
                                                     const std::string& body) {
  std::map<std::string, MultipartPart> parts;
  std::string content_type;
  for (const auto& [k, v] : headers)
    if (iequals(k, "Content-Type")) {
      content_type = v;
      break;
    }
  if (!core::ascii_lower(trim(content_type)).starts_with("multipart/")) return parts;
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > MAX_BOUNDARY_CHARS ||
      boundary->find_first_of("\r\n") != std::string::npos)
    return parts;
  const std::string delimiter = "--" + *boundary;

  std::string_view rest(body);
  std::size_t at = rest.find(delimiter);
  if (at == std::string_view::npos) return parts;
  rest.remove_prefix(at + delimiter.size());
  // Each search below starts where the previous one ended and never looks past the part it
  // finds, so a body is read once whatever its line endings.
  const std::string line_delimiter = "\n" + delimiter;
  while (true) {
    if (rest.starts_with("--")) break;  // closing delimiter
    // Skip transport padding and the line break after the delimiter.
    std::size_t eol = rest.find('\n');
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
    std::size_t next = rest.find(line_delimiter);
    if (next == std::string_view::npos) break;  // truncated part: ignored
    std::size_t part_end = next > 0 && rest[next - 1] == '\r' ? next - 1 : next;
    std::string_view part = rest.substr(0, part_end);
    rest.remove_prefix(next + line_delimiter.size());

    // The head ends at the first empty line (CRLF or LF alone).
    std::string_view head = part, payload;
    for (std::size_t line = 0;;) {
      const bool blank = part.substr(line).starts_with("\n") || part.substr(line).starts_with("\r\n");
      if (blank) {
        head = part.substr(0, line);
        payload = part.substr(line + (part[line] == '\r' ? 2 : 1));
        break;
      }
      std::size_t nl = part.find('\n', line);
      if (nl == std::string_view::npos) break;  // no empty line: all head, no payload
      line = nl + 1;
    }

    std::optional<std::string> name, filename;
    MultipartPart record;
    std::string encoding;
    while (!head.empty()) {
      std::size_t nl = head.find('\n');
      std::string_view line = trim(head.substr(0, nl));
      head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view key = trim(line.substr(0, colon));
      std::string_view value = trim(line.substr(colon + 1));
      if (iequals(key, "Content-Disposition")) {
        name = header_param(value, "name");
        filename = header_param(value, "filename");
        // The extended form (filename*=UTF-8''%E5%9B%BE.png) wins when it can be read.
        if (auto extended = header_param(value, "filename*"))
          if (auto decoded = decode_extended_value(*extended)) filename = std::move(decoded);
      } else if (iequals(key, "Content-Type")) {
        record.content_type = std::string(value);
      } else if (iequals(key, "Content-Transfer-Encoding")) {
        encoding = core::ascii_lower(value);
      }
    }
    if (!name) continue;
    record.filename = filename;
    if (encoding == "base64") record.data = base64_decode(payload);
    else if (encoding == "quoted-printable") record.data = quoted_printable_decode(payload);
    else record.data = std::string(payload);
    parts[*name] = std::move(record);
  }
  return parts;
}

}  // namespace zuno::service
