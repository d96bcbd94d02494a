// Lexical path clean-up shared by the root list and the error page.
#include "index/path_text.hpp"

#include "core/text.hpp"

namespace zuno::index {

std::string pure_path_text(std::string_view path) {
  std::string text(path);
  if (text.empty()) return text;
#ifdef _WIN32
  for (char& c : text)
    if (c == '/') c = '\\';
  const char sep = '\\';
#else
  const char sep = '/';
#endif
  std::size_t lead = 0;
  while (lead < text.size() && text[lead] == sep) ++lead;
  // Exactly two leading separators keep their meaning (POSIX implementation-defined, UNC).
  std::string out = lead == 0 ? "" : std::string(lead == 2 ? 2 : 1, sep);
  bool first = true;
  for (const auto& seg : core::split(text.substr(lead), sep)) {
    if (seg.empty() || seg == ".") continue;
    if (!first) out += sep;
    out += seg;
    first = false;
  }
  return out.empty() ? "." : out;
}

}  // namespace zuno::index
