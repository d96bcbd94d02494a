/*
 * Checks the text helpers on fixed inputs, with emphasis on multi-byte characters, invalid UTF-8
 * and paths. Lengths and cuts count characters, not bytes.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace zuno::core {
namespace {

TEST(Text, Casefold) {
  // This is full case folding, not lowercasing: ß grows to "ss", and a final capital sigma becomes
  // σ rather than ς.
  const std::pair<const char*, const char*> cases[] = {
      {"Straße", "strasse"}, {"ÄÖÜ Design", "äöü design"}, {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},
      {"素材库", "素材库"},  {"ABC\xff", "abc\xff"},  // invalid UTF-8: ASCII only
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(casefold(in), out) << in;
  EXPECT_EQ(ascii_lower("ÄBC"), "Äbc");
}

TEST(Text, Utf8Cuts) {
  EXPECT_EQ(utf8_length("图片ab"), 4u);
  // An invalid byte counts as one character. The literal is split because "b" would otherwise be
  // read as part of the hex escape.
  EXPECT_EQ(utf8_length("a\xff" "b"), 3u);
  EXPECT_EQ(utf8_prefix("图片ab", 2), "图片");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  // The ellipsis counts towards the limit, so a limit of 4 keeps three characters. Text of exactly
  // 4 is left whole.
  EXPECT_EQ(utf8_cut_with_ellipsis("abcdef", 4), "abc…");
  EXPECT_EQ(utf8_cut_with_ellipsis("图片素材", 4), "图片素材");
  EXPECT_EQ(utf8_cut_with_ellipsis("图片素材库", 4), "图片素…");
  EXPECT_TRUE(is_valid_utf8("图"));
  // These are the first two bytes of a three-byte character.
  EXPECT_FALSE(is_valid_utf8("\xe5\x9b"));
}

TEST(Text, TrimSplitAndPaths) {
  EXPECT_EQ(trim(" \t x y \n"), "x y");
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(path_basename("C:\\lib\\a/b.PSD"), "b.PSD");
  EXPECT_EQ(path_suffix_lower("/x/b.PSD"), ".psd");
  // A leading dot starts a hidden file's name, not a suffix.
  EXPECT_EQ(path_suffix_lower("/x/.hidden"), "");
  EXPECT_EQ(path_suffix_lower("/x/none"), "");
  // Only a bare "~" before the slash is expanded. Another user's home is left as written.
  EXPECT_EQ(expand_user("~user/x"), "~user/x");
  EXPECT_EQ(expand_user("/abs"), "/abs");
  EXPECT_EQ(expand_user("~/x"), home_dir() + "/x");
  EXPECT_EQ(percent_encode("a b/图"), "a%20b/%E5%9B%BE");
  // The slash is kept by default. An empty set of exceptions encodes it too.
  EXPECT_EQ(percent_encode("a/b", ""), "a%2Fb");
}

}  // namespace
}  // namespace zuno::core
