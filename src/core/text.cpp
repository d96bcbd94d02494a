// UTF-8 helpers built on utf8proc.
#include "core/text.hpp"

#include <utf8proc.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/system_info.hpp"

namespace zuno::core {
namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid sequence.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // utf8proc reports bad input as a negative number, which becomes 0 here; callers must then step
  // on by themselves or they would loop forever.
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// ASCII only: space, tab to carriage return, and the separators 0x1c to 0x1f. Other Unicode spaces
// are not trimmed.
bool is_py_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x1f); }

}  // namespace

// Full Unicode folding may change the length: "Straße" becomes "strasse". Text that is not valid
// UTF-8, or that utf8proc refuses, gets just its ASCII letters lowered.
std::string casefold(std::string_view text) {
  if (!is_valid_utf8(text)) return ascii_lower(text);
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                        static_cast<utf8proc_ssize_t>(text.size()), &out,
                        static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_STABLE));
  if (n < 0 || out == nullptr) {
    std::free(out);
    return ascii_lower(text);
  }
  std::string folded(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  // utf8proc allocates the result with malloc, so free has to release it, after the copy is made.
  std::free(out);
  return folded;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Counts code points, not bytes. An invalid byte counts as one, so the loop always advances.
std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    std::size_t n = sequence_length(text, i);
    i += n == 0 ? 1 : n;
  }
  return count;
}

// Steps as utf8_length does, so a cut never falls inside a valid sequence.
std::string utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t taken = 0; i < text.size() && taken < count; ++taken) {
    std::size_t n = sequence_length(text, i);
    i += n == 0 ? 1 : n;
  }
  return std::string(text.substr(0, i));
}

// The ellipsis takes one of the allowed characters: "abcdefg" with 5 gives "abcd…". A maximum of 0
// means no cut.
std::string utf8_cut_with_ellipsis(std::string_view text, std::size_t max_chars) {
  if (max_chars == 0 || utf8_length(text) <= max_chars) return std::string(text);
  return utf8_prefix(text, max_chars - 1) + "\u2026";
}

std::string trim(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_py_space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && is_py_space(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

// Accepts one sign and single underscores between digits: " 1_000 " gives 1000, while "_1", "1_"
// and "1__0" give nothing.
std::optional<long long> parse_whole_number(std::string_view raw) {
  std::string t = trim(raw);
  std::string digits;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) digits += t[i++];
  if (i >= t.size()) return std::nullopt;
  bool prev_digit = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      prev_digit = true;
    } else if (c == '_' && prev_digit && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9') {
      // Clearing the flag makes a second underscore in a row fail.
      prev_digit = false;
    } else {
      return std::nullopt;
    }
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(digits.c_str(), &end, 10);
  if (errno == ERANGE || end == digits.c_str() || *end != '\0') return std::nullopt;
  return v;
}

// Empty parts are kept: "a::b" gives "a", "" and "b", and empty text gives one empty part. Callers
// skip or interpret them.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// HOME wins when set and not empty, then the account's folder, then the root, so the result is
// never empty.
std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (std::string home = account_home_folder(); !home.empty()) return home;
  return "/";
}

std::string expand_user(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  // Trailing slashes of the home folder are dropped because the rest brings its own: "/home/u/"
  // and "~/x" make "/home/u/x".
  if (path.size() == 1 || path[1] == '/' || path[1] == '\\') {
    std::string home = home_dir();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home + std::string(path.substr(1));
  }
  return std::string(path);  // ~user forms are left alone
}

// Both slash kinds separate on every platform. A path ending in one gives an empty name.
std::string path_basename(std::string_view path) {
  auto pos = path.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string path_suffix_lower(std::string_view path) {
  std::string base = path_basename(path);
  auto dot = base.rfind('.');
  // A leading dot marks a hidden file, not a suffix: ".profile" gives "", while "a.tar.GZ" gives
  // ".gz".
  if (dot == std::string::npos || dot == 0) return {};
  return ascii_lower(base.substr(dot));
}

// Works byte by byte, so "é" becomes "%C3%A9". Characters listed in safe pass unchanged; a "%" not
// listed there is encoded again as "%25".
std::string percent_encode(std::string_view text, std::string_view safe) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would make the shift below index outside the hex
  // table.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace zuno::core
