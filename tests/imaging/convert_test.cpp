// Conversions to upright 8-bit RGB: orientation, transparency over white, modes.
#include <gtest/gtest.h>

#include <cstring>

#include "core/error.hpp"
#include "imaging/convert.hpp"
#include "imaging/resample.hpp"

namespace zuno::imaging {
namespace {

// The given bytes replace the buffer that make_image allocated, so the caller must pass exactly
// width * height * bytes per pixel for the mode.
Image image_of(int w, int h, PixelMode mode, std::vector<std::uint8_t> data) {
  Image img = make_image(w, h, mode);
  img.data = std::move(data);
  return img;
}

std::vector<std::uint8_t> rgb_of(const Image& img) {
  return img.data;
}

TEST(ConvertTest, OverWhiteLeavesOpaqueValuesAndGivesWhiteWhenClear) {
  for (unsigned v = 0; v < 256; ++v) {
    EXPECT_EQ(over_white(v, 255), v);
    EXPECT_EQ(over_white(v, 0), 255);
  }
  // Black at alpha 128 lets 127/255 of the white through, which gives 127.
  EXPECT_EQ(over_white(0, 128), 127);
}

// Every value under every alpha, in rows of every length around the eight-pixel steps, gives
// the plain formula's bytes on both the vector and the plain road.
TEST(ConvertTest, RgbaOverWhiteEveryValueAndAlpha) {
  // The switch is named after the resampler but also selects the path for this conversion. It is
  // global, so it is turned on again after the loop.
  for (bool simd : {true, false}) {
    set_lanczos_simd_enabled(simd);
    for (int w : {256, 1, 9, 10, 11, 17, 18}) {
      // The extra row makes up for the rounded-down division, so all 65536 combinations fit. Width
      // 9 gives 7281 + 1 rows, or 65538 pixels.
      const int h = 65536 * 3 / (w * 3) + 1;
      Image img = make_image(w, h, PixelMode::RGBA);
      for (std::size_t i = 0; i < img.data.size() / 4; ++i) {
        // The low byte of k is the colour value and the high byte the alpha, so one run of 65536
        // pixels pairs each value with each alpha. Green and blue get other values, so swapped
        // channels would show.
        const std::size_t k = i % 65536;
        img.data[4 * i] = static_cast<std::uint8_t>(k & 0xff);
        img.data[4 * i + 1] = static_cast<std::uint8_t>(255 - (k & 0xff));
        img.data[4 * i + 2] = static_cast<std::uint8_t>((k * 7) & 0xff);
        img.data[4 * i + 3] = static_cast<std::uint8_t>(k >> 8);
      }
      const Image rgb = normalize_image(img);
      // Must hold before the loop below indexes both buffers.
      ASSERT_EQ(rgb.data.size(), img.data.size() / 4 * 3);
      for (std::size_t i = 0; i < img.data.size() / 4; ++i)
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(rgb.data[3 * i + c], over_white(img.data[4 * i + c], img.data[4 * i + 3]))
              << simd << " " << w << " " << i << " " << c;
    }
  }
  set_lanczos_simd_enabled(true);
}

TEST(ConvertTest, ModesBecomeRgb) {
  struct Case {
    Image in;
    std::vector<std::uint8_t> want;
  };
  Image palette = image_of(2, 1, PixelMode::P, {0, 5});
  // Entries take four bytes, colour then alpha, so just 0 and 1 are stored. Index 5 has no entry
  // and reads as 5, 5, 5.
  palette.palette = {10, 20, 30, 0, 40, 50, 60, 255};
  // Copied before the flag is set, so the two pictures differ only in whether the palette's alpha
  // counts. Entry 0 has alpha 0: it is 10, 20, 30 here and white in the other.
  Image opaque_palette = palette;
  palette.palette_has_transparency = true;
  Image grey16 = make_image(2, 1, PixelMode::I16);
  // 16-bit grey is clamped, not scaled: 200 stays 200 and 300 becomes 255.
  const std::uint16_t words[2] = {200, 300};
  std::memcpy(grey16.data.data(), words, 4);
  // CMYK multiplies the inverted ink by the inverted black: for 128 and 100, 127 * 155 / 255 gives
  // 77.
  const Case cases[] = {
      {image_of(1, 1, PixelMode::L, {77}), {77, 77, 77}},
      {image_of(1, 1, PixelMode::LA, {0, 0}), {255, 255, 255}},
      {image_of(1, 1, PixelMode::RGBA, {10, 20, 30, 255}), {10, 20, 30}},
      {image_of(1, 1, PixelMode::CMYK, {255, 0, 0, 0}), {0, 255, 255}},
      {image_of(1, 1, PixelMode::CMYK, {0, 0, 0, 255}), {0, 0, 0}},
      {image_of(1, 1, PixelMode::CMYK, {128, 64, 0, 100}), {77, 116, 155}},
      // Entry 1 is past the stored palette: it reads as the grey ramp.
      {opaque_palette, {10, 20, 30, 5, 5, 5}},
      {palette, {255, 255, 255, 5, 5, 5}},
      {grey16, {200, 200, 200, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    const Image out = normalize_image(c.in);
    EXPECT_EQ(out.mode, PixelMode::RGB);
    EXPECT_EQ(rgb_of(out), c.want) << static_cast<int>(c.in.mode);
  }
}

TEST(ConvertTest, OrientationsMirrorAndRotate) {
  // 3 × 2 grey picture with distinct pixels a b c / d e f.
  const Image src = image_of(3, 2, PixelMode::L, {1, 2, 3, 4, 5, 6});
  struct Case {
    int orientation, w, h;
    std::vector<std::uint8_t> want;
  };
  // Orientations 5 to 8 swap width and height. Number 6 turns the picture clockwise: the left
  // column 1, 4, read from the bottom, becomes the top row 4, 1. The unknown value 9 is treated as
  // 1.
  const Case cases[] = {
      {1, 3, 2, {1, 2, 3, 4, 5, 6}}, {2, 3, 2, {3, 2, 1, 6, 5, 4}}, {3, 3, 2, {6, 5, 4, 3, 2, 1}},
      {4, 3, 2, {4, 5, 6, 1, 2, 3}}, {5, 2, 3, {1, 4, 2, 5, 3, 6}}, {6, 2, 3, {4, 1, 5, 2, 6, 3}},
      {7, 2, 3, {6, 3, 5, 2, 4, 1}}, {8, 2, 3, {3, 6, 2, 5, 1, 4}}, {9, 3, 2, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    Image in = src;
    in.orientation = c.orientation;
    const Image out = normalize_image(in);
    // The tag is reset once the pixels are upright, so normalizing the result again would not turn
    // it twice.
    EXPECT_EQ(out.orientation, 1);
    ASSERT_EQ(out.width, c.w) << c.orientation;
    ASSERT_EQ(out.height, c.h) << c.orientation;
    std::vector<std::uint8_t> grey;
    // Grey input gives three equal bytes per pixel, so the first of each three is enough to
    // compare.
    for (std::size_t i = 0; i < out.data.size(); i += 3) grey.push_back(out.data[i]);
    EXPECT_EQ(grey, c.want) << c.orientation;
  }
}

TEST(ConvertTest, GreyscaleUsesIntegerLumaWeights) {
  const Image rgb = image_of(3, 1, PixelMode::RGB, {255, 0, 0, 0, 255, 0, 10, 200, 90});
  // The weights are about 0.299, 0.587 and 0.114, and the sum is rounded to nearest: full green is
  // 149.7 and gives 150, and the last pixel is 130.7 and gives 131.
  EXPECT_EQ(to_greyscale(rgb).data, (std::vector<std::uint8_t>{76, 150, 131}));
}

TEST(ConvertTest, CropCopiesTheRectangle) {
  const Image src = image_of(3, 2, PixelMode::L, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(crop_image(src, 1, 1, 2, 1).data, (std::vector<std::uint8_t>{5, 6}));
  // Columns 2 and 3 are asked for, but the last one is 2. A rectangle that leaves the picture
  // throws rather than being trimmed.
  EXPECT_THROW(crop_image(src, 2, 0, 2, 1), core::Error);
}

}  // namespace
}  // namespace zuno::imaging
