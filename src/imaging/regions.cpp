// Tile geometry of tall pictures and the fingerprints of their tiles. All tiles of a picture
// share one set of horizontal resampling passes, since a full-width tile row is a picture row.
#include "imaging/regions.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/error.hpp"
#include "core/text.hpp"
#include "imaging/ai_render.hpp"
#include "imaging/convert.hpp"
#include "imaging/decode.hpp"
#include "imaging/design_preview.hpp"
#include "imaging/open_image.hpp"
#include "imaging/psd.hpp"
#include "imaging/query_picture.hpp"
#include "imaging/resample.hpp"

namespace zuno::imaging {

namespace {

// Rounds half to even, as the reference rounding of decimal products does.
long long round_even(double value) {
  // Relies on the default floating-point rounding mode: 2.5 gives 2 and 3.5 gives 4, where
  // std::lround would give 3 and 4.
  return static_cast<long long>(std::nearbyint(value));
}

// Takes the picture by value so that one already narrow enough is moved through without copying
// its pixels.
Image reduce_to_region_source(Image rgb, const RegionSettings& s) {
  const auto [w, h] = normalized_region_dimensions(rgb.width, rgb.height, s);
  if (w == rgb.width && h == rgb.height) return rgb;
  return resize_lanczos(rgb, w, h);
}

}  // namespace

std::vector<RegionFeatures> tiles_from_feature_rows(const FeatureRows& rows,
                                            const std::vector<TileWindow>& windows) {
  // Only y and height are passed on because a window spans the full width. The windows must be
  // measured on the same picture the rows were prepared from, not on its unreduced original.
  return tiles_of_windows(windows, [&](std::size_t, const TileWindow& w) {
    return features_from_rows(rows, w.y, w.height);
  });
}

std::vector<RegionFeatures> tiles_of_windows(
    const std::vector<TileWindow>& windows,
    const std::function<ImageFeatures(std::size_t, const TileWindow&)>& fingerprint) {
  std::vector<RegionFeatures> out;
  out.reserve(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const TileWindow& w = windows[i];
    RegionFeatures region;
    // The index is the position in `windows`, so the order given by region_tile_windows decides
    // how tiles are numbered.
    region.region_index = static_cast<int>(i);
    region.x = w.x;
    region.y = w.y;
    region.width = w.width;
    region.height = w.height;
    region.features = fingerprint(i, w);
    out.push_back(std::move(region));
  }
  return out;
}

RegionSettings region_settings_from(const settings::EnvSettings& env) {
  RegionSettings s;
  s.min_height = env.region_index_min_height;
  s.min_aspect = env.region_index_min_aspect;
  s.source_max_width = env.region_index_source_max_width;
  s.tile_min_height = env.region_index_tile_min_height;
  s.tile_max_height = env.region_index_tile_max_height;
  s.max_tiles = env.region_index_max_tiles;
  s.overlap = env.region_index_overlap;
  s.tile_factors = env.region_index_tile_factors;
  return s;
}

const RegionSettings& region_settings() {
  // Built on first use and then kept for the life of the process; later changes to the environment
  // settings do not reach it.
  static const RegionSettings settings = region_settings_from(settings::env());
  return settings;
}

bool should_index_regions(long long width, long long height, const RegionSettings& s) {
  if (width <= 0 || height <= 0) return false;
  // Both conditions must hold. With a minimum aspect of 2.5, a picture of 1000x2400 (2.4) gets no
  // tiles however large the minimum height allows it to be.
  return height >= s.min_height &&
         static_cast<double>(height) / static_cast<double>(width) >= s.min_aspect;
}

bool should_index_regions(long long width, long long height) {
  return should_index_regions(width, height, region_settings());
}

std::pair<int, int> normalized_region_dimensions(long long width, long long height,
                                                 const RegionSettings& s) {
  if (width <= 0 || height <= 0) return {0, 0};
  const long long max_width = std::max(1LL, s.source_max_width);
  // Narrow pictures keep their size; nothing is ever enlarged to the maximum width.
  if (width <= max_width) return {static_cast<int>(width), static_cast<int>(height)};
  // Height follows the width ratio, rounded half to even: with a maximum width of 1400, 2800x10001
  // gives 5000.5 and so 1400x5000. A very flat picture keeps at least one row.
  const long long h = std::max(
      1LL, round_even(static_cast<double>(height * max_width) / static_cast<double>(width)));
  return {static_cast<int>(max_width), static_cast<int>(h)};
}

std::pair<int, int> normalized_region_dimensions(long long width, long long height) {
  return normalized_region_dimensions(width, height, region_settings());
}

// Expects the dimensions after normalized_region_dimensions, since tile heights are multiples of
// the width. Each factor gives one tile height, each height a column of overlapping windows, and
// the merged list is sorted and thinned to max_tiles.
std::vector<TileWindow> region_tile_windows(int width, int height, const RegionSettings& s) {
  if (!should_index_regions(width, height, s)) return {};
  const long long W = width;
  const long long H = height;
  std::vector<long long> heights;
  const std::vector<double> factors =
      s.tile_factors.empty() ? std::vector<double>{2.0} : s.tile_factors;
  for (double factor : factors) {
    if (!(factor > 0)) continue;
    long long t = round_even(static_cast<double>(W) * factor);
    // The minimum is applied last, so it wins if the settings put it above the maximum. The next
    // line then caps the tile at the picture height, which can bring it below that minimum.
    t = std::max(s.tile_min_height, std::min(s.tile_max_height, t));
    t = std::max(1LL, std::min(H, t));
    // Different factors can be clamped to one height, which would repeat the same windows; the
    // first is kept.
    if (std::find(heights.begin(), heights.end(), t) == heights.end()) heights.push_back(t);
  }
  // Reached when no configured factor is positive; tiles are then twice as high as wide, bounded
  // only by the picture.
  if (heights.empty()) {
    heights.push_back(std::max(1LL, std::min(H, round_even(static_cast<double>(W) * 2.0))));
  }
  // The cap of 0.85 keeps the step near 15% of the tile height or more, which bounds how many
  // windows a tall picture yields.
  const double overlap = std::clamp(s.overlap, 0.0, 0.85);
  std::vector<TileWindow> windows;
  std::set<std::pair<long long, long long>> seen;
  for (long long t : heights) {
    const long long step = std::max(1LL, round_even(static_cast<double>(t) * (1.0 - overlap)));
    const long long last = std::max(0LL, H - t);
    std::vector<long long> starts;
    for (long long y = 0; y <= last; y += step) starts.push_back(y);
    // Adds a tile flush with the bottom edge when the steps miss it. For H = 5400, t = 2000 and
    // overlap 0.25, the step is 1500 and last is 3400: starts 0, 1500, 3000, then 3400. No tile is
    // shortened; the last one overlaps more instead.
    if (starts.back() != last) starts.push_back(last);
    for (long long y : starts) {
      if (!seen.insert({y, t}).second) continue;
      windows.push_back({0, static_cast<int>(y), width, static_cast<int>(t)});
    }
  }
  // Mixes the tile heights from top to bottom, the shorter first at equal y, so the thinning below
  // spreads over the picture and not over one height.
  std::sort(windows.begin(), windows.end(), [](const TileWindow& a, const TileWindow& b) {
    return a.y != b.y ? a.y < b.y : a.height < b.height;
  });
  const long long n = static_cast<long long>(windows.size());
  if (n > s.max_tiles) {
    // A single tile would make the divisor below zero. A limit of zero or less also yields the
    // first tile, not an empty list.
    if (s.max_tiles <= 1) return {windows.front()};
    std::vector<TileWindow> kept;
    long long previous = -1;
    for (long long i = 0; i < s.max_tiles; ++i) {
      // Picks evenly spaced positions including both ends: 10 windows cut to 5 give 0, 2.25, 4.5,
      // 6.75 and 9, rounded to 0, 2, 4, 7 and 9.
      const long long pos =
          round_even(static_cast<double>(i * (n - 1)) / static_cast<double>(s.max_tiles - 1));
      if (pos == previous) continue;
      kept.push_back(windows[static_cast<std::size_t>(pos)]);
      previous = pos;
    }
    return kept;
  }
  return windows;
}

std::vector<TileWindow> region_tile_windows(int width, int height) {
  return region_tile_windows(width, height, region_settings());
}

int expected_region_tile_count(long long width, long long height, const RegionSettings& s) {
  // Reduces the size first, as the extraction does, so the count matches the tiles made for a
  // picture of these upright dimensions. Invalid sizes become 0x0 and count 0.
  const auto [w, h] = normalized_region_dimensions(width, height, s);
  return static_cast<int>(region_tile_windows(w, h, s).size());
}

int expected_region_tile_count(long long width, long long height) {
  return expected_region_tile_count(width, height, region_settings());
}

Image normalize_region_source_image(const Image& image) {
  // Normalizing comes first because turning a picture upright can swap its sides, and the
  // reduction depends on the width.
  return reduce_to_region_source(normalize_image(image), region_settings());
}

std::vector<RegionFeatures> extract_region_features_from_image(const Image& image) {
  const Image source = normalize_region_source_image(image);
  const auto windows = region_tile_windows(source.width, source.height);
  if (windows.empty()) return {};
  return tiles_from_feature_rows(prepare_feature_rows(source), windows);
}

std::vector<RegionFeatures> extract_region_features_from_path(const std::filesystem::path& path,
                                                              bool generate_design_preview) {
  return extract_region_features_from_image(
      open_region_source_image(path, generate_design_preview));
}

FeaturesWithRegions extract_features_and_regions(const Image& image) {
  const RegionSettings& s = region_settings();
  FeaturesWithRegions out;
  // `rgb` is filled only when a conversion is needed; `picture` then refers to it or to the
  // caller's image, so a normalized input is not copied.
  const Image rgb = is_normalized(image) ? Image{} : normalize_image(image);
  const Image& picture = is_normalized(image) ? image : rgb;
  const FeatureRows rows = prepare_feature_rows(picture);
  out.features = features_from_rows(rows, 0, picture.height);
  const auto [w, h] = normalized_region_dimensions(picture.width, picture.height, s);
  const auto windows = region_tile_windows(w, h, s);
  if (windows.empty()) return out;
  // Without a reduction the tiles reuse the rows already prepared for the whole picture. Otherwise
  // the windows are measured on the reduced size, so rows are prepared again from the resized
  // picture.
  if (w == picture.width && h == picture.height) {
    out.regions = tiles_from_feature_rows(rows, windows);
  } else {
    out.regions = tiles_from_feature_rows(prepare_feature_rows(resize_lanczos(picture, w, h)), windows);
  }
  return out;
}

FeaturesWithRegions extract_query_features_from_bytes(std::string_view bytes) {
  return query_features_from_bytes(bytes);
}

Image open_region_source_image(const std::filesystem::path& path, bool generate_design_preview) {
  const int max_width = static_cast<int>(std::max(1LL, region_settings().source_max_width));
  const std::string suffix = core::path_suffix_lower(path.string());
  // Design files need a picture near the tile width; their small embedded thumbnail would give
  // tiles of a few pixels, so it is only a fallback.
  if (suffix == ".psd" || suffix == ".psb" || has_photoshop_signature(path)) {
    // The order matters: the preview made for max_width, then the embedded thumbnail, then a full
    // render. A core::Error from decoding the preview is swallowed, while one from the final
    // render reaches the caller.
    if (const auto preview = design_preview_via_sips(path, max_width)) {
      try {
        return decode_image_file(*preview);
      } catch (const core::Error&) {
        // An unreadable cached preview: fall back to the other pictures of the document.
      }
    }
    if (auto thumbnail = embedded_design_image(path)) return std::move(*thumbnail);
    return decode_image_file(render_design_preview(path));
  }
  if (suffix == ".ai") {
    if (auto rendered = render_ai_image(path, max_width)) return std::move(*rendered);
    return decode_image_file(render_design_preview(path));
  }
  return open_searchable_image(path, generate_design_preview);
}

bool may_need_region_index(const std::filesystem::path& path,
                           const std::optional<StoredSize>& stored) {
  const std::string suffix = core::path_suffix_lower(path.string());
  if (suffix == ".psd" || suffix == ".psb") {
    // For these suffixes the header decides and the stored size is ignored; an unreadable header
    // gives false.
    const auto size = read_photoshop_dimensions(path);
    return size && should_index_regions(size->first, size->second);
  }
  // Tests the unreduced size, so true is no promise of tiles. With minimum height 2000, minimum
  // aspect 1.5 and maximum width 1000, 4000x6000 passes here but shrinks to 1000x1500 and gets
  // none.
  return stored && should_index_regions(stored->width, stored->height);
}

}  // namespace zuno::imaging
