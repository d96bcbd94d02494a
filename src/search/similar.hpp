// Ranked search over the index: the result record, the row scan, search_similar with its
// fall-back to the row scan, and the merge of a tall query's per-tile rankings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "imaging/features.hpp"
#include "library/share_mappings.hpp"

namespace zuno::search {

using ScopePaths = std::optional<std::vector<std::string>>;

inline constexpr int SEARCH_LIMIT_MAX = 100;

int clamp_search_limit(int limit);

// The stored values one result record is made from.
struct ResultFields {
  std::int64_t id = 0;
  std::string_view path;
  std::string_view name;
  std::int64_t width = 0;  // of the whole image
  std::int64_t height = 0;
  std::int64_t file_size = 0;
  bool region = false;
  std::int64_t region_y = 0;
  std::int64_t region_height = 0;
};

// {id, path variants…, name, width, height, file_size, file_size_label, score, match_type,
//  [region_y, region_height, region_label]}.
core::Json result_record(const ResultFields& f, double score_percent,
                         const std::vector<library::ShareMapping>& mappings);

// Scores the rows one by one from the database (the slow path; also the reference meaning).
// `limit` is clamped; a present scope list with no non-empty entry gives no result.
std::vector<core::Json> row_scan_search(const imaging::ImageFeatures& features, int limit,
                                        const std::string& db_path,
                                        const std::vector<library::ShareMapping>& mappings,
                                        double min_score, const ScopePaths& scope_paths);

// Best first, at most `limit` (clamped to 1..100) records, one per image. Uses the in-memory
// cache; when that fails for any reason the trace goes to standard error and the row scan
// answers. Throws the row scan's errors (database cannot be opened).
std::vector<core::Json> search_similar(const imaging::ImageFeatures& features, int limit = 10,
                                       const std::string& db_path = "",
                                       const std::vector<library::ShareMapping>& mappings = {},
                                       double min_score = 0,
                                       const ScopePaths& scope_paths = std::nullopt);

// A tall query: one ranking for the whole image and one per tile, merged per image by best
// score (the earlier query wins ties). Without tiles exactly search_similar.
std::vector<core::Json> search_similar_multi(
    const std::vector<imaging::RegionFeatures>& query_regions,
    const imaging::ImageFeatures& whole_features, int limit = 10, const std::string& db_path = "",
    const std::vector<library::ShareMapping>& mappings = {}, double min_score = 0,
    const ScopePaths& scope_paths = std::nullopt);

// The query fields of a result of a tall query that query `q` found: 0 is the whole picture
// ("whole"), q ≥ 1 the tile query_regions[q - 1] ("region" with its index and label).
void set_query_match_fields(core::Json& rec, std::size_t q,
                            const std::vector<imaging::RegionFeatures>& query_regions,
                            const imaging::ImageFeatures& whole_features);

// The in-memory path alone (raises instead of falling back). `limit` must be clamped already.
std::vector<core::Json> vectorized_search(const imaging::ImageFeatures& features, int limit,
                                          const std::string& db_path,
                                          const std::vector<library::ShareMapping>& mappings,
                                          double min_score, const ScopePaths& scope_paths);

// Several queries against one snapshot in one pass over the slots; the answer of each equals
// vectorized_search of that query.
std::vector<std::vector<core::Json>> vectorized_search_many(
    const std::vector<const imaging::ImageFeatures*>& queries, int limit,
    const std::string& db_path, const std::vector<library::ShareMapping>& mappings,
    double min_score, const ScopePaths& scope_paths);

}  // namespace zuno::search
