/*
 * Exercises searching with a query picture that is a mirrored or turned copy of an indexed one.
 * Query pictures are encoded to PNG, extract_query_forms_from_bytes builds a plain form plus
 * variant forms, and search_query_forms merges their hits and labels those a variant won. The
 * index holds rows made by the real feature extractor among random noise rows. Results pass
 * through a search cache that outlives a single test, so the fixture clears it before and after
 * each one.
 */
#include "search/query_variants.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/error.hpp"
#include "imaging/encode.hpp"
#include "search/search_cache.hpp"
#include "search/search_fixture.hpp"
#include "support/test_pictures.hpp"

namespace zuno::search {
namespace {

using imaging::Image;
using imaging::PixelMode;

using zuno::testing::asymmetric_picture;
using zuno::testing::mirror_symmetric_picture;
using zuno::testing::mirrored;
using zuno::testing::turned_clockwise;

// Comparing the data alone is not enough: a 7x4 picture and its 4x7 quarter turn hold the same
// number of pixels, so the shape has to match too.
bool same_pixels(const Image& a, const Image& b) {
  return a.width == b.width && a.height == b.height && a.data == b.data;
}

// The index given to orient_query_image and the position in QUERY_VARIANT_NAMES must mean the same
// transform. In the combined forms the mirror comes first and the clockwise turns follow; swapping
// that order gives a different picture for the quarter turns.
TEST(QueryVariants, OrientationsAreTheNamedTransforms) {
  const Image a = asymmetric_picture(7, 4);
  const Image r90 = turned_clockwise(a);
  const Image r180 = turned_clockwise(r90);
  const Image r270 = turned_clockwise(r180);
  const Image m = mirrored(a);
  const Image expected[7] = {m,
                             r90,
                             r180,
                             r270,
                             turned_clockwise(m),
                             turned_clockwise(turned_clockwise(m)),
                             turned_clockwise(turned_clockwise(turned_clockwise(m)))};
  // The bound comes from the name table, so a new name needs its expected picture added at the
  // same position.
  for (std::size_t v = 0; v < QUERY_VARIANT_NAMES.size(); ++v)
    EXPECT_TRUE(same_pixels(orient_query_image(a, v), expected[v])) << QUERY_VARIANT_NAMES[v];
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own database
// and ids.
class VariantSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    active_search_cache().clear();
    original_ = asymmetric_picture(320, 240);
    symmetric_ = mirror_symmetric_picture(300, 200);
    original_id_ = add("/lib/original.png", original_);
    symmetric_id_ = add("/lib/symmetric.png", symmetric_);
    // The fixed seed keeps the noise rows repeatable, so a ranking failure can be reproduced.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 30; ++i)
      index_.add(testing::Row("/lib/other" + std::to_string(i) + ".png", testing::hex64(rng()),
                              testing::hex64(rng()), testing::random_color(rng)));
  }
  void TearDown() override { active_search_cache().clear(); }

  // Only an index row is written; no file exists at the path. The fingerprints come from the image
  // itself, so an unchanged query can score a full 100.
  std::int64_t add(const std::string& path, const Image& img) {
    auto f = imaging::extract_features_from_image(img);
    return index_.add(testing::Row(path, f.phash, f.dhash, imaging::color_json(f.color), f.width,
                                   f.height));
  }
  std::vector<core::Json> search(const Image& query, bool variants, double min_score = 0) {
    auto forms = extract_query_forms_from_bytes(imaging::encode_png(query), variants);
    return search_query_forms(forms, 5, index_.db_path(), {}, min_score, std::nullopt);
  }

