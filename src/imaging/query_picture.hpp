// Uploaded query pictures: the size their header claims, the pixel limit of queries, and
// decoding them the way the index decodes library files (row by row where it can), with every
// buffer of the decode held in the decode memory budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "imaging/image.hpp"
#include "imaging/memory_budget.hpp"
#include "imaging/regions.hpp"

namespace zuno::imaging {

// Width and height as the file's header states them, read without decoding anything (PNG, JPEG,
// GIF, BMP, TIFF, WebP, PSD, HEIF); nothing when the header cannot be read.
std::optional<std::pair<std::int64_t, std::int64_t>> claimed_picture_size(std::string_view bytes);

// The most pixels a query may have: ZUNO_MAX_QUERY_MEGAPIXELS million (0 or less: no limit).
long long max_query_pixels();
// Tests: another limit in pixels (0 restores the setting).
void set_max_query_pixels_for_tests(long long pixels);

// Raises core::Error(invalid_input, "图片尺寸过大") when the header claims more than
// max_query_pixels(); cheap, reads only the header.
void check_query_picture_size(std::string_view bytes);

// The fingerprints and tiles of a query, bit for bit those of extract_features_and_regions on the
// decoded picture: pictures the index works from their rows are worked the same way here (never
// held whole), the rest decoded whole through decode_query_picture. Both refuse pictures over the
// pixel limit (core::Error(invalid_input, "图片尺寸过大")) before decoding; decoding errors pass
// through.
FeaturesWithRegions query_features_from_bytes(std::string_view bytes);

// A query decoded whole and turned upright (normalize_image), with the memory of the decode and
// of the work on it (decoded buffer, RGB copy, tile source) reserved until `held` goes.
struct QueryPicture {
  Image upright;
  MemoryReservation held;
};
QueryPicture decode_query_picture(std::string_view bytes);

}  // namespace zuno::imaging
