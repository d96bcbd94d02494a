// Small synthetic pictures for search tests, and hand-written mirror and quarter-turn transforms
// to check orientations against.
#pragma once

#include <algorithm>
#include <cstdlib>

#include "imaging/image.hpp"

namespace zuno::testing {

// Nothing symmetric about it: gradients, an off-centre block and a diagonal.
inline imaging::Image asymmetric_picture(int w, int h, int seed = 0) {
  imaging::Image img = imaging::make_image(w, h, imaging::PixelMode::RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img.row(y) + 3 * x;
      p[0] = static_cast<std::uint8_t>((x * 255 / w + seed * 37) % 256);
      p[1] = static_cast<std::uint8_t>((y * 255 / h + seed * 91) % 256);
      p[2] = static_cast<std::uint8_t>((x < w / 3 && y < h / 2) ? 230 - seed * 13 : 20 + seed * 17);
      if (std::abs(x * h - y * w) < w) p[0] = p[1] = p[2] = 0;
    }
  return img;
}

// Left and right halves are mirror images of each other.
inline imaging::Image mirror_symmetric_picture(int w, int h) {
  imaging::Image img = imaging::make_image(w, h, imaging::PixelMode::RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int d = std::min(x, w - 1 - x);
      std::uint8_t* p = img.row(y) + 3 * x;
      p[0] = static_cast<std::uint8_t>(d * 500 / w);
      p[1] = static_cast<std::uint8_t>(y < h / 3 ? 200 : 40);
      p[2] = static_cast<std::uint8_t>((d * 7 + y * 3) % 256);
    }
  return img;
}

// Left-right mirror of an RGB picture.
inline imaging::Image mirrored(const imaging::Image& in) {
  imaging::Image out = imaging::make_image(in.width, in.height, imaging::PixelMode::RGB);
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x)
      std::copy_n(in.row(y) + 3 * (in.width - 1 - x), 3, out.row(y) + 3 * x);
  return out;
}

// A clockwise quarter turn of an RGB picture.
inline imaging::Image turned_clockwise(const imaging::Image& in) {
  imaging::Image out = imaging::make_image(in.height, in.width, imaging::PixelMode::RGB);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      std::copy_n(in.row(in.height - 1 - x) + 3 * y, 3, out.row(y) + 3 * x);
  return out;
}

}  // namespace zuno::testing
