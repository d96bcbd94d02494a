// Query variants: the uploaded picture ranked also as its mirror image and its quarter turns
// (the eight orientations), so that a flipped or rotated copy in the library is found by one
// search. The transformed forms are made from the decoded query and ranked in one batch.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "imaging/features.hpp"
#include "imaging/image.hpp"
#include "imaging/regions.hpp"
#include "library/share_mappings.hpp"
#include "search/similar.hpp"

namespace zuno::search {

// The seven transformed forms, in ranking order. Turns are clockwise and applied after the
// mirror ("mirror_rotate90" = mirrored left-right, then turned a quarter clockwise).
inline constexpr std::array<std::string_view, 7> QUERY_VARIANT_NAMES = {
    "mirror",          "rotate90",         "rotate180",        "rotate270",
    "mirror_rotate90", "mirror_rotate180", "mirror_rotate270",
};

// The transformed forms are fingerprinted from the query reduced to this long side (when larger).
inline constexpr int QUERY_VARIANT_SOURCE_MAX_SIDE = 384;
// Points a turned or mirrored form's score must lead a plain match by to rank above it.
inline constexpr double VARIANT_RANK_MARGIN = 2.0;

// The picture in the orientation of QUERY_VARIANT_NAMES[variant]; it keeps the input's mode.
imaging::Image orient_query_image(const imaging::Image& image, std::size_t variant);

struct QueryVariant {
  std::string_view name;
  imaging::ImageFeatures features;
};

// A decoded query: what the plain search uses, plus the transformed forms when asked for.
struct QueryForms {
  imaging::FeaturesWithRegions plain;
  std::vector<QueryVariant> variants;  // empty unless with_variants
};

// Decodes once; the plain fingerprints equal extract_query_features_from_bytes of the bytes.
// The variant fingerprints come from the decoded picture reduced to QUERY_VARIANT_SOURCE_MAX_SIDE
// (their width and height are those of the full-size transformed picture) and are computed in
// parallel. Decoding errors pass through.
QueryForms extract_query_forms_from_bytes(std::string_view bytes, bool with_variants);

// The plain ranking (search_similar_multi) when there are no variants. Otherwise the whole
// query, its tiles and the variants are ranked in one batch and merged per image by best score,
// the earlier query winning ties; a result whose best score came from a variant carries
// `query_variant` (and, for a tall query, `query_match_type` "whole").
std::vector<core::Json> search_query_forms(const QueryForms& forms, int limit,
                                           const std::string& db_path,
                                           const std::vector<library::ShareMapping>& mappings,
                                           double min_score, const ScopePaths& scope_paths);

}  // namespace zuno::search