  testing::TempIndex index_;
  Image original_, symmetric_;
  std::int64_t original_id_ = 0, symmetric_id_ = 0;
};

// The label names the transform applied to the query to recover the original, not the one that
// produced the copy. A copy turned 90 degrees clockwise needs another 270 to complete the circle,
// hence rotate270.
TEST_F(VariantSearch, MirroredAndTurnedCopiesAreFound) {
  struct Case {
    Image query;
    const char* variant;
  } cases[] = {
      {mirrored(original_), "mirror"},
      {turned_clockwise(original_), "rotate270"},  // a quarter turn back brings it upright
      {turned_clockwise(turned_clockwise(original_)), "rotate180"},
      {turned_clockwise(mirrored(original_)), "mirror_rotate90"},  // a reflection undoes itself
  };
  for (const auto& c : cases) {
    auto hits = search(c.query, true);
    // ASSERT stops the test here, because hits[0] on an empty vector is undefined behaviour.
    ASSERT_FALSE(hits.empty()) << c.variant;
    EXPECT_EQ(hits[0]["id"], original_id_) << c.variant;
    EXPECT_GE(hits[0]["score"].get<double>(), 95.0) << c.variant;
    // Reading with a default turns a missing label into a readable mismatch instead of an
    // exception.
    EXPECT_EQ(hits[0].value("query_variant", ""), c.variant);
    EXPECT_FALSE(hits[0].contains("query_match_type")) << c.variant;

    // Without variants the answer is exactly the plain search.
    auto plain = search(c.query, false);
    auto expected = search_similar_multi({}, imaging::extract_query_features_from_bytes(
                                                 imaging::encode_png(c.query)).features,
                                         5, index_.db_path(), {}, 0, std::nullopt);
    EXPECT_EQ(plain, expected) << c.variant;
    for (const auto& h : plain) EXPECT_FALSE(h.contains("query_variant"));
    // The plain search may still rank the original first among the noise. Its score must then stay
    // under 95, which shows that the bar passed above was reached through the variant.
    if (!plain.empty() && plain[0]["id"] == original_id_) {
      EXPECT_LT(plain[0]["score"].get<double>(), 95.0) << c.variant;
    }
  }
}

TEST_F(VariantSearch, LargeQueriesUseTheReducedFormsAndKeepTheirShape) {
  const Image large = asymmetric_picture(1200, 800, 5);
  const std::int64_t large_id = add("/lib/large.png", large);
  for (const auto& [query, variant] : {std::pair{mirrored(large), "mirror"},
                                       std::pair{turned_clockwise(large), "rotate270"}}) {
    auto forms = extract_query_forms_from_bytes(imaging::encode_png(query), true);
    // Variant features must report the full query size, with the sides swapped for quarter turns.
    // For the 1200x800 mirrored query, a 90 or 270 degree form reports width 800 and the others
    // 1200.
    for (const auto& v : forms.variants) {
      const bool turned = v.name.find("90") != std::string_view::npos ||
                          v.name.find("270") != std::string_view::npos;
      EXPECT_EQ(v.features.width, turned ? query.height : query.width) << v.name;
    }
    auto hits = search_query_forms(forms, 5, index_.db_path(), {}, 0, std::nullopt);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0]["id"], large_id) << variant;
    EXPECT_GE(hits[0]["score"].get<double>(), 95.0) << variant;
    EXPECT_EQ(hits[0].value("query_variant", ""), variant);
  }
}

TEST_F(VariantSearch, UnchangedQueryAndItsOwnMirrorCarryNoVariant) {
  auto hits = search(original_, true);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0]["id"], original_id_);
  EXPECT_EQ(hits[0]["score"], 100.0);
  EXPECT_FALSE(hits[0].contains("query_variant"));

  // The plain form and the mirror form of this picture match equally well. The tie must go to the
  // plain form, so no label appears.
  hits = search(symmetric_, true, 99);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0]["id"], symmetric_id_);
  EXPECT_FALSE(hits[0].contains("query_variant"));
  // Each image appears once, however many orientations found it.
  std::set<std::int64_t> ids;
  for (const auto& h : search(symmetric_, true)) EXPECT_TRUE(ids.insert(h["id"].get<std::int64_t>()).second);
}

// At 300x2400 the plain form also carries regions, while the seven variants are compared as whole
// pictures. A hit won by a variant therefore has to say "whole", unlike the hits of the 320x240
// queries above, which carry no match type.
TEST_F(VariantSearch, TallQueryKeepsItsTilesAndMarksVariantsWhole) {
  const Image tall = asymmetric_picture(300, 2400);
  const std::int64_t tall_id = add("/lib/tall.png", tall);
  auto forms = extract_query_forms_from_bytes(imaging::encode_png(mirrored(tall)), true);
  ASSERT_FALSE(forms.plain.regions.empty());
  EXPECT_EQ(forms.variants.size(), 7u);
  auto hits = search_query_forms(forms, 5, index_.db_path(), {}, 0, std::nullopt);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0]["id"], tall_id);
  EXPECT_EQ(hits[0]["query_variant"], "mirror");
  EXPECT_EQ(hits[0]["query_match_type"], "whole");
}

// Asking for variants must not change the error type, so callers need a single handler for
// undecodable input.
TEST(QueryVariantsDecode, UnreadableBytesFailAsThePlainPathDoes) {
  EXPECT_THROW(extract_query_forms_from_bytes("not an image", true), core::Error);
  EXPECT_THROW(extract_query_forms_from_bytes("not an image", false), core::Error);
}

}  // namespace
}  // namespace zuno::search
