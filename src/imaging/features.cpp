// The three fingerprints. One set of horizontal resampling passes per picture feeds all three
// (and every full-width tile of it); the bytes are those of resizing each one separately.
#include "imaging/features.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core/error.hpp"
#include "core/json.hpp"
#include "imaging/convert.hpp"
#include "imaging/open_image.hpp"
#include "imaging/resample.hpp"

namespace zuno::imaging {

namespace {

constexpr int PHASH_SIZE = 32;
constexpr int DHASH_WIDTH = 9;
constexpr int DHASH_HEIGHT = 8;
constexpr int COLOR_SIZE = 96;

const std::vector<double> DCT_32 = dct_matrix(PHASH_SIZE);

std::string phash_of_32(const std::uint8_t* pixels) {
  const double* d = DCT_32.data();
  // Only the top-left 8 × 8 block is used, so only the first 8 rows of D·P are needed. The sums
  // run in index order, as the reference matrix product accumulates them.
  double q[8][PHASH_SIZE];
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < PHASH_SIZE; ++j) {
      double s = 0.0;
      for (int l = 0; l < PHASH_SIZE; ++l) s += d[i * PHASH_SIZE + l] * pixels[l * PHASH_SIZE + j];
      q[i][j] = s;
    }
  }
  std::vector<double> values(64);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      double s = 0.0;
      for (int l = 0; l < PHASH_SIZE; ++l) s += q[i][l] * d[j * PHASH_SIZE + l];
      values[i * 8 + j] = s;
    }
  }
  std::vector<double> rest(values.begin() + 1, values.end());
  std::nth_element(rest.begin(), rest.begin() + 31, rest.end());
  const double threshold = rest[31];
  std::vector<bool> bits(64);
  for (int i = 0; i < 64; ++i) bits[i] = values[i] > threshold;
  return bits_to_hex(bits);
}

std::string dhash_of_9x8(const std::uint8_t* pixels) {
  std::vector<bool> bits(64);
  for (int r = 0; r < DHASH_HEIGHT; ++r) {
    for (int c = 0; c < 8; ++c) {
      bits[r * 8 + c] = pixels[r * DHASH_WIDTH + c + 1] > pixels[r * DHASH_WIDTH + c];
    }
  }
  return bits_to_hex(bits);
}

// Shares in single precision, rounded to 6 decimals exactly as decimal rounding of the binary
// value does (ties to even).
std::vector<double> histogram_of_96(const std::uint8_t* rgb) {
  int counts[64] = {};
  const int pixels = COLOR_SIZE * COLOR_SIZE;
  for (int i = 0; i < pixels; ++i) {
    const std::uint8_t* p = rgb + 3 * i;
    ++counts[(p[0] >> 6) * 16 + (p[1] >> 6) * 4 + (p[2] >> 6)];
  }
  std::vector<double> shares(64);
  for (int b = 0; b < 64; ++b) {
    const float share = static_cast<float>(counts[b]) / static_cast<float>(pixels);
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(share));
    shares[b] = std::strtod(text, nullptr);
  }
  return shares;
}

struct VerticalAxes {
  LanczosAxis grey32;
  LanczosAxis grey8;
  LanczosAxis rgb96;
};

const VerticalAxes& vertical_axes(int height) {
  thread_local std::map<int, VerticalAxes> cache;
  auto it = cache.find(height);
  if (it != cache.end()) return it->second;
  if (cache.size() >= 16) cache.clear();
  VerticalAxes axes{lanczos_axis(height, PHASH_SIZE), lanczos_axis(height, DHASH_HEIGHT),
                    lanczos_axis(height, COLOR_SIZE)};
  return cache.emplace(height, std::move(axes)).first->second;
}

// Rows [y, y + height) of `rows` (each `row_bytes` wide) resized to `out_height` rows; an
// unchanged height is taken as it is.
std::vector<std::uint8_t> vertical_block(const std::vector<std::uint8_t>& rows,
                                         std::size_t row_bytes, int y, int height, int out_height,
                                         const LanczosAxis* axis) {
  const std::uint8_t* src = rows.data() + static_cast<std::size_t>(y) * row_bytes;
  if (height == out_height) return {src, src + row_bytes * out_height};
  std::vector<std::uint8_t> out(row_bytes * out_height);
  lanczos_vertical(*axis, src, row_bytes, row_bytes, out.data(), row_bytes);
  return out;
}

}  // namespace

