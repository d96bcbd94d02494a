// Fingerprints: hash text form, edge pictures, the stored histogram form, shared passes.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "imaging/convert.hpp"
#include "imaging/features.hpp"
#include "imaging/resample.hpp"

namespace zuno::imaging {
namespace {

// Every byte gets the value, alpha included, so an RGBA picture filled with 0 is fully
// transparent.
Image filled(int w, int h, PixelMode mode, std::uint8_t value) {
  Image img = make_image(w, h, mode);
  std::fill(img.data.begin(), img.data.end(), value);
  return img;
}

// The gradient part is halved to 0..127 and the noise adds 0..127, so a byte reaches at most 254
// and nothing wraps in the cast. The fixed seed makes the same picture on each run.
Image random_rgb(int w, int h, unsigned seed) {
  Image img = make_image(w, h, PixelMode::RGB);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        img.row(y)[3 * x + c] =
            static_cast<std::uint8_t>((x * (c + 1) + y * 3) % 256 / 2 + rng() % 128);
      }
    }
  }
  return img;
}

// The histogram of a picture of one plain colour: 64 shares with the whole weight in one bin.
std::vector<double> single_bin(int bin) {
  std::vector<double> v(64, 0.0);
  v[bin] = 1.0;
  return v;
}

TEST(FeaturesTest, BitsToHex) {
  std::vector<bool> bits(64, false);
  EXPECT_EQ(bits_to_hex(bits), "0000000000000000");
  // Bit 0 is the top bit of the first hex digit and bit 63 the lowest bit of the last, so bit 63
  // alone ends the text in 1 and bit 0 alone starts it with 8.
  bits[63] = true;
  EXPECT_EQ(bits_to_hex(bits), "0000000000000001");
  bits[63] = false;
  bits[0] = true;
  EXPECT_EQ(bits_to_hex(bits), "8000000000000000");
  try {
    bits_to_hex(std::vector<bool>(63));
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "a hash needs exactly 64 bits");
  }
}

TEST(FeaturesTest, BlackWhiteTransparentAndOnePixelPictures) {
  const auto black = extract_features_from_image(filled(50, 40, PixelMode::RGB, 0));
  EXPECT_EQ(black.phash, "0000000000000000");
  // Neighbouring pixels of a plain picture do not differ, so no bit of the difference hash is set,
  // for black and for white alike.
  EXPECT_EQ(black.dhash, "0000000000000000");
  EXPECT_EQ(black.color, single_bin(0));

  const auto white = extract_features_from_image(filled(50, 40, PixelMode::RGB, 255));
  EXPECT_EQ(white.color, single_bin(63));
  EXPECT_EQ(white.dhash, "0000000000000000");
  ASSERT_EQ(white.phash.size(), 16u);
  EXPECT_GE(std::stoi(white.phash.substr(0, 1), nullptr, 16), 8);  // DC term above the median

  Image clear = filled(50, 40, PixelMode::RGBA, 0);
  // Steps over the red byte of each RGBA pixel and leaves alpha at 0. The results must still equal
  // those of white: hidden colour may not leak into a fingerprint, and transparent areas count as
  // white.
  for (std::size_t i = 0; i < clear.data.size(); i += 4) clear.data[i] = 200;
  const auto transparent = extract_features_from_image(clear);
  EXPECT_EQ(transparent.phash, white.phash);
  EXPECT_EQ(transparent.dhash, white.dhash);
  EXPECT_EQ(transparent.color, white.color);
  EXPECT_EQ(transparent.width, 50);
  EXPECT_EQ(transparent.height, 40);

  const auto dot = extract_features_from_image(filled(1, 1, PixelMode::RGB, 130));
  EXPECT_EQ(dot.phash.size(), 16u);
  EXPECT_EQ(dot.dhash.size(), 16u);
  // 64 bins give four levels a channel: 130 / 64 = 2 for red, green and blue, and 2 * 16 + 2 * 4 +
  // 2 = 42.
  EXPECT_EQ(dot.color, single_bin(42));
}

