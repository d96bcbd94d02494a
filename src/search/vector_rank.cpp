// The in-memory ranking. Hash terms take only 65 × 65 values, so one cheap pass counts the
// slots of every (pHash distance, dHash distance) pair; from those counts the passes that follow
// compute the colour term only for slots whose best possible score can still matter.
#include "search/vector_rank.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "search/scoring.hpp"

namespace zuno::search {
namespace {

constexpr int SIDE = 65;
constexpr int BINS = SIDE * SIDE;
constexpr std::size_t CHUNK = 16384;
// Colour and aspect together add at most this much; the slack covers the rounding of the sum.
constexpr double MAX_REST = COLOR_WEIGHT + ASPECT_WEIGHT + 1e-9;

double hash_terms(int dp, int dd) {
  return PHASH_WEIGHT * (1.0 - dp / 64.0) + DHASH_WEIGHT * (1.0 - dd / 64.0);
}

struct BinTable {
  std::array<double, BINS> h{};
  std::array<std::uint16_t, BINS> order{};  // bins by falling hash terms
  BinTable() {
    for (int dp = 0; dp < SIDE; ++dp)
      for (int dd = 0; dd < SIDE; ++dd) h[dp * SIDE + dd] = hash_terms(dp, dd);
    for (int i = 0; i < BINS; ++i) order[i] = static_cast<std::uint16_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint16_t a, std::uint16_t b) { return h[a] > h[b]; });
  }
};
const BinTable& bins() {
  static const BinTable table;
  return table;
}

struct Unit {
  std::uint32_t seg, begin, end;
};

#if defined(__x86_64__)
#define ZUNO_POPCNT_TARGET __attribute__((target("popcnt")))
#else
#define ZUNO_POPCNT_TARGET
#endif

ZUNO_POPCNT_TARGET inline int popcount64(std::uint64_t v) { return __builtin_popcountll(v); }

// Counts the live slots of one unit per bin, for every query.
ZUNO_POPCNT_TARGET void count_unit(const Snapshot& snap, const Unit& u,
                                   const std::vector<RankQuery>& qs, std::uint32_t* hist) {
  const Segment& seg = *snap.segments[u.seg];
  const std::uint64_t* hashes = seg.hashes.data();
  const auto* dead = snap.dead[u.seg].get();
  const std::size_t nq = qs.size();
  if (nq == 1) {
    const std::uint64_t qp = qs[0].phash, qd = qs[0].dhash;
    for (std::uint32_t i = u.begin; i < u.end; ++i) {
      if (dead && (((*dead)[i >> 6] >> (i & 63)) & 1)) continue;
      ++hist[popcount64(hashes[2 * i] ^ qp) * SIDE + popcount64(hashes[2 * i + 1] ^ qd)];
    }
    return;
  }
  for (std::uint32_t i = u.begin; i < u.end; ++i) {
    if (dead && (((*dead)[i >> 6] >> (i & 63)) & 1)) continue;
    const std::uint64_t ph = hashes[2 * i], dh = hashes[2 * i + 1];
    for (std::size_t q = 0; q < nq; ++q)
      ++hist[q * BINS + popcount64(ph ^ qs[q].phash) * SIDE + popcount64(dh ^ qs[q].dhash)];
  }
}

// Scores the live slots of one unit whose bin is marked `pass` for a query.
ZUNO_POPCNT_TARGET void score_unit(const Snapshot& snap, const Unit& u,
                                   const std::vector<RankQuery>& qs,
                                   const std::vector<std::uint8_t>& marks,
                                   const std::vector<char>& active, std::uint8_t pass,
                                   std::vector<std::vector<RankHit>>& out) {
  const Segment& seg = *snap.segments[u.seg];
  const std::uint64_t* hashes = seg.hashes.data();
  const auto* dead = snap.dead[u.seg].get();
  for (std::uint32_t i = u.begin; i < u.end; ++i) {
    if (dead && (((*dead)[i >> 6] >> (i & 63)) & 1)) continue;
    const std::uint64_t ph = hashes[2 * i], dh = hashes[2 * i + 1];
    for (std::size_t q = 0; q < qs.size(); ++q) {
      if (!active[q]) continue;
      int bin = popcount64(ph ^ qs[q].phash) * SIDE + popcount64(dh ^ qs[q].dhash);
      if (marks[q * BINS + bin] != pass) continue;
      out[q].push_back(RankHit{u.seg, i, slot_score(seg, i, qs[q])});
    }
  }
}

bool better(const RankHit& a, const RankHit& b) { return a.score > b.score; }

}  // namespace

RankQuery make_rank_query(const imaging::ImageFeatures& f, int limit, double min_score) {
  RankQuery q;
  q.phash = hex_to_u64(f.phash);
  q.dhash = hex_to_u64(f.dhash);
  if (f.color.size() == static_cast<std::size_t>(COLOR_BINS))
    q.has_color = normalize_color(f.color.data(), q.color);
  q.width = f.width;
  q.height = f.height;
  q.limit = limit;
  q.min_score = min_score;
  return q;
}

std::size_t candidate_count(std::size_t n, int limit) {
  std::size_t want = std::max<std::size_t>(static_cast<std::size_t>(std::max(limit, 0)) * 25, 1000);
  return std::max<std::size_t>(1, std::min(n, want));
}

