// Ranking of every slot of a snapshot against one or more queries: the score of each slot, the
// cut to the best candidates, and the walk that applies the minimum score, de-duplicates by
// image and stops at the limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imaging/features.hpp"
#include "search/search_cache.hpp"

namespace zuno::search {

struct RankQuery {
  std::uint64_t phash = 0;
  std::uint64_t dhash = 0;
  alignas(32) float color[COLOR_BINS] = {};  // normalised
  float color_blocks[COLOR_BLOCKS] = {};     // block norms of `color`, for the colour bound
  bool has_color = false;                    // false: colour similarity 0 for every slot
  double aspect_log = 0;                     // ln(max(width/height, 1e-6))
  double width = 0;
  double height = 0;
  int limit = 10;        // already clamped to 1..100
  double min_score = 0;  // percent
};

RankQuery make_rank_query(const imaging::ImageFeatures& features, int limit, double min_score);

struct RankHit {
  std::uint32_t seg = 0;
  std::uint32_t slot = 0;
  double score = 0;
};

// Candidate count of the cut: max(1, min(n, max(limit × 25, 1000))).
std::size_t candidate_count(std::size_t n, int limit);

// The score of one slot against the query (the same numbers as the row scan's formula, with
// the colour term from the normalised arrays).
double slot_score(const Segment& seg, std::size_t slot, const RankQuery& query);

// For each query the slots the walk takes, best first: at most `limit`, one per image id, none
// below the minimum score, taken from the best candidate_count(n, limit) slots in the scope.
// `scope` absent means the whole index; present, it must hold at least one non-empty path.
// Slots whose best possible score (their hash terms plus the largest colour and aspect terms)
// cannot reach a candidate's score or the minimum never have their colour term computed.
std::vector<std::vector<RankHit>> rank_snapshot(
    const Snapshot& snap, const std::vector<RankQuery>& queries,
    const std::optional<std::vector<std::string>>& scope, WorkerPool& pool);

// Whether the ranking may use the processor's vector instructions where it has them (the default)
// or only its plain loops, which give the same rankings; for tests on any machine.
void set_vector_kernels(bool allowed);

}  // namespace zuno::search
