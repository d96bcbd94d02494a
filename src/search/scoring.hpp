// The similarity formula of one stored fingerprint against a query, and the small texts that
// go with a result (size label, tile label, score percent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/features.hpp"

namespace zuno::search {

inline constexpr double PHASH_WEIGHT = 0.5;
inline constexpr double DHASH_WEIGHT = 0.22;
inline constexpr double COLOR_WEIGHT = 0.23;
inline constexpr double ASPECT_WEIGHT = 0.05;

// Number of differing bits of two hash texts read as unsigned hexadecimal numbers (any length).
// Throws core::Error(invalid_input) for text that is not hexadecimal.
int hamming_hex(std::string_view a, std::string_view b);

// The low 64 bits of a hexadecimal text; 0 when it is empty or not hexadecimal.
std::uint64_t hex_to_u64(std::string_view text);

// Decodes a stored histogram: a JSON array of numbers. nullopt when the text is not such an
// array. Numbers are parsed exactly as a correctly rounding reader would.
std::optional<std::vector<double>> parse_color_json(std::string_view text);
// The same reader without allocation: writes up to `capacity` values and returns their count,
// capacity + 1 when the array holds more, or -1 when the text is not an array of numbers.
int parse_color_values(std::string_view text, double* out, int capacity);

// Cosine similarity in single precision, clamped to [0, 1]; 0 when a norm is 0. Throws
// core::Error(invalid_input) for malformed JSON or vectors of different length.
double color_similarity(const std::vector<double>& query, std::string_view stored_json);

// 1 for equal aspect ratios, falling linearly with |ln| of their ratio to 0 at e^2; 0 when any
// size is 0.
double aspect_similarity(double qw, double qh, double w, double h);

// The weighted sum of the four terms, clamped to [0, 1]. The one place the formula is written;
// the in-memory ranking adds its terms in the same order so both paths give equal numbers.
// Kept out of line so that no caller's instruction set (fused multiply-add) changes its rounding.
double combine_score(double p, double d, double c, double a);

// The fingerprint columns of one stored row (an image or a tile).
struct StoredFingerprint {
  std::string_view phash;
  std::string_view dhash;
  std::string_view color_json;
  double width = 0;  // the tile's own size for a tile row
  double height = 0;
};

// Score of one stored row against the query. Throws the errors of its parts.
double score_row(const imaging::ImageFeatures& query, const StoredFingerprint& row);

// score × 100 rounded to one decimal (exact halves to the even tenth), as every result shows it.
double score_percent(double score);

// "1023 B", "1.5 KB", ... up to GB.
std::string format_size(std::int64_t size);

// "局部命中" or "局部命中 {start}%-{end}%" for a tile at y with the given height inside an image
// of height image_height.
std::string region_match_label(double y, double height, double image_height);

}  // namespace zuno::search