TEST(FeaturesTest, OrientationSixReportsUprightSize) {
  Image sideways = random_rgb(40, 30, 5);
  // Orientation 6 asks for a quarter turn, so the stored 40 by 30 is reported as 30 by 40.
  sideways.orientation = 6;
  const auto features = extract_features_from_image(sideways);
  EXPECT_EQ(features.width, 30);
  EXPECT_EQ(features.height, 40);
}

TEST(FeaturesTest, HalfBlackHalfWhiteHistogramStoredForm) {
  Image img = filled(96, 96, PixelMode::RGB, 0);
  // Columns 48 to 95 of each row turn white, which puts 4608 of the 9216 pixels in bin 63 and
  // leaves the other half in bin 0.
  for (int y = 0; y < 96; ++y) std::fill(img.row(y) + 48 * 3, img.row(y) + 96 * 3, 255);
  const std::string json = color_json(color_histogram(img));
  // Whole shares keep their decimal (0.0, not 0) and no spaces follow the commas. One half, 62
  // zeros and another half make the 64 entries.
  std::string want = "[0.5";
  for (int i = 1; i < 63; ++i) want += ",0.0";
  want += ",0.5]";
  EXPECT_EQ(json, want);
  EXPECT_EQ(parse_color_json(json), color_histogram(img));
}

TEST(FeaturesTest, SharesAreRoundedToSixDecimalsHalfToEven) {
  // 72 of 9216 pixels is exactly 0.0078125, which rounds to 0.007812.
  Image img = filled(96, 96, PixelMode::RGB, 0);
  for (int x = 0; x < 72; ++x) std::fill(img.row(0) + 3 * x, img.row(0) + 3 * x + 3, 255);
  const auto shares = color_histogram(img);
  EXPECT_EQ(shares[63], 0.007812);
  // The other 9144 pixels are exactly 0.9921875. The digit before the 5 is odd here, so
  // half-to-even goes up, where the white share above went down.
  EXPECT_EQ(shares[0], 0.992188);
  // Small shares are written as plain decimals, without an exponent.
  EXPECT_EQ(color_json({0.000109, 1.0}), "[0.000109,1.0]");
}

TEST(FeaturesTest, ParseColorJsonRejectsOtherText) {
  // No text at all, an object, an array with a member that is not a number, and text that is not
  // JSON: the four share one message.
  for (const char* text : {"", "{}", "[1,\"a\"]", "nope"}) {
    try {
      parse_color_json(text);
      FAIL() << text;
    } catch (const core::Error& e) {
      EXPECT_STREQ(e.what(), "color_json is not a JSON array");
    }
  }
}

TEST(FeaturesTest, SharedPassesEqualSeparateFingerprintsOfEachCrop) {
  // Widths of 96, 32 and 9 skip one of the horizontal passes.
  for (int width : {123, 96, 32, 9}) {
    const Image rgb = random_rgb(width, 300, 9);
    // The rows are prepared once for the whole picture, and each window below takes its
    // fingerprint from them without going back to the pixels.
    const FeatureRows rows = prepare_feature_rows(rgb);
    // Each pair is a first row and a height: the full picture, heights equal to the 96 and 32 of
    // the reduced pictures, one of 8 that has to be enlarged, and two windows that end exactly at
    // row 300, the last a single row.
    const int windows[][2] = {{0, 300}, {0, 96}, {10, 32}, {100, 8}, {250, 50}, {299, 1}};
    for (const auto& w : windows) {
      const Image crop = crop_image(rgb, 0, w[0], rgb.width, w[1]);
      const ImageFeatures shared = features_from_rows(rows, w[0], w[1]);
      EXPECT_EQ(shared.phash, perceptual_hash(crop)) << w[0];
      EXPECT_EQ(shared.dhash, difference_hash(crop)) << w[0];
      EXPECT_EQ(shared.color, color_histogram(crop)) << w[0];
      EXPECT_EQ(shared.height, w[1]);
    }
  }
}

