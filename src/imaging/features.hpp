// Fingerprint records of images and of the tiles of tall images.
#pragma once

#include <string>
#include <vector>

namespace zuno::imaging {

struct ImageFeatures {
  int width = 0;
  int height = 0;
  std::string phash;         // 16 lower-case hex digits
  std::string dhash;         // 16 lower-case hex digits
  std::vector<double> color;  // 64 shares, 6 decimals each
};

struct RegionFeatures {
  int region_index = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  ImageFeatures features;
};

}  // namespace zuno::imaging