double slot_score(const Segment& seg, std::size_t i, const RankQuery& q) {
  double p = 1.0 - popcount64(seg.hashes[2 * i] ^ q.phash) / 64.0;
  double d = 1.0 - popcount64(seg.hashes[2 * i + 1] ^ q.dhash) / 64.0;
  double c = 0.0;
  if (q.has_color) {
    float dot = color_dot(seg.colors.data() + i * COLOR_BINS, q.color);
    c = dot > 0.0f ? (dot < 1.0f ? static_cast<double>(dot) : 1.0) : 0.0;
  }
  double a = 0.0;
  if (q.width != 0 && q.height != 0 && seg.widths[i] > 0 && seg.heights[i] > 0)
    a = aspect_similarity(q.width, q.height, seg.widths[i], seg.heights[i]);
  return combine_score(p, d, c, a);
}

std::vector<std::vector<RankHit>> rank_snapshot(const Snapshot& snap,
                                                const std::vector<RankQuery>& qs,
                                                const std::optional<std::vector<std::string>>& scope,
                                                WorkerPool& pool) {
  const std::size_t nq = qs.size();
  std::vector<std::vector<RankHit>> results(nq);
  if (nq == 0 || snap.live == 0) return results;

  // Work units: the scope's slot ranges (or whole segments), cut into chunks.
  std::vector<Unit> units;
  for (std::uint32_t s = 0; s < snap.segments.size(); ++s) {
    const Segment& seg = *snap.segments[s];
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    if (scope)
      ranges = scope_ranges(seg, *scope);
    else if (seg.n)
      ranges.emplace_back(0, static_cast<std::uint32_t>(seg.n));
    for (auto [b, e] : ranges)
      for (std::uint32_t x = b; x < e; x += CHUNK)
        units.push_back(Unit{s, x, static_cast<std::uint32_t>(std::min<std::size_t>(e, x + CHUNK))});
  }
  if (units.empty()) return results;

  const unsigned workers = pool.size();
  const BinTable& table = bins();

  // Pass 1: slot counts per bin.
  std::vector<std::vector<std::uint32_t>> hists(workers);
  pool.run(units.size(), [&](std::size_t t, unsigned w) {
    if (hists[w].empty()) hists[w].assign(nq * BINS, 0);
    count_unit(snap, units[t], qs, hists[w].data());
  });
  std::vector<std::uint32_t> counts(nq * BINS, 0);
  for (const auto& h : hists)
    if (!h.empty())
      for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += h[i];

  // Plan: the best bins that together hold k slots are scored first; only bins whose best
  // possible score reaches the k-th score found there are scored next.
  std::vector<std::uint8_t> marks(nq * BINS, 0);
  std::vector<std::size_t> ks(nq);
  std::vector<double> lowest(nq);  // the least score that can still pass the minimum
  std::vector<std::size_t> next_bin(nq, BINS);
  std::vector<char> active(nq, 0);
  for (std::size_t q = 0; q < nq; ++q) {
    ks[q] = candidate_count(snap.live, qs[q].limit);
    lowest[q] = qs[q].min_score > 0 ? (qs[q].min_score - 0.05) / 100.0 - 1e-9
                                    : -std::numeric_limits<double>::infinity();
    std::size_t cum = 0;
    int b = 0;
    for (; b < BINS; ++b) {
      int bin = table.order[b];
      if (table.h[bin] + MAX_REST < lowest[q]) break;
      if (cum >= ks[q]) break;
      std::uint32_t c = counts[q * BINS + bin];
      if (!c) continue;
      marks[q * BINS + bin] = 1;
      cum += c;
      active[q] = 1;
    }
    next_bin[q] = b;
  }

  auto score_pass = [&](std::uint8_t pass) {
    std::vector<std::vector<std::vector<RankHit>>> found(workers);
    pool.run(units.size(), [&](std::size_t t, unsigned w) {
      if (found[w].empty()) found[w].resize(nq);
      score_unit(snap, units[t], qs, marks, active, pass, found[w]);
    });
    for (auto& per_worker : found)
      for (std::size_t q = 0; q < per_worker.size(); ++q)
        results[q].insert(results[q].end(), per_worker[q].begin(), per_worker[q].end());
  };
  score_pass(1);

  bool again = false;
  std::fill(active.begin(), active.end(), 0);
  for (std::size_t q = 0; q < nq; ++q) {
    auto& cand = results[q];
    if (cand.size() < ks[q] || next_bin[q] >= BINS) continue;
    std::vector<double> scores(cand.size());
    for (std::size_t i = 0; i < cand.size(); ++i) scores[i] = cand[i].score;
    std::nth_element(scores.begin(), scores.begin() + (ks[q] - 1), scores.end(), std::greater<>());
    double kth = std::max(scores[ks[q] - 1], lowest[q]);
    for (int b = static_cast<int>(next_bin[q]); b < BINS; ++b) {
      int bin = table.order[b];
      if (table.h[bin] + MAX_REST < kth) break;
      if (!counts[q * BINS + bin]) continue;
      marks[q * BINS + bin] = 2;
      active[q] = 1;
      again = true;
    }
  }
  if (again) score_pass(2);

  // The walk over the best k candidates, best first.
  for (std::size_t q = 0; q < nq; ++q) {
    auto& cand = results[q];
    if (cand.size() > ks[q]) {
      std::nth_element(cand.begin(), cand.begin() + (ks[q] - 1), cand.end(), better);
      cand.resize(ks[q]);
    }
    std::sort(cand.begin(), cand.end(), better);
    std::vector<RankHit> taken;
    std::vector<std::int64_t> ids;
    for (const auto& hit : cand) {
      if (static_cast<int>(taken.size()) >= qs[q].limit) break;
      if (score_percent(hit.score) < qs[q].min_score) break;  // the rest score lower still
      std::int64_t id = snap.segments[hit.seg]->ids[hit.slot];
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
      ids.push_back(id);
      taken.push_back(hit);
    }
    cand = std::move(taken);
  }
  return results;
}

}  // namespace zuno::search
