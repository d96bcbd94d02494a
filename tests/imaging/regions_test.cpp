// Tile geometry of tall pictures, tile fingerprints, query uploads and the region-need test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/fs.hpp"
#include "imaging/regions.hpp"

namespace zuno::imaging {
namespace {

using Windows = std::vector<std::pair<int, int>>;  // (top edge, height)

// Pins down how tall pictures are cut into overlapping full-width tiles and when that is done at
// all. Most tests feed sizes to the geometry functions and compare the windows with lists worked
// out by hand; this helper reduces a window to its top edge and height after checking that it
// spans the full width from x = 0. Later tests run real pixels through the feature extraction and
// expect one region per window, in the same order. The last one checks the decision made from a
// file's header or a stored size, without decoding.
Windows tops_and_heights(const std::vector<TileWindow>& windows, int width) {
  Windows out;
  for (const auto& w : windows) {
    EXPECT_EQ(w.x, 0);
    EXPECT_EQ(w.width, width);
    out.emplace_back(w.y, w.height);
  }
  return out;
}

TEST(RegionsTest, WhichSizesGetTiles) {
  const RegionSettings s;
  struct Case {
    long long w, h;
    bool want;
  };
  // The limit is a height of 2.4 times the width: 2200 / 916 is 2.402 and gets tiles, while 2200 /
  // 917 and 3359 / 1400 are both 2.399 and do not. Zero and negative widths must be turned down,
  // not divided by.
  for (const Case& c : {Case{916, 2200, true}, Case{917, 2200, false}, Case{1400, 3359, false},
                        Case{1400, 2199, false}, Case{0, 5000, false}, Case{-3, 5000, false}}) {
    EXPECT_EQ(should_index_regions(c.w, c.h, s), c.want) << c.w << "x" << c.h;
  }
  EXPECT_EQ(expected_region_tile_count(0, 5000, s), 0);
}

TEST(RegionsTest, WorkedExampleAndReduction) {
  const RegionSettings s;
  // Width 1400 gives heights of 1.45, 1.6 and 2 times the width: 2030, 2240, and 2800 cut to the
  // maximum of 2600. Each height advances by half of itself, and the last tile is pulled up to end
  // at the bottom edge: 2030 goes 0, 1015, 2030, 3045, then 3970 instead of 4060. The list is
  // sorted by top edge, then height.
  const Windows want = {{0, 2030},    {0, 2240},    {0, 2600},    {1015, 2030}, {1120, 2240},
                        {1300, 2600}, {2030, 2030}, {2240, 2240}, {2600, 2600}, {3045, 2030},
                        {3360, 2240}, {3400, 2600}, {3760, 2240}, {3970, 2030}};
  EXPECT_EQ(tops_and_heights(region_tile_windows(1400, 6000, s), 1400), want);
  EXPECT_EQ(normalized_region_dimensions(2800, 12000, s), std::make_pair(1400, 6000));
  // The count takes the source size and reduces it itself, so it must match the 14 windows of the
  // 1400 x 6000 picture above.
  EXPECT_EQ(expected_region_tile_count(2800, 12000, s), 14);
  // Narrow pictures keep their size; the reduction never enlarges.
  EXPECT_EQ(normalized_region_dimensions(1000, 5000, s), std::make_pair(1000, 5000));
  EXPECT_EQ(normalized_region_dimensions(0, 5000, s), std::make_pair(0, 0));
  // 3000 * 1400 / 2800 = 1500 exactly; 2999 gives 1499.5, rounded to the even 1500.
  EXPECT_EQ(normalized_region_dimensions(2800, 2999, s), std::make_pair(1400, 1500));
}

TEST(RegionsTest, GeometryEdgeCases) {
  const RegionSettings s;
  EXPECT_EQ(
      tops_and_heights(region_tile_windows(1000, 2400, s), 1000),
      (Windows{
          {0, 1450}, {0, 1600}, {0, 2000}, {400, 2000}, {725, 1450}, {800, 1600}, {950, 1450}}));
  EXPECT_EQ(region_tile_windows(750, 3000, s).front().height, 1088);  // 1087.5 to even

  const auto narrow = region_tile_windows(300, 20000, s);
  // All three heights (435, 480 and 600) are raised to the minimum of 900 and merge into one.
  // Steps of 450 give 43 tops from 0 to 18900, and the tile that ends at the bottom, at 19100,
  // makes 44.
  ASSERT_EQ(narrow.size(), 44u);
  for (const auto& w : narrow) EXPECT_EQ(w.height, 900);
  EXPECT_EQ(narrow[1].y, 450);
  EXPECT_EQ(narrow.back().y, 19100);

  const auto thinned = region_tile_windows(750, 60000, s);
  // Half steps of the three heights would give far more than 120 windows; thinning must still keep
  // the first tile and the one that touches the bottom.
  ASSERT_EQ(thinned.size(), 120u);
  EXPECT_EQ(thinned.front().y, 0);
  EXPECT_EQ(thinned.back().y + thinned.back().height, 60000);
  // The order is strict, so this also rules out duplicate windows.
  for (std::size_t i = 1; i < thinned.size(); ++i) {
    EXPECT_TRUE(thinned[i - 1].y < thinned[i].y ||
                (thinned[i - 1].y == thinned[i].y && thinned[i - 1].height < thinned[i].height));
  }
}

TEST(RegionsTest, SettingsVariants) {
  RegionSettings empty;
  empty.tile_factors = {};
  // Without factors a single height of twice the width is used, here 2000.
  EXPECT_EQ(tops_and_heights(region_tile_windows(1000, 2400, empty), 1000),
            (Windows{{0, 2000}, {400, 2000}}));

  RegionSettings none_positive;
  none_positive.tile_factors = {0.0, -1.0};
  // The single fallback height skips the minimum and maximum tile heights.
  EXPECT_EQ(region_tile_windows(300, 2400, none_positive).front().height, 600);

  RegionSettings wide_overlap;
  wide_overlap.overlap = 0.95;  // clamped to 0.85: step round(900 * 0.15) = 135
  EXPECT_EQ(region_tile_windows(300, 2400, wide_overlap)[1].y, 135);

  RegionSettings one;
  one.max_tiles = 1;
  // With room for only one tile, the top one is kept.
  EXPECT_EQ(tops_and_heights(region_tile_windows(300, 20000, one), 300), (Windows{{0, 900}}));
}

Image striped(int w, int h) {
  Image img = make_image(w, h, PixelMode::RGB);
  for (int y = 0; y < h; ++y) {
    // Bands of 37 rows, each 53 brighter than the last and wrapping at 256, make tiles at
    // different heights differ.
    const int base = (y / 37) * 53;
    for (int x = 0; x < 3 * w; ++x) img.row(y)[x] = static_cast<std::uint8_t>(base + x * 7 % 40);
  }
  return img;
}

TEST(RegionsTest, TilesOfReducedSourceAndQueryBytes) {
  const Image tall = striped(1450, 3500);
  const auto regions = extract_region_features_from_image(tall);
  const auto [w, h] = normalized_region_dimensions(1450, 3500);
  ASSERT_EQ(w, 1400);
  // 3500 * 1400 / 1450 is 3379.3, rounded to 3379.
  ASSERT_EQ(h, 3379);
  const auto windows = region_tile_windows(w, h);
  ASSERT_EQ(regions.size(), windows.size());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    EXPECT_EQ(regions[i].region_index, static_cast<int>(i));
    EXPECT_EQ(regions[i].y, windows[i].y);
    EXPECT_EQ(regions[i].features.width, 1400);
    EXPECT_EQ(regions[i].features.height, windows[i].height);
  }

