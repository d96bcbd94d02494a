/*
 * Checks the scoring arithmetic without a database: hash distance, colour and aspect similarity,
 * their combination into a row score, and the conversion of scores, sizes and regions to display
 * form. The last test covers the number parser for stored colour histograms, whose results must
 * match compiler literals exactly.
 */
#include "search/scoring.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/error.hpp"

namespace zuno::search {
namespace {

TEST(SearchScoring, HammingReadsHexOfAnyLength) {
  EXPECT_EQ(hamming_hex("ffffffffffffffff", "0000000000000000"), 64);
  EXPECT_EQ(hamming_hex("0f", "f0"), 8);
  // Seventeen digits give 1 + 64 set bits, and the shorter operand counts as zero-extended.
  EXPECT_EQ(hamming_hex("1ffffffffffffffff", "0"), 65);
  EXPECT_EQ(hamming_hex("ABC", "abc"), 0);
  for (const char* bad : {"xyz", "", "12 34"}) {
    EXPECT_THROW(hamming_hex(bad, "00"), core::Error) << bad;
  }
  // Unlike hamming_hex, this conversion does not throw: invalid text becomes 0 and a value too
  // large for 64 bits saturates at the maximum.
  EXPECT_EQ(hex_to_u64("zz"), 0u);
  EXPECT_EQ(hex_to_u64("1ffffffffffffffff"), ~std::uint64_t(0));
}

TEST(SearchScoring, ColorSimilarity) {
  std::vector<double> q(64, 0.0);
  q[0] = 1.0;
  std::string same = "[1.0";
  std::string zeros = "[0";
  for (int i = 1; i < 64; ++i) {
    same += ",0";
    zeros += ",0";
  }
  same += "]";
  zeros += "]";
  EXPECT_DOUBLE_EQ(color_similarity(q, same), 1.0);
  EXPECT_EQ(color_similarity(q, zeros), 0.0);
  // Truncated JSON, a wrong number of values and a non-numeric entry are all errors, not a
  // similarity of 0.
  EXPECT_THROW(color_similarity(q, "[1,2"), core::Error);
  EXPECT_THROW(color_similarity(q, "[1,2]"), core::Error);
  EXPECT_THROW(color_similarity(q, "[\"a\"]"), core::Error);
}

// The score is 1 minus half the natural log of the ratio between the two aspects. A factor of 2
// gives about 0.653; a factor of 8 would give about -0.04 and is clamped to 0. A zero side gives
// 0.
TEST(SearchScoring, AspectSimilarity) {
  struct Case {
    double qw, qh, w, h, want;
  } cases[] = {
      {100, 50, 200, 100, 1.0},
      {0, 50, 200, 100, 0.0},
      {100, 100, 100, 800, 0.0},
      {100, 100, 100, 0, 0.0},
      {100, 100, 200, 100, 1.0 - std::log(2.0) / 2.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(aspect_similarity(c.qw, c.qh, c.w, c.h), c.want, 1e-12);
}

TEST(SearchScoring, IdenticalFingerprintsScoreFullPercent) {
  imaging::ImageFeatures q;
  q.width = 300;
  q.height = 200;
  q.phash = "0123456789abcdef";
  q.dhash = "fedcba9876543210";
  q.color.assign(64, 1.0 / 64);
  std::string json = "[";
  // 0.015625 is exactly 1/64 in binary, so the parsed values equal q.color with no rounding error.
  for (int i = 0; i < 64; ++i) json += (i ? ",0.015625" : "0.015625");
  json += "]";
  StoredFingerprint row{q.phash, q.dhash, json, 600, 400};
  EXPECT_EQ(score_percent(score_row(q, row)), 100.0);
  q.width = 0;  // aspect term lost, the rest still counts
  EXPECT_EQ(score_percent(score_row(q, row)), 95.0);
}

// Rounding can lift a score to a boundary: 0.7996 displays as 80.0 although it is below 0.8.
TEST(SearchScoring, ScorePercentRoundsToTenths) {
  EXPECT_EQ(score_percent(0.7994), 79.9);
  EXPECT_EQ(score_percent(0.7996), 80.0);
  EXPECT_EQ(score_percent(0.93249), 93.2);
  EXPECT_EQ(score_percent(1.0), 100.0);
  EXPECT_EQ(score_percent(0.0), 0.0);
  // 0.00125 * 100 is just above 0.125 in binary; 0.0025 * 100 is exactly 0.25 → even tenth.
  EXPECT_EQ(score_percent(0.0025), 0.2);
}

// The unit is chosen before rounding, so 1048575 bytes stay in KB and show as 1024.0. GB is the
// largest unit used here, even for 5120 of them.
TEST(SearchScoring, FormatSize) {
  struct Case {
    std::int64_t size;
    const char* want;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KB"},
               {1536, "1.5 KB"},
               {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"},
               {5497558138880, "5120.0 GB"}};
  for (const auto& c : cases) EXPECT_EQ(format_size(c.size), c.want) << c.size;
}

// The arguments are offset, height and total height. An offset of 3000 plus 2000 in 4000 would end
// at 125% and is capped at 100%. Without a positive height and total there is no range to show.
TEST(SearchScoring, RegionMatchLabel) {
  EXPECT_EQ(region_match_label(10, 10, 0), "局部命中");
  EXPECT_EQ(region_match_label(10, 0, 100), "局部命中");
  EXPECT_EQ(region_match_label(1000, 1000, 4000), "局部命中 25%-50%");
  EXPECT_EQ(region_match_label(3000, 2000, 4000), "局部命中 75%-100%");
  EXPECT_EQ(region_match_label(125, 100, 1000), "局部命中 12%-22%");  // 12.5 → 12, 22.5 → 22
}

TEST(SearchScoring, ParsesStoredNumbersExactly) {
  double v[3];
  EXPECT_EQ(parse_color_values("[0.1, 1e-3 ,-2.5E2]", v, 3), 3);
  EXPECT_EQ(v[0], 0.1);
  EXPECT_EQ(v[1], 1e-3);
  EXPECT_EQ(v[2], -250.0);
  EXPECT_EQ(parse_color_values("[0.12345678901234567890]", v, 3), 1);
  EXPECT_EQ(v[0], 0.12345678901234567890);
  // The return value is the number of values in the text, not the number stored, so a caller can
  // detect a wrong length. Malformed text returns -1.
  EXPECT_EQ(parse_color_values("[1,2,3,4]", v, 3), 4);
  EXPECT_EQ(parse_color_values("[1,]", v, 3), -1);
  EXPECT_EQ(parse_color_values("[01]", v, 3), -1);
  EXPECT_EQ(parse_color_values("{}", v, 3), -1);
}

}  // namespace
}  // namespace zuno::search
