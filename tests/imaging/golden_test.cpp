// Fingerprints and tiles of the fixture images must equal, byte for byte, those written by the
// reference script tests/fixtures/make_golden.py.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "imaging/features.hpp"
#include "imaging/regions.hpp"
#include "settings/data_dir.hpp"

namespace zuno::imaging {
namespace {

const std::filesystem::path GOLDEN = std::filesystem::path(ZUNO_TEST_FIXTURES) / "golden";

core::Json load_expected() {
  // A file that cannot be read becomes empty text, which does not parse, so both failures show up
  // in the check below. That check is an EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  const auto parsed = core::json_parse(core::read_file(GOLDEN / "expected.json").value_or(""));
  EXPECT_TRUE(parsed.has_value());
  return parsed.value_or(core::Json::object());
}

void expect_features(const core::Json& want, const ImageFeatures& got, const std::string& what) {
  EXPECT_EQ(got.width, want["width"].get<int>()) << what;
  EXPECT_EQ(got.height, want["height"].get<int>()) << what;
  EXPECT_EQ(got.phash, want["phash"].get<std::string>()) << what;
  EXPECT_EQ(got.dhash, want["dhash"].get<std::string>()) << what;
  // Colour is compared in its stored text form, so the number format has to match the reference as
  // well as the values.
  EXPECT_EQ(color_json(got.color), want["color_json"].get<std::string>()) << what;
}

TEST(GoldenTest, DctMatrixMatchesReferenceBits) {
  const core::Json expected = load_expected();
  const auto dct = dct_matrix(32);
  ASSERT_EQ(expected["dct32"].size(), dct.size());
  for (std::size_t i = 0; i < dct.size(); ++i) {
    const std::string hex = expected["dct32"][i].get<std::string>();
    // Equality is exact, with no tolerance: hexadecimal floating-point text carries a double
    // without rounding, and strtod gives the same value back.
    EXPECT_EQ(dct[i], std::strtod(hex.c_str(), nullptr)) << "element " << i;
  }
}

TEST(GoldenTest, FixtureFingerprintsAndTilesMatchReference) {
  const auto data_dir = std::filesystem::path(::testing::TempDir()) / "zuno_golden_data";
  // Set before the first picture is opened, so that data written along the way land in a temporary
  // folder, which is removed at the end.
  settings::set_data_dir_for_tests(data_dir);
  const core::Json expected = load_expected();
  // Guards against a short or empty list, with which the loop would pass having compared little.
  ASSERT_GT(expected["images"].size(), 30u);
  for (const auto& want : expected["images"]) {
    const std::string name = want["file"].get<std::string>();
    const auto path = GOLDEN / name;
    SCOPED_TRACE(name);
    // A picture that throws is recorded as a failure under its name, and the loop goes on to the
    // next.
    try {
      expect_features(want, extract_features_from_path(path), name);
      // Photoshop tiles come from a rendered preview, not from the picture fingerprinted here.
      if (path.extension() == ".psd") continue;
      const auto regions = extract_region_features_from_path(path);
      // The loop below indexes both lists with one counter, so their lengths have to agree first.
      ASSERT_EQ(regions.size(), want["regions"].size());
      for (std::size_t i = 0; i < regions.size(); ++i) {
        const auto& w = want["regions"][i];
        const std::string what = name + " tile " + std::to_string(i);
        EXPECT_EQ(regions[i].region_index, w["region_index"].get<int>()) << what;
        // Tiles are bands that start at the left edge, so the reference stores no x for them.
        EXPECT_EQ(regions[i].x, 0) << what;
        EXPECT_EQ(regions[i].y, w["y"].get<int>()) << what;
        EXPECT_EQ(regions[i].width, w["width"].get<int>()) << what;
        EXPECT_EQ(regions[i].height, w["height"].get<int>()) << what;
        expect_features(w, regions[i].features, what);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what();
    }
  }
  std::filesystem::remove_all(data_dir);
}

}  // namespace
}  // namespace zuno::imaging