  const auto both = extract_features_and_regions(tall);
  // The whole-picture features report the source width, while the regions come from the picture
  // reduced to 1400.
  EXPECT_EQ(both.features.width, 1450);
  ASSERT_EQ(both.regions.size(), regions.size());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    EXPECT_EQ(both.regions[i].features.phash, regions[i].features.phash);
    EXPECT_EQ(both.regions[i].features.color, regions[i].features.color);
  }

  const auto png =
      core::read_file(std::filesystem::path(ZUNO_TEST_FIXTURES) / "golden/png_rgb.png");
  ASSERT_TRUE(png.has_value());
  const auto query = extract_query_features_from_bytes(*png);
  EXPECT_EQ(query.features.width, 160);
  EXPECT_EQ(query.features.phash.size(), 16u);
  EXPECT_TRUE(query.regions.empty());
}

TEST(RegionsTest, MayNeedRegionIndex) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "zuno_regions_need";
  std::filesystem::create_directories(dir);
  // Writes only the 26-byte header, which is enough because the size is read from there. The
  // format stores height before width, both big-endian. The stream closes when the lambda returns,
  // so the bytes are on disk before the caller opens the file.
  auto write_psd = [&](const char* name, std::uint32_t w, std::uint32_t h) {
    std::ofstream out(dir / name, std::ios::binary);
    const unsigned char header[26] = {'8',
                                      'B',
                                      'P',
                                      'S',
                                      0,
                                      1,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      3,
                                      static_cast<unsigned char>(h >> 24),
                                      static_cast<unsigned char>(h >> 16),
                                      static_cast<unsigned char>(h >> 8),
                                      static_cast<unsigned char>(h),
                                      static_cast<unsigned char>(w >> 24),
                                      static_cast<unsigned char>(w >> 16),
                                      static_cast<unsigned char>(w >> 8),
                                      static_cast<unsigned char>(w),
                                      0,
                                      8,
                                      0,
                                      3};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    return dir / name;
  };
  // For design files the header outranks the stored size: 10 x 10 would say no here, and 916 x
  // 2200 would say yes for the next file. The upper-case PSB also shows that the extension's case
  // does not matter.
  EXPECT_TRUE(may_need_region_index(write_psd("tall.psd", 916, 2200), StoredSize{10, 10}));
  EXPECT_FALSE(may_need_region_index(write_psd("wide.PSB", 917, 2200), StoredSize{916, 2200}));
  EXPECT_FALSE(may_need_region_index(write_psd("zero.psd", 0, 5000), std::nullopt));
  // A missing design file means no, even though the stored size alone would qualify.
  EXPECT_FALSE(may_need_region_index(dir / "missing.psd", StoredSize{916, 2200}));
  // Other types go by the stored size alone; a.jpg and a.ai are never created.
  EXPECT_TRUE(may_need_region_index(dir / "a.jpg", StoredSize{916, 2200}));
  EXPECT_TRUE(may_need_region_index(dir / "a.ai", StoredSize{916, 2200}));
  EXPECT_FALSE(may_need_region_index(dir / "a.jpg", std::nullopt));
  EXPECT_FALSE(may_need_region_index(dir / "a.png", StoredSize{}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zuno::imaging
