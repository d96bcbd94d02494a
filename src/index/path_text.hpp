// Path text the way the index keeps root and error paths: duplicate separators, "." segments
// and trailing separators removed ("a//b/./c/" → "a/b/c"); ".." and letter case kept.
#pragma once

#include <string>
#include <string_view>

namespace zuno::index {

// "" stays ""; on Windows "/" becomes "\" first.
std::string pure_path_text(std::string_view path);

}  // namespace zuno::index
