// Mode conversions every fingerprint and thumbnail starts from: orientation, transparency over
// white, 8-bit RGB and greyscale, with the reference imaging library's integer arithmetic.
#pragma once

#include <cstdint>

#include "imaging/image.hpp"

namespace zuno::imaging {

// Upright 8-bit RGB: applies `orientation` (2-8 mirror/rotate as EXIF defines; other values
// leave the picture as it is), lays pictures with transparency (LA, RGBA, P with a transparent
// palette entry) over opaque white, and converts every other mode straight to RGB (CMYK by ink,
// I16 clamped to 255). The result has orientation 1. Thread-safe; throws core::Error(resource)
// when the result cannot be allocated.
Image normalize_image(const Image& image);

// The rows of `image` converted to RGB as normalize_image converts them, ignoring orientation
// (for strips of a picture whose rows arrive one strip at a time); `out` is reused.
void convert_rows_to_rgb(const Image& image, Image& out);

// True when `normalize_image` would return the picture unchanged (RGB, upright).
bool is_normalized(const Image& image);

// The same picture with its orientation applied and `orientation` reset to 1.
Image apply_orientation(const Image& image);

// 8-bit greyscale of an RGB image with the ITU-R 601 integer weights.
Image to_greyscale(const Image& rgb);

// Greyscale of `count` RGB pixels.
void rgb_row_to_grey(const std::uint8_t* rgb, std::uint8_t* grey, int count);

// Splits `count` RGB pixels into three planes and their greyscale (as rgb_row_to_grey; none when
// `grey` is null).
void split_rgb_row(const std::uint8_t* rgb, int count, std::uint8_t* r, std::uint8_t* g,
                   std::uint8_t* b, std::uint8_t* grey);

// A copy of the rectangle (x, y, width, height), which must lie inside the image.
Image crop_image(const Image& image, int x, int y, int width, int height);

// The over-white compositing of one channel value under alpha `a`.
inline std::uint8_t over_white(std::uint32_t value, std::uint32_t a) {
  if (a == 0) return 255;
  const std::uint32_t c1 = a * 128;
  const std::uint32_t c2 = (255 - a) * 128;
  const std::uint32_t t = value * c1 + 255 * c2 + (0x80u << 7);
  return static_cast<std::uint8_t>((((t >> 8) + t) >> 8) >> 7);
}

}  // namespace zuno::imaging
