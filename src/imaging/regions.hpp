// Full-width overlapping tiles of tall pictures, each with its own fingerprint, so that a
// picture of one part of a long page finds the page.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging/features.hpp"
#include "imaging/image.hpp"
#include "settings/env.hpp"

namespace zuno::imaging {

// A tile rectangle in the region source (x is always 0, width the full source width).
struct TileWindow {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const TileWindow&) const = default;
};

// The REGION_INDEX_* settings used below; the default overloads take settings::env().
struct RegionSettings {
  long long min_height = 2200;
  double min_aspect = 2.4;
  long long source_max_width = 1400;
  long long tile_min_height = 900;
  long long tile_max_height = 2600;
  long long max_tiles = 120;
  double overlap = 0.5;
  std::vector<double> tile_factors = {1.45, 1.6, 2.0};
};
RegionSettings region_settings_from(const settings::EnvSettings& env);
const RegionSettings& region_settings();

// True when a picture of this size gets tiles (tall enough and narrow enough).
bool should_index_regions(long long width, long long height);
bool should_index_regions(long long width, long long height, const RegionSettings& s);

// The size of the region source (reduced to at most the source maximum width) a picture of this
// size gives; (0, 0) when a side is 0 or less.
std::pair<int, int> normalized_region_dimensions(long long width, long long height);
std::pair<int, int> normalized_region_dimensions(long long width, long long height,
                                                 const RegionSettings& s);

// The ordered tile windows of a region source of this size; empty when it gets no tiles.
std::vector<TileWindow> region_tile_windows(int width, int height);
std::vector<TileWindow> region_tile_windows(int width, int height, const RegionSettings& s);

// Number of tiles a picture of this (original) size gives; works on sizes alone.
int expected_region_tile_count(long long width, long long height);
int expected_region_tile_count(long long width, long long height, const RegionSettings& s);

// The normalized picture (normalize_image), reduced with Lanczos when wider than the source
// maximum width.
Image normalize_region_source_image(const Image& image);

// A picture large enough to cut tiles from: for Photoshop and Illustrator files a preview at the
// source maximum width (the embedded thumbnail only as a fallback), for other files
// open_searchable_image. Errors of opening and decoding pass through.
Image open_region_source_image(const std::filesystem::path& path,
                               bool generate_design_preview = true);

// The tiles in `windows` fingerprinted from the prepared rows of their region source.
std::vector<RegionFeatures> tiles_from_feature_rows(const FeatureRows& rows,
                                                    const std::vector<TileWindow>& windows);
// The tile records of `windows`, in order, each with the fingerprint `fingerprint(i, window)`.
std::vector<RegionFeatures> tiles_of_windows(
    const std::vector<TileWindow>& windows,
    const std::function<ImageFeatures(std::size_t, const TileWindow&)>& fingerprint);

// Tiles of the picture with their fingerprints, in window order; empty when it is not tall.
std::vector<RegionFeatures> extract_region_features_from_image(const Image& image);
std::vector<RegionFeatures> extract_region_features_from_path(const std::filesystem::path& path,
                                                              bool generate_design_preview = true);

// The whole-picture fingerprint and the tiles of one picture, normalizing once and sharing the
// resampling passes when the picture is its own region source.
struct FeaturesWithRegions {
  ImageFeatures features;
  std::vector<RegionFeatures> regions;
};
FeaturesWithRegions extract_features_and_regions(const Image& image);

// An uploaded query: decoded in memory with the general decoder (no design-file handling), the
// whole fingerprint and, when it is tall, its tiles (query_features_from_bytes: row by row where
// the index reads rows, under the query pixel limit). Decoding errors pass through.
FeaturesWithRegions extract_query_features_from_bytes(std::string_view bytes);

// The stored size of an indexed file, as far as the index knows it.
struct StoredSize {
  long long width = 0;
  long long height = 0;
};

// Whether the file is tall enough to need tiles: Photoshop files (".psd"/".psb") by their header
// size (an unreadable header gives false), other files by the stored size (none gives false).
bool may_need_region_index(const std::filesystem::path& path,
                           const std::optional<StoredSize>& stored);

}  // namespace zuno::imaging