std::string bits_to_hex(const std::vector<bool>& bits) {
  if (bits.size() != 64) {
    throw core::Error(core::ErrorKind::invalid_input, "a hash needs exactly 64 bits");
  }
  std::uint64_t value = 0;
  for (bool bit : bits) value = (value << 1) | (bit ? 1u : 0u);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::vector<double> dct_matrix(int size) {
  std::vector<double> m(static_cast<std::size_t>(size) * size);
  const double row0 = std::sqrt(1.0 / size);
  const double rows = std::sqrt(2.0 / size);
  for (int k = 0; k < size; ++k) {
    for (int n = 0; n < size; ++n) {
      m[static_cast<std::size_t>(k) * size + n] =
          std::cos(M_PI / size * (n + 0.5) * k) * (k == 0 ? row0 : rows);
    }
  }
  return m;
}

std::string perceptual_hash(const Image& rgb) {
  const Image small = resize_lanczos(to_greyscale(rgb), PHASH_SIZE, PHASH_SIZE);
  return phash_of_32(small.data.data());
}

std::string difference_hash(const Image& rgb) {
  const Image small = resize_lanczos(to_greyscale(rgb), DHASH_WIDTH, DHASH_HEIGHT);
  return dhash_of_9x8(small.data.data());
}

std::vector<double> color_histogram(const Image& rgb) {
  if (rgb.mode != PixelMode::RGB) {
    throw core::Error(core::ErrorKind::invalid_input, "colour histogram needs an RGB image");
  }
  const Image small = resize_lanczos(rgb, COLOR_SIZE, COLOR_SIZE);
  return histogram_of_96(small.data.data());
}

std::string color_json(const std::vector<double>& color) {
  core::Json array = core::Json::array();
  for (double v : color) array.push_back(v);
  return core::json_compact(array);
}

std::vector<double> parse_color_json(std::string_view text) {
  const auto parsed = core::json_parse(text);
  if (!parsed || !parsed->is_array()) {
    throw core::Error(core::ErrorKind::invalid_input, "color_json is not a JSON array");
  }
  std::vector<double> out;
  out.reserve(parsed->size());
  for (const auto& item : *parsed) {
    if (!item.is_number()) {
      throw core::Error(core::ErrorKind::invalid_input, "color_json is not a JSON array");
    }
    out.push_back(item.get<double>());
  }
  return out;
}

namespace {

// One horizontal pass over up to four rows; an unchanged width copies the rows.
void horizontal_batch(const LanczosAxis& axis, int width, int out_width, int rows,
                      const std::uint8_t* const src[4], std::uint8_t* const dst[4]) {
  if (width == out_width) {
    for (int r = 0; r < rows; ++r) std::memcpy(dst[r], src[r], static_cast<std::size_t>(width));
  } else if (rows == 4) {
    lanczos_horizontal_rows4(axis, src, dst);
  } else {
    for (int r = 0; r < rows; ++r) lanczos_horizontal_row(axis, src[r], dst[r]);
  }
}

}  // namespace

FeatureRows prepare_feature_rows(const Image& rgb) {
  if (rgb.mode != PixelMode::RGB || rgb.empty()) {
    throw core::Error(core::ErrorKind::invalid_input, "fingerprints need an RGB image");
  }
  FeatureRows rows;
  const int w = rgb.width;
  const int h = rgb.height;
  rows.width = w;
  rows.height = h;
  rows.grey32.resize(static_cast<std::size_t>(h) * PHASH_SIZE);
  rows.grey9.resize(static_cast<std::size_t>(h) * DHASH_WIDTH);
  rows.rgb96.resize(static_cast<std::size_t>(h) * COLOR_SIZE * 3);
  const LanczosAxis axis32 = w != PHASH_SIZE ? lanczos_axis(w, PHASH_SIZE) : LanczosAxis{};
  const LanczosAxis axis9 = w != DHASH_WIDTH ? lanczos_axis(w, DHASH_WIDTH) : LanczosAxis{};
  const LanczosAxis axis96 = w != COLOR_SIZE ? lanczos_axis(w, COLOR_SIZE) : LanczosAxis{};
  // Four rows at a time share every weight load; planes are padded for the vector kernels.
  const std::size_t plane_len = static_cast<std::size_t>(w) + LANCZOS_ROW_PADDING;
  std::vector<std::uint8_t> buffer(plane_len * 16, 0);
  const std::uint8_t* grey[4];
  const std::uint8_t* planes[3][4];
  std::uint8_t* grey_w[4];
  std::uint8_t* planes_w[3][4];
  for (int r = 0; r < 4; ++r) {
    grey_w[r] = buffer.data() + plane_len * r;
    grey[r] = grey_w[r];
    for (int c = 0; c < 3; ++c) {
      planes_w[c][r] = buffer.data() + plane_len * (4 + 4 * c + r);
      planes[c][r] = planes_w[c][r];
    }
  }
  std::uint8_t out96[3][4][COLOR_SIZE];
  for (int y0 = 0; y0 < h; y0 += 4) {
    const int n = std::min(4, h - y0);
    std::uint8_t* g32[4];
    std::uint8_t* g9[4];
    std::uint8_t* c96[4][1];
    for (int r = 0; r < 4; ++r) {
      const int y = y0 + std::min(r, n - 1);
      g32[r] = rows.grey32.data() + static_cast<std::size_t>(y) * PHASH_SIZE;
      g9[r] = rows.grey9.data() + static_cast<std::size_t>(y) * DHASH_WIDTH;
      c96[r][0] = rows.rgb96.data() + static_cast<std::size_t>(y) * COLOR_SIZE * 3;
    }
    for (int r = 0; r < n; ++r) {
      split_rgb_row(rgb.row(y0 + r), w, planes_w[0][r], planes_w[1][r], planes_w[2][r], grey_w[r]);
    }
    horizontal_batch(axis32, w, PHASH_SIZE, n, grey, g32);
    horizontal_batch(axis9, w, DHASH_WIDTH, n, grey, g9);
    if (w == COLOR_SIZE) {
      for (int r = 0; r < n; ++r) std::memcpy(c96[r][0], rgb.row(y0 + r), COLOR_SIZE * 3);
      continue;
    }
    for (int c = 0; c < 3; ++c) {
      std::uint8_t* dst[4] = {out96[c][0], out96[c][1], out96[c][2], out96[c][3]};
      horizontal_batch(axis96, w, COLOR_SIZE, n, planes[c], dst);
    }
    for (int r = 0; r < n; ++r) {
      std::uint8_t* out = c96[r][0];
      for (int x = 0; x < COLOR_SIZE; ++x) {
        out[3 * x] = out96[0][r][x];
        out[3 * x + 1] = out96[1][r][x];
        out[3 * x + 2] = out96[2][r][x];
      }
    }
  }
  return rows;
}

ImageFeatures features_from_rows(const FeatureRows& rows, int y, int height) {
  if (y < 0 || height < 1 || y + height > rows.height) {
    throw core::Error(core::ErrorKind::invalid_input, "rows outside the picture");
  }
  const VerticalAxes* axes = nullptr;
  if (height != PHASH_SIZE || height != DHASH_HEIGHT || height != COLOR_SIZE) {
    axes = &vertical_axes(height);
  }
  ImageFeatures features;
  features.width = rows.width;
  features.height = height;
  const auto g32 = vertical_block(rows.grey32, PHASH_SIZE, y, height, PHASH_SIZE,
                                  axes ? &axes->grey32 : nullptr);
  features.phash = phash_of_32(g32.data());
  const auto g9 = vertical_block(rows.grey9, DHASH_WIDTH, y, height, DHASH_HEIGHT,
                                 axes ? &axes->grey8 : nullptr);
  features.dhash = dhash_of_9x8(g9.data());
  const auto c96 = vertical_block(rows.rgb96, COLOR_SIZE * 3, y, height, COLOR_SIZE,
                                  axes ? &axes->rgb96 : nullptr);
  features.color = histogram_of_96(c96.data());
  return features;
}

ImageFeatures extract_features_from_image(const Image& image) {
  if (is_normalized(image)) return features_from_rows(prepare_feature_rows(image), 0, image.height);
  const Image rgb = normalize_image(image);
  return features_from_rows(prepare_feature_rows(rgb), 0, rgb.height);
}

ImageFeatures extract_features_from_path(const std::filesystem::path& path,
                                         bool generate_design_preview) {
  return extract_features_from_image(open_searchable_image(path, generate_design_preview));
}

}  // namespace zuno::imaging
