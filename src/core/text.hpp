// UTF-8 text helpers, full Unicode case folding and small path-text helpers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuno::core {

// Full Unicode case folding (utf8proc); invalid UTF-8 is folded byte-wise as ASCII.
std::string casefold(std::string_view text);
// ASCII-only lower case (for extensions, scheme names, hex).
std::string ascii_lower(std::string_view text);

bool is_valid_utf8(std::string_view text);
// Number of code points (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);
// The first `count` code points of the text.
std::string utf8_prefix(std::string_view text, std::size_t count);
// Cuts text longer than `max_chars` code points to max_chars-1 of them followed by "…".
std::string utf8_cut_with_ellipsis(std::string_view text, std::size_t max_chars);

// Strips ASCII white space (and the other characters Python's str.strip() removes for ASCII).
std::string trim(std::string_view text);
std::vector<std::string> split(std::string_view text, char sep);
// A whole number written as people write one: blanks around, an optional sign, decimal digits
// with single "_" between them. No other bases, no fraction; nullopt also when out of range.
std::optional<long long> parse_whole_number(std::string_view text);
bool contains(std::string_view text, std::string_view part);

// Expands a leading "~" (alone or followed by a separator) to the home folder.
std::string expand_user(std::string_view path);
// The user's home folder from HOME (or the password database).
std::string home_dir();

// Last component of a path text, splitting at both separators.
std::string path_basename(std::string_view path);
// Extension of the last component in lower case, with the dot (".psd"), or "".
std::string path_suffix_lower(std::string_view path);

// Percent-encodes every byte outside the unreserved set and `safe`.
std::string percent_encode(std::string_view text, std::string_view safe = "/");

}  // namespace zuno::core
