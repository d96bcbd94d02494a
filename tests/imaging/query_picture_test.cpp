// Uploaded query pictures: header sizes, the pixel limit, the decode road and its memory.
#include "imaging/query_picture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "imaging/convert.hpp"
#include "imaging/decode.hpp"
#include "imaging/encode.hpp"
#include "support/bomb_pictures.hpp"
#include "support/test_pictures.hpp"

namespace zuno::imaging {
namespace {

namespace fs = std::filesystem;
// Checks the ways from uploaded bytes to a query picture or its fingerprints, using the golden
// fixtures and pictures made on the spot. The size claimed in the header is compared with the
// decoded size, oversized claims must be refused, and fingerprints must equal those taken from a
// fully decoded picture. The pixel limit and the memory budget are settings that outlast a call,
// so a test that changes them sets them back with 0 at its end. Several tests also check that the
// count of decode memory returns to zero.
const fs::path GOLDEN = fs::path(ZUNO_TEST_FIXTURES) / "golden";

}  // namespace

using testing::jpeg_claiming;
using testing::png_claiming;

TEST(QueryPicture, HeaderSizeOfEveryFormatMatchesTheDecodedSize) {
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(GOLDEN)) {
    const std::string name = entry.path().filename().string();
    // Cut-off fixtures are left out because this test needs a decoded size to compare with.
    if (name.ends_with(".json") || name.find("truncated") != std::string::npos) continue;
    const std::string bytes = *core::read_file(entry.path());
    Image decoded;
    try {
      decoded = decode_image(bytes);
    } catch (const core::Error&) {
      continue;  // fixtures only the design-file road opens
    }
    SCOPED_TRACE(name);
    const auto size = claimed_picture_size(bytes);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->first, decoded.width);
    EXPECT_EQ(size->second, decoded.height);
    ++checked;
  }
  // Decoding errors are skipped above, so without this floor the test would pass even if nothing
  // could be decoded.
  EXPECT_GT(checked, 40);
  EXPECT_FALSE(claimed_picture_size("not a picture").has_value());
  // These eight bytes are the PNG signature alone, with no header chunk to take a size from.
  EXPECT_FALSE(claimed_picture_size(std::string("\x89PNG\r\n\x1a\n", 8)).has_value());
  EXPECT_EQ(claimed_picture_size(png_claiming(60000, 60000)), std::make_pair(std::int64_t{60000}, std::int64_t{60000}));
  EXPECT_EQ(claimed_picture_size(jpeg_claiming(50000, 50000)), std::make_pair(std::int64_t{50000}, std::int64_t{50000}));
}

TEST(QueryPicture, OverTheLimitIsRefusedBeforeDecoding) {
  EXPECT_EQ(max_query_pixels(), 250'000'000);
  // The last claim guards the multiplication: 0x7FFFFFFF squared is about 4.6e18, which fits in 64
  // bits, but cut to 32 bits it would be 1 and pass as a one-pixel picture.
  for (const std::string& bomb : {png_claiming(60000, 60000), jpeg_claiming(50000, 50000),
                                  png_claiming(0x7FFFFFFF, 0x7FFFFFFF)}) {
    // The plus sign turns each captureless lambda into a plain function pointer; the list needs
    // one common type, and every lambda has its own.
    for (auto* road : {+[](std::string_view b) { check_query_picture_size(b); },
                       +[](std::string_view b) { (void)query_features_from_bytes(b); },
                       +[](std::string_view b) { (void)decode_query_picture(b); }}) {
      try {
        road(bomb);
        // Reached only if the call did not throw.
        FAIL();
      } catch (const core::Error& e) {
        EXPECT_EQ(e.kind(), core::ErrorKind::invalid_input);
        EXPECT_STREQ(e.what(), "图片尺寸过大");
      }
    }
    EXPECT_EQ(decode_memory_in_use(), 0u);
  }
  // At the limit a picture is read.
  set_max_query_pixels_for_tests(40 * 30);
  const std::string png = encode_png(testing::asymmetric_picture(40, 30));
  EXPECT_NO_THROW(query_features_from_bytes(png));
  // The picture has 1200 pixels, so a limit of 1200 admits it and 1199 refuses it: the limit is
  // inclusive.
  set_max_query_pixels_for_tests(40 * 30 - 1);
  EXPECT_THROW(query_features_from_bytes(png), core::Error);
  // Without this reset the tiny limit would carry over into later tests of the same process.
  set_max_query_pixels_for_tests(0);
}

