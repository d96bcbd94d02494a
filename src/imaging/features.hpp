// Fingerprint records of images and of the tiles of tall images, and how they are computed:
// a DCT perceptual hash, a difference hash and a 64-bin colour histogram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/image.hpp"
#include "imaging/resample.hpp"

namespace zuno::imaging {

struct ImageFeatures {
  int width = 0;
  int height = 0;
  std::string phash;          // 16 lower-case hex digits
  std::string dhash;          // 16 lower-case hex digits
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

// 64 bits as 16 lower-case hex digits, the first bit the most significant. Throws
// core::Error(invalid_input) unless exactly 64 bits are given.
std::string bits_to_hex(const std::vector<bool>& bits);

// The n × n orthonormal DCT-II matrix, row-major (row = frequency, column = sample).
std::vector<double> dct_matrix(int size);

// Each of these expects a normalized RGB image (normalize_image) and is thread-safe.
std::string perceptual_hash(const Image& rgb);
std::string difference_hash(const Image& rgb);
std::vector<double> color_histogram(const Image& rgb);

// The stored form of a histogram: a compact JSON array ("[0.5,0.0,...]").
std::string color_json(const std::vector<double>& color);
// Reads the stored form back; throws core::Error(invalid_input) when it is not a JSON array of
// numbers.
std::vector<double> parse_color_json(std::string_view text);

// Normalizes once and computes the three fingerprints; width and height are those of the
// normalized (upright) picture.
ImageFeatures extract_features_from_image(const Image& image);

// Opens the file as a searchable picture (design files through their previews) and fingerprints
// it. Opening and decoding errors pass through unchanged.
ImageFeatures extract_features_from_path(const std::filesystem::path& path,
                                         bool generate_design_preview = true);

// Fingerprinting keeps the resampling weights of the picture sizes it saw last (at most a few
// megabytes for the whole process). Forgets them all, for a service going idle after a run.
void release_fingerprint_weights();
// Bytes of weights kept now.
std::size_t fingerprint_weight_bytes();

// The horizontal Lanczos passes of every row of a normalized RGB picture, shared by the whole
// picture and by its full-width tiles, whose rows are the same rows.
struct FeatureRows {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> grey32;  // height rows of 32 bytes (grey resized to 32 wide)
  std::vector<std::uint8_t> grey9;   // height rows of 9 bytes
  std::vector<std::uint8_t> rgb96;   // height rows of 96 RGB pixels
};
FeatureRows prepare_feature_rows(const Image& rgb);

// The same passes over a picture whose rows arrive top to bottom in strips of any height.
class FeatureRowsBuilder {
 public:
  FeatureRowsBuilder(int width, int height);
  ~FeatureRowsBuilder();
  FeatureRowsBuilder(const FeatureRowsBuilder&) = delete;
  FeatureRowsBuilder& operator=(const FeatureRowsBuilder&) = delete;
  // The next rows of the normalized RGB picture (its width, any number of rows).
  void add_rows(const Image& strip);
  // Once every row has arrived. Throws core::Error(invalid_input) before.
  FeatureRows finish();
  // Rows [0, rows_done()) of rows() are final; the rest are still to come.
  int rows_done() const;
  const FeatureRows& rows() const;

 private:
  struct Passes;
  std::unique_ptr<Passes> passes_;
};
// Fingerprint of rows [y, y + height) of the prepared picture: identical to fingerprinting that
// full-width crop on its own.
ImageFeatures features_from_rows(const FeatureRows& rows, int y, int height);

struct VerticalAxes;

// The same fingerprint while the feature rows are still arriving: the vertical passes go as far
// as the rows there allow, so that little is left once the last row is in.
class BlockFeatures {
 public:
  BlockFeatures(int y, int height);
  ~BlockFeatures();
  BlockFeatures(BlockFeatures&&) noexcept;
  BlockFeatures& operator=(BlockFeatures&&) noexcept;
  // Rows [0, rows_ready) of `rows` are final.
  void advance(const FeatureRows& rows, int rows_ready);
  // Every row of `rows` is final.
  ImageFeatures finish(const FeatureRows& rows);

 private:
  struct Plane {
    std::size_t row_bytes = 0;
    int out_height = 0;
    const LanczosAxis* axis = nullptr;  // none: the height is kept
    std::vector<std::uint8_t> out;
    int next = 0;  // output rows done
  };
  int y_ = 0, height_ = 0;
  std::shared_ptr<const VerticalAxes> axes_;
  Plane planes_[3];
};

}  // namespace zuno::imaging