TEST(FeaturesTest, VectorKernelsGiveTheScalarBytes) {
  if (!lanczos_simd_enabled()) GTEST_SKIP() << "no AVX2 on this machine";
  for (int width : {1001, 47, 96, 300, 6000}) {
    const Image rgb = random_rgb(width, 7, width);  // 7 rows: one batch of four and a tail
    // The switch holds for the whole process. The scalar results, the grey picture among them,
    // have to be made before it is turned on again below.
    set_lanczos_simd_enabled(false);
    const FeatureRows scalar = prepare_feature_rows(rgb);
    Image grey_scalar = to_greyscale(rgb);
    // One row split into four planes of `width` bytes: red, green, blue and grey.
    std::vector<std::uint8_t> planes(width * 4);
    split_rgb_row(rgb.row(3), width, planes.data(), planes.data() + width,
                  planes.data() + 2 * width, planes.data() + 3 * width);
    set_lanczos_simd_enabled(true);
    const FeatureRows simd = prepare_feature_rows(rgb);
    EXPECT_EQ(simd.grey32, scalar.grey32) << width;
    EXPECT_EQ(simd.grey9, scalar.grey9) << width;
    EXPECT_EQ(simd.rgb96, scalar.rgb96) << width;
    std::vector<std::uint8_t> planes_simd(width * 4);
    split_rgb_row(rgb.row(3), width, planes_simd.data(), planes_simd.data() + width,
                  planes_simd.data() + 2 * width, planes_simd.data() + 3 * width);
    EXPECT_EQ(planes_simd, planes) << width;
    // The grey plane of the split must also agree with the separate greyscale conversion of the
    // same row.
    EXPECT_TRUE(std::equal(planes.begin() + 3 * width, planes.end(), grey_scalar.row(3)));
  }
}

TEST(FeaturesTest, WeightsOfManySizesStayWithinTheirBoundAndAreForgottenOnRelease) {
  // Fingerprints of pictures of 24 widths and heights, on 8 threads at once, equal those made
  // one by one with nothing kept; the weights kept stay within a few megabytes whatever the
  // number of sizes and threads (these sizes' weights together take about 8 MB).
  std::vector<Image> pictures;
  // Widths run from 1200 to 3431 and heights from 200 to 1833 with no repeats, so no picture finds
  // weights for its own size left by another.
  for (int i = 0; i < 24; ++i) pictures.push_back(random_rgb(1200 + 97 * i, 200 + 71 * i, static_cast<unsigned>(i)));
  std::vector<ImageFeatures> alone;
  for (const Image& p : pictures) {
    // Dropping the weights before each picture keeps these reference results free of anything kept
    // from an earlier size.
    release_fingerprint_weights();
    alone.push_back(extract_features_from_image(p));
  }
  release_fingerprint_weights();
  EXPECT_EQ(fingerprint_weight_bytes(), 0u);
  std::vector<ImageFeatures> together(pictures.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes pictures t, t + 8 and t + 16. No two threads write the same slot, and
      // `together` has its full size beforehand, so the results need no lock.
      for (std::size_t i = static_cast<std::size_t>(t); i < pictures.size(); i += 8)
        together[i] = extract_features_from_image(pictures[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(together[i].phash, alone[i].phash) << i;
    EXPECT_EQ(together[i].dhash, alone[i].dhash) << i;
    EXPECT_EQ(together[i].color, alone[i].color) << i;
  }
  // Something must have been kept, or the upper bound below would hold without testing anything.
  EXPECT_GT(fingerprint_weight_bytes(), 0u);
  // The bound is 4 MB, about half of what these sizes need together, so it can hold only if some
  // weights are dropped along the way.
  EXPECT_LE(fingerprint_weight_bytes(), 4u << 20);
  release_fingerprint_weights();
  EXPECT_EQ(fingerprint_weight_bytes(), 0u);
}

}  // namespace
}  // namespace zuno::imaging
