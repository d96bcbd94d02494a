/*
 * Checks the digests against published values and the base64url coding by round trips and fixed
 * examples.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace zuno::core {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha256_bytes("abc")), sha256_hex("abc"));
}

TEST(Crypto, Base64UrlWithoutPadding) {
  // These bytes give the values 62, 63 and 60; the standard alphabet would write them as "+/8".
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  // Decoding accepts padding, although encoding does not produce it.
  EXPECT_EQ(base64url_decode("-_8="), "\xfb\xff");
  // Lengths 0 to 11 cover each remainder of a division by three.
  for (std::size_t n = 0; n < 12; ++n) {
    std::string bytes = random_bytes(n);
    ASSERT_EQ(bytes.size(), n);
    std::string text = base64url_encode(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(base64url_decode(text), bytes);
  }
  EXPECT_THROW(base64url_decode("ab*c"), Error);
  std::string token = random_token();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_NE(token, random_token());
}

}  // namespace
}  // namespace zuno::core
