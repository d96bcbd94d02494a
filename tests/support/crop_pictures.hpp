// Pictures with the detail crop search works on (blocks, discs, bars and fine noise, all from a
// seed), long pages stacked from them, and crops of them re-encoded as a crop query would be.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "imaging/convert.hpp"
#include "imaging/encode.hpp"
#include "imaging/image.hpp"
#include "imaging/resample.hpp"

namespace zuno::testing {

inline imaging::Image textured_picture(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  imaging::Image img = imaging::make_image(w, h, imaging::PixelMode::RGB);
  const int c0[3] = {pick(0, 255), pick(0, 255), pick(0, 255)};
  const int c1[3] = {pick(0, 255), pick(0, 255), pick(0, 255)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        img.row(y)[3 * x + c] = static_cast<std::uint8_t>(c0[c] + (c1[c] - c0[c]) * (x + y) / (w + h));
  for (int s = 0; s < 40; ++s) {
    const int x0 = pick(-w / 8, w), y0 = pick(-h / 8, h);
    const int bw = pick(w / 24, w / 4), bh = pick(h / 24, h / 4);
    const std::uint8_t col[3] = {static_cast<std::uint8_t>(pick(0, 255)),
                                 static_cast<std::uint8_t>(pick(0, 255)),
                                 static_cast<std::uint8_t>(pick(0, 255))};
    const bool disc = s % 2 == 1;
    for (int y = std::max(0, y0); y < std::min(h, y0 + bh); ++y)
      for (int x = std::max(0, x0); x < std::min(w, x0 + bw); ++x) {
        if (disc) {
          const double dx = (x - x0 - bw / 2.0) / (bw / 2.0), dy = (y - y0 - bh / 2.0) / (bh / 2.0);
          if (dx * dx + dy * dy > 1) continue;
        }
        std::copy(col, col + 3, img.row(y) + 3 * x);
      }
  }
  std::normal_distribution<double> noise(0, 8);
  for (auto& v : img.data) v = static_cast<std::uint8_t>(std::clamp(v + noise(rng), 0.0, 255.0));
  return img;
}

// The parts one below the other (all as wide as the first).
inline imaging::Image stacked(const std::vector<imaging::Image>& parts) {
  int h = 0;
  for (const auto& p : parts) h += p.height;
  imaging::Image page = imaging::make_image(parts.front().width, h, imaging::PixelMode::RGB);
  int y = 0;
  for (const auto& p : parts) {
    std::copy(p.data.begin(), p.data.end(), page.row(y));
    y += p.height;
  }
  return page;
}

// The rectangle, scaled by `scale`, as JPEG bytes of quality 85.
inline std::string crop_query(const imaging::Image& img, int x, int y, int w, int h, double scale) {
  imaging::Image piece = imaging::crop_image(img, x, y, w, h);
  piece = imaging::resize_lanczos(piece, std::max(1, static_cast<int>(w * scale)),
                                  std::max(1, static_cast<int>(h * scale)));
  return imaging::encode_jpeg(piece, 85, false);
}

}  // namespace zuno::testing