TEST(QueryPicture, EveryDecoderHonoursThePixelLimitOfItsThread) {
  // For headers the size check cannot read, the decoders refuse on their own once they know it.
  for (const char* name : {"gif_opaque.gif", "webp_lossy.webp", "tiff_rgb.tif", "bmp_rgb.bmp", "jpeg_baseline.jpg",
                           "png_rgb.png", "psd_composite.psd"}) {
    SCOPED_TRACE(name);
    const std::string bytes = *core::read_file(GOLDEN / name);
    // Lives for one round of the loop, so its end lifts the limit before the last check decodes a
    // fixture without one.
    ScopedPixelLimit limit(10);
    try {
      decode_image(bytes);
      FAIL();
    } catch (const core::Error& e) {
      EXPECT_STREQ(e.what(), "图片尺寸过大");
    }
  }
  // The limit belongs to its scope.
  EXPECT_NO_THROW(decode_image(*core::read_file(GOLDEN / "png_rgb.png")));
}

TEST(QueryPicture, FingerprintsEqualTheWholePictureRoad) {
  std::vector<std::string> queries;
  for (const auto& entry : fs::directory_iterator(GOLDEN)) {
    const std::string name = entry.path().filename().string();
    // Truncated fixtures stay in here, unlike in the header test, since both ways must also agree
    // on what they reject.
    if (!name.ends_with(".json")) queries.push_back(*core::read_file(entry.path()));
  }
  // Big enough for the row road, tall enough for tiles, in PNG and JPEG.
  queries.push_back(encode_png(testing::asymmetric_picture(900, 4000, 3)));
  queries.push_back(encode_jpeg(testing::asymmetric_picture(2500, 1700, 5), 90, false));
  int compared = 0;
  for (const std::string& bytes : queries) {
    FeaturesWithRegions expected;
    try {
      // The reference result decodes the whole picture first and takes the features from it.
      expected = extract_features_and_regions(decode_image(bytes));
    } catch (const core::Error&) {
      // Bytes that the reference refuses must be refused here too, not answered with a partial
      // fingerprint.
      EXPECT_THROW(query_features_from_bytes(bytes), core::Error);
      continue;
    }
    const FeaturesWithRegions got = query_features_from_bytes(bytes);
    EXPECT_EQ(got.features.width, expected.features.width);
    EXPECT_EQ(got.features.height, expected.features.height);
    EXPECT_EQ(got.features.phash, expected.features.phash);
    EXPECT_EQ(got.features.dhash, expected.features.dhash);
    EXPECT_EQ(got.features.color, expected.features.color);
    // Stops on a mismatch, because the loop below indexes both lists with one counter.
    ASSERT_EQ(got.regions.size(), expected.regions.size());
    for (std::size_t i = 0; i < got.regions.size(); ++i) {
      EXPECT_EQ(got.regions[i].y, expected.regions[i].y);
      EXPECT_EQ(got.regions[i].height, expected.regions[i].height);
      EXPECT_EQ(got.regions[i].features.phash, expected.regions[i].features.phash);
      EXPECT_EQ(got.regions[i].features.dhash, expected.regions[i].features.dhash);
      EXPECT_EQ(got.regions[i].features.color, expected.regions[i].features.color);
    }
    ++compared;
  }
  EXPECT_GT(compared, 40);
  EXPECT_EQ(decode_memory_in_use(), 0u);
}

TEST(QueryPicture, TheWholeRoadHoldsEveryBufferInTheBudget) {
  const std::string gif_like = *core::read_file(GOLDEN / "gif_opaque.gif");
  const auto size = *claimed_picture_size(gif_like);
  {
    // The inner block decides when the picture dies: its memory must be counted inside and be gone
    // right after.
    QueryPicture picture = decode_query_picture(gif_like);
    EXPECT_TRUE(is_normalized(picture.upright));
    // The decoded picture, its RGB copy and the work on it stay counted while the picture lives.
    EXPECT_GE(decode_memory_in_use(), static_cast<std::size_t>(size.first * size.second * 7));
  }
  EXPECT_EQ(decode_memory_in_use(), 0u);
  // A query that needs more than the budget waits for none and fails alone.
  set_decode_memory_budget_for_tests(64);
  // Must throw at once; a request larger than the whole budget could never be met by waiting for
  // other decodes to finish.
  EXPECT_THROW(decode_query_picture(gif_like), core::Error);
  set_decode_memory_budget_for_tests(0);
  EXPECT_EQ(decode_memory_in_use(), 0u);
}

}  // namespace zuno::imaging
