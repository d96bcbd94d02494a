// The in-memory ranking. One scan per query batch keeps, per query, a floor that only rises: the
// minimum score, or a score that enough slots are known to reach. A slot whose hash terms plus
// the largest colour and aspect terms fall below it costs two popcounts; one whose tighter bound
// (exact aspect, colour bound from per-block norms) falls below it is never scored. The kept
// slots at or above the final floor are the head of the full ranking, so the walk sees what a
// full sort would give it; when that head holds too few images (the tiles of one image filling
// it), the query is ranked again by bucketed bounds, which keep every candidate of the cut.
#include "search/vector_rank.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>

#include "search/scoring.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zuno::search {
namespace {

constexpr int SIDE = 65;
constexpr int BINS = SIDE * SIDE;
constexpr int BUCKETS = 2048;
constexpr std::size_t CHUNK = 16384;
// Colour and aspect together add at most this much; the slack covers the rounding of the sum.
constexpr double MAX_REST = COLOR_WEIGHT + ASPECT_WEIGHT + 1e-9;
constexpr double BOUND_SLACK = 1e-6;
constexpr double FINE_SLACK = 1e-4;

double hash_terms(int dp, int dd) {
  return PHASH_WEIGHT * (1.0 - dp / 64.0) + DHASH_WEIGHT * (1.0 - dd / 64.0);
}

// The hash terms are (PHASH_WEIGHT + DHASH_WEIGHT) − key / 3200 with key = 25 dp + 11 dd, so one
// integer compare of the key tells the slots whose hash terms cannot reach a floor.
static_assert(PHASH_WEIGHT * 50.0 > 25.0 - 1e-12 && PHASH_WEIGHT * 50.0 < 25.0 + 1e-12);
static_assert(DHASH_WEIGHT * 50.0 > 11.0 - 1e-12 && DHASH_WEIGHT * 50.0 < 11.0 + 1e-12);
inline int hash_key(int dp, int dd) {
  return 25 * dp + 11 * dd;
}

struct BinTable {
  std::array<double, BINS> h{};
  BinTable() {
    for (int dp = 0; dp < SIDE; ++dp)
      for (int dd = 0; dd < SIDE; ++dd) h[dp * SIDE + dd] = hash_terms(dp, dd);
  }
};
const BinTable& bins() {
  static const BinTable table;
  return table;
}

struct Unit {
  std::uint32_t seg, begin, end;
};

std::atomic<bool> vector_kernels{true};

#if defined(__x86_64__)
#define ZUNO_POPCNT_TARGET __attribute__((target("popcnt")))
#else
#define ZUNO_POPCNT_TARGET
#endif

ZUNO_POPCNT_TARGET inline int popcount64(std::uint64_t v) {
  return __builtin_popcountll(v);
}

inline double aspect_term(const Segment& seg, std::size_t i, const RankQuery& q) {
  if (q.width == 0 || q.height == 0) return 0.0;
  double lr = seg.aspect_logs[i];
  if (std::isnan(lr)) return 0.0;
  double d = std::fabs(q.aspect_log - lr);
  double a = 1.0 - std::min(d, 2.0) / 2.0;
  return a < 0.0 ? 0.0 : (a > 1.0 ? 1.0 : a);
}

inline double colour_bound(const Segment& seg, std::size_t i, const RankQuery& q) {
  if (!q.has_color) return 0.0;
  const std::uint8_t* b = seg.color_blocks.data() + i * COLOR_BLOCKS;
  float s = 0;
  for (int k = 0; k < COLOR_BLOCKS; ++k) s += q.color_blocks[k] * static_cast<float>(b[k]);
  double c = static_cast<double>(s) / 255.0 + BOUND_SLACK;
  return c > 1.0 ? 1.0 : c;
}

// The same bound as colour_bound, four blocks at a time. The sums run in another order, which
// moves the result by far less than the slack added to it.
inline double quick_colour_bound(const Segment& seg, std::size_t i, const RankQuery& q) {
  if (!q.has_color) return 0.0;
#if defined(__x86_64__)
  static_assert(COLOR_BLOCKS == 16);
  const __m128i raw =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(seg.color_blocks.data() + i * COLOR_BLOCKS));
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_unpacklo_epi8(raw, zero), hi = _mm_unpackhi_epi8(raw, zero);
  __m128 acc = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)),
                          _mm_loadu_ps(q.color_blocks));
  acc = _mm_add_ps(acc, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)),
                                   _mm_loadu_ps(q.color_blocks + 4)));
  acc = _mm_add_ps(acc, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)),
                                   _mm_loadu_ps(q.color_blocks + 8)));
  acc = _mm_add_ps(acc, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)),
                                   _mm_loadu_ps(q.color_blocks + 12)));
  alignas(16) float lane[4];
  _mm_store_ps(lane, acc);
  const float sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  double c = static_cast<double>(sum) * (1.0 / 255.0) + BOUND_SLACK;
  return c > 1.0 ? 1.0 : c;
#else
  return colour_bound(seg, i, q);
#endif
}

// Per query: how each pass treats it.
enum class Mode : std::uint8_t { idle, direct, bound };

struct Plan {
  Mode mode = Mode::idle;
  std::size_t k = 0;
  double lowest = 0;                 // least score that can still pass the minimum
  std::vector<std::uint8_t> usable;  // per bin: can reach `lowest` (and, later, the k-th score)
  int top_bucket = BUCKETS;          // bound buckets at or above it are scored first
  double kth = -std::numeric_limits<double>::infinity();
};

inline int bucket_of(double ub) {
  int b = static_cast<int>(ub * (BUCKETS - 1));
  return b < 0 ? 0 : (b >= BUCKETS ? BUCKETS - 1 : b);
}

inline bool is_dead(const std::vector<std::uint64_t>* dead, std::uint32_t i) {
  return dead && (((*dead)[i >> 6] >> (i & 63)) & 1);
}

// Counts slots per hash bin and, while there are few, scores the ones whose bin can reach the
// minimum score at all (`reach` per query and bin; `room` the most a worker keeps per query).
ZUNO_POPCNT_TARGET void count_unit(const Snapshot& snap, const Unit& u,
                                   const std::vector<RankQuery>& qs, std::uint32_t* hist,
                                   const std::vector<std::uint8_t>& reach, std::size_t room,
                                   std::vector<std::vector<RankHit>>& early) {
  const Segment& seg = *snap.segments[u.seg];
  const std::uint64_t* hashes = seg.hashes.data();
  const auto* dead = snap.dead[u.seg].get();
  const std::size_t nq = qs.size();
  if (nq == 1) {
    const std::uint64_t qp = qs[0].phash, qd = qs[0].dhash;
    const std::uint8_t* r = reach.data();
    auto& out = early[0];
    for (std::uint32_t i = u.begin; i < u.end; ++i) {
      if (is_dead(dead, i)) continue;
      int bin = popcount64(hashes[2 * i] ^ qp) * SIDE + popcount64(hashes[2 * i + 1] ^ qd);
      ++hist[bin];
      if (r[bin] && out.size() <= room) out.push_back(RankHit{u.seg, i, slot_score(seg, i, qs[0])});
    }
    return;
  }
  for (std::uint32_t i = u.begin; i < u.end; ++i) {
    if (is_dead(dead, i)) continue;
    const std::uint64_t ph = hashes[2 * i], dh = hashes[2 * i + 1];
    for (std::size_t q = 0; q < nq; ++q) {
      int bin = q * BINS + popcount64(ph ^ qs[q].phash) * SIDE + popcount64(dh ^ qs[q].dhash);
      ++hist[bin];
      if (reach[bin] && early[q].size() <= room)
        early[q].push_back(RankHit{u.seg, i, slot_score(seg, i, qs[q])});
    }
  }
}

enum class Pass { bounds, first, rest };

// One pass over a unit for every query that takes part in it.
bool better(const RankHit& a, const RankHit& b) {
  return a.score > b.score;
}

// Keeps a worker's list of one query short: once it holds 2k hits, only its best k can still be
// among the best k overall, and its k-th score is a floor for every later slot of this worker.
void trim(std::vector<RankHit>& list, std::size_t k, double& floor) {
  std::nth_element(list.begin(), list.begin() + (k - 1), list.end(), better);
  list.resize(k);
  floor = std::max(floor, list[k - 1].score);
}

ZUNO_POPCNT_TARGET void scan_unit(const Snapshot& snap, const Unit& u,
                                  const std::vector<RankQuery>& qs, const std::vector<Plan>& plans,
                                  Pass pass, std::vector<std::vector<RankHit>>& found,
                                  std::vector<double>& floors, std::uint32_t* buckets) {
  const Segment& seg = *snap.segments[u.seg];
  const std::uint64_t* hashes = seg.hashes.data();
  const auto* dead = snap.dead[u.seg].get();
  const BinTable& table = bins();
  for (std::uint32_t i = u.begin; i < u.end; ++i) {
    if (is_dead(dead, i)) continue;
    const std::uint64_t ph = hashes[2 * i], dh = hashes[2 * i + 1];
    for (std::size_t q = 0; q < qs.size(); ++q) {
      const Plan& plan = plans[q];
      if (plan.mode == Mode::idle) continue;
      if (pass == Pass::bounds && plan.mode != Mode::bound) continue;
      if (pass == Pass::rest && plan.mode != Mode::bound) continue;
      int bin = popcount64(ph ^ qs[q].phash) * SIDE + popcount64(dh ^ qs[q].dhash);
      if (!plan.usable[bin]) continue;
      const double floor = floors[q];
      if (pass != Pass::bounds && table.h[bin] + MAX_REST < floor) continue;
      bool take = false;
      if (plan.mode == Mode::direct) {
        take = true;
      } else {
        double a = aspect_term(seg, i, qs[q]);
        double ub = table.h[bin] + COLOR_WEIGHT * colour_bound(seg, i, qs[q]) + ASPECT_WEIGHT * a +
                    BOUND_SLACK;
        if (ub < plan.lowest || ub < floor) continue;
        int b = bucket_of(ub);
        if (pass == Pass::bounds)
          ++buckets[q * BUCKETS + b];
        else if (pass == Pass::first)
          take = b >= plan.top_bucket;
        else
          take = b < plan.top_bucket && ub >= plan.kth;
      }
      if (!take) continue;
      found[q].push_back(RankHit{u.seg, i, slot_score(seg, i, qs[q])});
      if (found[q].size() >= 2 * plan.k) trim(found[q], plan.k, floors[q]);
    }
  }
}

}  // namespace

void set_vector_kernels(bool allowed) {
  vector_kernels.store(allowed);
}

RankQuery make_rank_query(const imaging::ImageFeatures& f, int limit, double min_score) {
  RankQuery q;
  q.phash = hex_to_u64(f.phash);
  q.dhash = hex_to_u64(f.dhash);
  if (f.color.size() == static_cast<std::size_t>(COLOR_BINS))
    q.has_color = normalize_color(f.color.data(), q.color);
  color_block_norms(q.color, q.color_blocks);
  q.width = f.width;
  q.height = f.height;
  if (q.width != 0 && q.height != 0) q.aspect_log = std::log(std::max(q.width / q.height, 1e-6));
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
  return combine_score(p, d, c, aspect_term(seg, i, q));
}

namespace {

// The ranking by bucketed bounds: slower than the floor scan but certain for every query.
std::vector<std::vector<RankHit>> rank_by_buckets(const Snapshot& snap,
                                                  const std::vector<RankQuery>& qs,
                                                  const std::vector<Unit>& units,
                                                  WorkerPool& pool) {
  const std::size_t nq = qs.size();
  std::vector<std::vector<RankHit>> results(nq);

  const unsigned workers = pool.size();
  const BinTable& table = bins();

  // Pass 1: slot counts per hash bin; a single query with a minimum score that few slots can
  // reach is scored in the same pass.
  std::vector<std::uint8_t> reach(nq * BINS, 0);
  std::size_t room = 0;
  for (std::size_t q = 0; q < nq; ++q) {
    if (!(qs[q].min_score > 0)) continue;
    double lowest = (qs[q].min_score - 0.05) / 100.0 - 1e-9;
    for (int bin = 0; bin < BINS; ++bin) reach[q * BINS + bin] = table.h[bin] + MAX_REST >= lowest;
    room = 8192;
  }
  std::vector<std::vector<std::uint32_t>> hists(workers);
  std::vector<std::vector<std::vector<RankHit>>> early(workers);
  pool.run(units.size(), [&](std::size_t t, unsigned w) {
    if (hists[w].empty()) {
      hists[w].assign(nq * BINS, 0);
      early[w].resize(nq);
    }
    count_unit(snap, units[t], qs, hists[w].data(), reach, room, early[w]);
  });
  std::vector<std::uint32_t> counts(nq * BINS, 0);
  for (const auto& h : hists)
    if (!h.empty())
      for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += h[i];

  std::vector<Plan> plans(nq);
  // Only queries with a minimum were scored in the counting pass.
  std::vector<char> early_complete(nq, 0);
  for (std::size_t q = 0; q < nq; ++q) early_complete[q] = qs[q].min_score > 0;
  for (const auto& per_worker : early)
    for (std::size_t q = 0; q < per_worker.size(); ++q)
      if (per_worker[q].size() > room) early_complete[q] = 0;
  for (std::size_t q = 0; q < nq; ++q) {
    Plan& p = plans[q];
    p.k = candidate_count(snap.live, qs[q].limit);
    p.lowest = qs[q].min_score > 0 ? (qs[q].min_score - 0.05) / 100.0 - 1e-9
                                   : -std::numeric_limits<double>::infinity();
    p.usable.assign(BINS, 0);
    std::size_t reachable = 0;
    for (int bin = 0; bin < BINS; ++bin) {
      std::uint32_t c = counts[q * BINS + bin];
      if (!c || table.h[bin] + MAX_REST < p.lowest) continue;
      p.usable[bin] = 1;
      reachable += c;
    }
    if (reachable == 0) continue;
    // Few slots can pass at all: score them straight away.
    p.mode = reachable <= std::max<std::size_t>(4 * p.k, 8192) ? Mode::direct : Mode::bound;
  }
  for (std::size_t q = 0; q < nq; ++q) {
    if (!early_complete[q] || plans[q].mode != Mode::direct) continue;
    for (auto& per_worker : early)
      if (!per_worker.empty())
        results[q].insert(results[q].end(), per_worker[q].begin(), per_worker[q].end());
    plans[q].mode = Mode::idle;
  }
  bool any_bound = false, any_direct = false;
  for (const auto& p : plans) {
    any_bound |= p.mode == Mode::bound;
    any_direct |= p.mode == Mode::direct;
  }

  auto scan = [&](Pass pass, std::vector<std::vector<std::uint32_t>>* bucket_hists) {
    std::vector<std::vector<std::vector<RankHit>>> found(workers);
    std::vector<std::vector<double>> floors(workers);
    pool.run(units.size(), [&](std::size_t t, unsigned w) {
      if (found[w].empty()) {
        found[w].resize(nq);
        floors[w].assign(nq, -std::numeric_limits<double>::infinity());
      }
      std::uint32_t* b = nullptr;
      if (bucket_hists) {
        auto& mine = (*bucket_hists)[w];
        if (mine.empty()) mine.assign(nq * BUCKETS, 0);
        b = mine.data();
      }
      scan_unit(snap, units[t], qs, plans, pass, found[w], floors[w], b);
    });
    for (auto& per_worker : found)
      for (std::size_t q = 0; q < per_worker.size(); ++q)
        results[q].insert(results[q].end(), per_worker[q].begin(), per_worker[q].end());
  };

  if (any_bound) {
    // Bounds, counted in buckets: the best buckets holding k slots are scored first.
    std::vector<std::vector<std::uint32_t>> bucket_hists(workers);
    scan(Pass::bounds, &bucket_hists);
    for (std::size_t q = 0; q < nq; ++q) {
      Plan& p = plans[q];
      if (p.mode != Mode::bound) continue;
      std::size_t cum = 0;
      int b = BUCKETS - 1;
      for (; b >= 0; --b) {
        for (const auto& h : bucket_hists)
          if (!h.empty()) cum += h[q * BUCKETS + b];
        if (cum >= p.k) break;
      }
      p.top_bucket = std::max(b, 0);
    }
  }
  if (any_bound || any_direct) scan(Pass::first, nullptr);

  if (any_bound) {
    bool again = false;
    for (std::size_t q = 0; q < nq; ++q) {
      Plan& p = plans[q];
      if (p.mode != Mode::bound) {
        p.mode = Mode::idle;
        continue;
      }
      auto& cand = results[q];
      if (cand.size() < p.k || p.top_bucket == 0) {
        p.mode = Mode::idle;  // every slot that can pass has been scored
        continue;
      }
      std::vector<double> scores(cand.size());
      for (std::size_t i = 0; i < cand.size(); ++i) scores[i] = cand[i].score;
      std::nth_element(scores.begin(), scores.begin() + (p.k - 1), scores.end(), std::greater<>());
      p.kth = std::max(scores[p.k - 1], p.lowest);
      for (int bin = 0; bin < BINS; ++bin)
        if (p.usable[bin] && table.h[bin] + MAX_REST < p.kth) p.usable[bin] = 0;
      again = true;
    }
    if (again) scan(Pass::rest, nullptr);
  }

  // The walk over the best k candidates, best first.
  for (std::size_t q = 0; q < nq; ++q) {
    auto& cand = results[q];
    const std::size_t k = plans[q].k;
    if (cand.size() > k) {
      std::nth_element(cand.begin(), cand.begin() + (k - 1), cand.end(), better);
      cand.resize(k);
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


// Candidates the floor scan keeps per query: more than the limit, so that the tiles of a few
// images rarely leave the walk short of distinct images.
std::size_t floor_keep(std::size_t k, int limit) {
  return std::min<std::size_t>(k, 2 * static_cast<std::size_t>(limit) + 32);
}

// A floor that only rises, shared by the workers of one query: every value stored is some
// worker's n-th best score, so it never exceeds the n-th best score of all slots.
struct SharedFloor {
  std::atomic<double> value{-std::numeric_limits<double>::infinity()};
  void raise(double v) {
    double cur = value.load(std::memory_order_relaxed);
    while (v > cur && !value.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
  }
};

// The largest key whose hash terms plus the largest colour and aspect terms can still reach
// `floor` (−1: none can). The margin of 0.01 in key units, 3e-6 in score, is far above the
// rounding of the table's hash terms, so every slot the exact check keeps is within it.
inline int key_limit(double floor) {
  const double room = (PHASH_WEIGHT + DHASH_WEIGHT + MAX_REST - floor) * 3200.0 + 0.01;
  if (!(room < 36.0 * 64.0)) return 36 * 64;  // every key (also for a floor of −inf)
  return room < 0.0 ? -1 : static_cast<int>(room);
}

// The colour values of one slot, converted once for all the queries of a batch that need them.
struct SlotColour {
#if defined(__x86_64__)
  __m128 blocks[4];
  __m128 fine[16];
#else
  float blocks[COLOR_BLOCKS];
  float fine[COLOR_BINS];
#endif
  bool have_blocks = false, have_fine = false;

  void load_blocks(const std::uint8_t* b) {
#if defined(__x86_64__)
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(raw, zero), hi = _mm_unpackhi_epi8(raw, zero);
    blocks[0] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
    blocks[1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
    blocks[2] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
    blocks[3] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
#else
    for (int k = 0; k < COLOR_BLOCKS; ++k) blocks[k] = static_cast<float>(b[k]);
#endif
    have_blocks = true;
  }
  void load_fine(const std::uint8_t* f) {
#if defined(__x86_64__)
    const __m128i zero = _mm_setzero_si128();
    for (int v = 0; v < 4; ++v) {
      const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + 16 * v));
      const __m128i lo = _mm_unpacklo_epi8(raw, zero), hi = _mm_unpackhi_epi8(raw, zero);
      fine[4 * v] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
      fine[4 * v + 1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
      fine[4 * v + 2] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
      fine[4 * v + 3] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
    }
#else
    for (int k = 0; k < COLOR_BINS; ++k) fine[k] = static_cast<float>(f[k]);
#endif
    have_fine = true;
  }

  // The block bound of quick_colour_bound, from the converted blocks.
  double block_bound(const RankQuery& q) const {
#if defined(__x86_64__)
    __m128 acc = _mm_mul_ps(blocks[0], _mm_loadu_ps(q.color_blocks));
    acc = _mm_add_ps(acc, _mm_mul_ps(blocks[1], _mm_loadu_ps(q.color_blocks + 4)));
    acc = _mm_add_ps(acc, _mm_mul_ps(blocks[2], _mm_loadu_ps(q.color_blocks + 8)));
    acc = _mm_add_ps(acc, _mm_mul_ps(blocks[3], _mm_loadu_ps(q.color_blocks + 12)));
    alignas(16) float lane[4];
    _mm_store_ps(lane, acc);
    const float sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
#else
    float sum = 0;
    for (int k = 0; k < COLOR_BLOCKS; ++k) sum += blocks[k] * q.color_blocks[k];
#endif
    double c = static_cast<double>(sum) * (1.0 / 255.0) + BOUND_SLACK;
    return c > 1.0 ? 1.0 : c;
  }

  // The dot of a non-negative query with the slot's values rounded up to 1/255 steps: at most
  // 0.03 above the colour term. The slack covers the single-precision sums of both this and
  // the exact dot, and values a rounding step above 1.
  double fine_bound(const RankQuery& q) const {
#if defined(__x86_64__)
    __m128 a0 = _mm_mul_ps(fine[0], _mm_load_ps(q.color));
    __m128 a1 = _mm_mul_ps(fine[1], _mm_load_ps(q.color + 4));
    __m128 a2 = _mm_mul_ps(fine[2], _mm_load_ps(q.color + 8));
    __m128 a3 = _mm_mul_ps(fine[3], _mm_load_ps(q.color + 12));
    for (int v = 4; v < 16; v += 4) {
      a0 = _mm_add_ps(a0, _mm_mul_ps(fine[v], _mm_load_ps(q.color + 4 * v)));
      a1 = _mm_add_ps(a1, _mm_mul_ps(fine[v + 1], _mm_load_ps(q.color + 4 * v + 4)));
      a2 = _mm_add_ps(a2, _mm_mul_ps(fine[v + 2], _mm_load_ps(q.color + 4 * v + 8)));
      a3 = _mm_add_ps(a3, _mm_mul_ps(fine[v + 3], _mm_load_ps(q.color + 4 * v + 12)));
    }
    const __m128 acc = _mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3));
    alignas(16) float lane[4];
    _mm_store_ps(lane, acc);
    const float sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
#else
    float sum = 0;
    for (int k = 0; k < COLOR_BINS; ++k) sum += fine[k] * q.color[k];
#endif
    double c = static_cast<double>(sum) * (1.0 / 255.0) + FINE_SLACK;
    return c > 1.0 ? 1.0 : c;
  }
};

// True when no colour value of the query is below 0, which the fine bound needs.
bool fine_bound_holds(const RankQuery& q) {
  if (!q.has_color) return false;
  for (float v : q.color)
    if (!(v >= 0.0f)) return false;
  return true;
}

// Scores, per query, only the slots whose bound reaches the query's floor: the minimum score
// or the n-th best score this worker (or any other) has found so far. Each slot's bounds tighten
// step by step (hash terms, then the exact aspect, then the colour block norms, then its colour
// values rounded up), and every step runs only when the one before cannot drop the slot.
// A batch of many queries (the tiles of a tall picture) first bounds each slot against eight
// queries at a time in single precision: hash terms, exact aspect and colour block bound summed
// without branches. The bound is looser than the exact checks by far more than its rounding, so
// a slot it drops could never have passed them; the rest go through the exact checks.
constexpr std::size_t WIDE_MIN_QUERIES = 4;
constexpr std::size_t WIDE_RUN = 64;
constexpr float WIDE_SLACK = 1e-4f;

struct WideBatch {
  std::size_t nq = 0, groups = 0;  // groups of eight queries; the last one padded
  std::vector<std::uint64_t> qp, qd;
  std::vector<float> blocks;  // [block][query]: COLOR_WEIGHT × block norm / 255, 0 without colour
  std::vector<float> aspect, aspect_on;

  explicit WideBatch(const std::vector<RankQuery>& qs) : nq(qs.size()), groups((nq + 7) / 8) {
    const std::size_t n = groups * 8;
    qp.assign(n, 0);
    qd.assign(n, 0);
    blocks.assign(COLOR_BLOCKS * n, 0.0f);
    aspect.assign(n, 0.0f);
    aspect_on.assign(n, 0.0f);
    for (std::size_t q = 0; q < nq; ++q) {
      qp[q] = qs[q].phash;
      qd[q] = qs[q].dhash;
      if (qs[q].has_color)
        for (int k = 0; k < COLOR_BLOCKS; ++k)
          blocks[k * n + q] = static_cast<float>(COLOR_WEIGHT / 255.0) * qs[q].color_blocks[k];
      aspect[q] = static_cast<float>(qs[q].aspect_log);
      aspect_on[q] = (qs[q].width == 0 || qs[q].height == 0) ? 0.0f : 1.0f;
    }
  }
};

// The floor of each query in single precision, rounded down, and +inf for padding lanes.
void wide_floors(const WideBatch& b, const std::vector<double>& floors, float* out) {
  for (std::size_t q = 0; q < b.groups * 8; ++q) {
    if (q >= b.nq) {
      out[q] = std::numeric_limits<float>::infinity();
      continue;
    }
    float f = static_cast<float>(floors[q]);
    if (static_cast<double>(f) > floors[q]) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    out[q] = f;
  }
}

#if defined(__x86_64__)
// For slots [begin, end) (at most WIDE_RUN): one bit per query whose bound reaches its floor,
// `words` 64-bit words per slot.
__attribute__((target("avx2,fma,popcnt"))) void wide_prefilter(
    const WideBatch& b, const Segment& seg, std::uint32_t begin, std::uint32_t end,
    const float* floor_f, std::size_t words, std::uint64_t* masks) {
  const std::size_t n = b.groups * 8;
  alignas(32) std::int32_t dp[256 + 8], dd[256 + 8];
  alignas(32) float bk[COLOR_BLOCKS];
  const __m256 h0 = _mm256_set1_ps(static_cast<float>(PHASH_WEIGHT + DHASH_WEIGHT));
  const __m256 kp = _mm256_set1_ps(static_cast<float>(PHASH_WEIGHT / 64.0));
  const __m256 kd = _mm256_set1_ps(static_cast<float>(DHASH_WEIGHT / 64.0));
  const __m256 aw = _mm256_set1_ps(static_cast<float>(ASPECT_WEIGHT));
  const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f), half = _mm256_set1_ps(0.5f);
  const __m256 zero = _mm256_setzero_ps(), slack = _mm256_set1_ps(WIDE_SLACK);
  const __m256 cw = _mm256_set1_ps(static_cast<float>(COLOR_WEIGHT) * (1.0f + 1e-6f));
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  for (std::uint32_t i = begin; i < end; ++i) {
    std::uint64_t* m = masks + (i - begin) * words;
    for (std::size_t x = 0; x < words; ++x) m[x] = 0;
    const std::uint64_t ph = seg.hashes[2 * i], dh = seg.hashes[2 * i + 1];
    for (std::size_t q = 0; q < n; ++q) {
      dp[q] = __builtin_popcountll(ph ^ b.qp[q]);
      dd[q] = __builtin_popcountll(dh ^ b.qd[q]);
    }
    const std::uint8_t* cb = seg.color_blocks.data() + std::size_t(i) * COLOR_BLOCKS;
    for (int k = 0; k < COLOR_BLOCKS; ++k) bk[k] = static_cast<float>(cb[k]);
    // A NaN aspect (no size) gives the largest distance through min's NaN rule: term 0.
    const __m256 lr = _mm256_set1_ps(static_cast<float>(seg.aspect_logs[i]));
    for (std::size_t g = 0; g < b.groups; ++g) {
      const std::size_t o = g * 8;
      __m256 ub = _mm256_fnmadd_ps(kp, _mm256_cvtepi32_ps(_mm256_load_si256(
                                           reinterpret_cast<const __m256i*>(dp + o))),
                                   h0);
      ub = _mm256_fnmadd_ps(
          kd, _mm256_cvtepi32_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(dd + o))), ub);
      __m256 d = _mm256_and_ps(_mm256_sub_ps(_mm256_loadu_ps(b.aspect.data() + o), lr), abs_mask);
      __m256 a = _mm256_max_ps(_mm256_fnmadd_ps(_mm256_min_ps(d, two), half, one), zero);
      a = _mm256_mul_ps(a, _mm256_loadu_ps(b.aspect_on.data() + o));
      ub = _mm256_add_ps(_mm256_fmadd_ps(aw, a, ub), slack);
      const __m256 floors = _mm256_loadu_ps(floor_f + o);
      // Most slots fall short even with the largest colour term: no colour bound for them.
      if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_add_ps(ub, cw), floors, _CMP_GE_OQ)) == 0)
        continue;
      __m256 c0 = _mm256_mul_ps(_mm256_broadcast_ss(bk), _mm256_loadu_ps(b.blocks.data() + o));
      __m256 c1 = _mm256_mul_ps(_mm256_broadcast_ss(bk + 1), _mm256_loadu_ps(b.blocks.data() + n + o));
      for (int k = 2; k < COLOR_BLOCKS; k += 2) {
        c0 = _mm256_fmadd_ps(_mm256_broadcast_ss(bk + k),
                             _mm256_loadu_ps(b.blocks.data() + k * n + o), c0);
        c1 = _mm256_fmadd_ps(_mm256_broadcast_ss(bk + k + 1),
                             _mm256_loadu_ps(b.blocks.data() + (k + 1) * n + o), c1);
      }
      ub = _mm256_add_ps(ub, _mm256_add_ps(c0, c1));
      const unsigned bits =
          static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(ub, floors, _CMP_GE_OQ)));
      m[o / 64] |= static_cast<std::uint64_t>(bits) << (o % 64);
    }
  }
}

bool wide_supported() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
           __builtin_cpu_supports("popcnt");
  }();
  return yes && vector_kernels.load(std::memory_order_relaxed);
}
#endif

#if defined(__x86_64__)
// Bit j set when slot j of the 64 whose hashes start at `hashes` has a hash key within `limit`
// against the query's hashes: eight slots per step, the same integer keys as hash_key.
__attribute__((target("avx512f,avx512vpopcntdq"))) std::uint64_t near_slots64(
    const std::uint64_t* hashes, std::uint64_t qp, std::uint64_t qd, int limit) {
  const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  const __m512i vp = _mm512_set1_epi64(static_cast<long long>(qp));
  const __m512i vd = _mm512_set1_epi64(static_cast<long long>(qd));
  const __m512i wp = _mm512_set1_epi64(25), wd = _mm512_set1_epi64(11);
  const __m512i lim = _mm512_set1_epi64(limit);
  std::uint64_t mask = 0;
  for (int j = 0; j < 8; ++j) {
    const __m512i a = _mm512_loadu_si512(hashes + 16 * j);
    const __m512i b = _mm512_loadu_si512(hashes + 16 * j + 8);
    const __m512i dp =
        _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_permutex2var_epi64(a, even, b), vp));
    const __m512i dd =
        _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_permutex2var_epi64(a, odd, b), vd));
    // Counts are at most 64, so the products stay in the low 32 bits of each lane.
    const __m512i key = _mm512_add_epi64(_mm512_mullo_epi32(dp, wp), _mm512_mullo_epi32(dd, wd));
    mask |= static_cast<std::uint64_t>(_mm512_cmple_epi64_mask(key, lim)) << (8 * j);
  }
  return mask;
}

bool near_slots_supported() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
  }();
  return yes && vector_kernels.load(std::memory_order_relaxed);
}
#endif

ZUNO_POPCNT_TARGET void floor_unit(const Snapshot& snap, const Unit& u,
                                   const std::vector<RankQuery>& qs, const WideBatch* wide,
                                   const std::vector<char>& fine_ok,
                                   const std::vector<std::size_t>& keep,
                                   const std::vector<double>& lowest,
                                   std::vector<SharedFloor>& shared,
                                   std::vector<std::atomic<double>>& heads, unsigned w,
                                   unsigned workers, std::vector<std::vector<RankHit>>& found,
                                   std::vector<double>& floors) {
  const Segment& seg = *snap.segments[u.seg];
  const std::uint64_t* hashes = seg.hashes.data();
  const auto* dead = snap.dead[u.seg].get();
  const BinTable& table = bins();
  const std::size_t nq = qs.size();
  for (std::size_t q = 0; q < nq; ++q)
    floors[q] = std::max({floors[q], lowest[q], shared[q].value.load(std::memory_order_relaxed)});
  SlotColour colour;

  // The exact checks of slot i against query q, whose hash distances are dp and dd.
  auto consider = [&](std::uint32_t i, std::size_t q, int dp, int dd) {
    const double h = table.h[dp * SIDE + dd];
    const double floor = floors[q];
    if (h + MAX_REST < floor) return;
    const double rest = h + ASPECT_WEIGHT * aspect_term(seg, i, qs[q]) + BOUND_SLACK;
    if (rest + COLOR_WEIGHT < floor) return;
    if (!qs[q].has_color) {
      if (rest < floor) return;
    } else {
      if (!colour.have_blocks) colour.load_blocks(seg.color_blocks.data() + i * COLOR_BLOCKS);
      if (rest + COLOR_WEIGHT * colour.block_bound(qs[q]) < floor) return;
      if (fine_ok[q]) {
        if (!colour.have_fine) colour.load_fine(seg.color_fine.data() + i * COLOR_BINS);
        if (rest + COLOR_WEIGHT * colour.fine_bound(qs[q]) < floor) return;
      }
    }
    double score = slot_score(seg, i, qs[q]);
    if (score < floor) return;
    found[q].push_back(RankHit{u.seg, i, score});
    if (found[q].size() >= keep[q] + (keep[q] + 1) / 2) {
      trim(found[q], keep[q], floors[q]);
      // Every worker holds at least `head` slots at or above its own head score, so the least
      // of those scores is reached by `keep` slots in all: a floor far above any one worker's.
      const std::size_t head = (keep[q] + workers - 1) / workers;
      std::nth_element(found[q].begin(), found[q].begin() + (head - 1), found[q].end(), better);
      heads[q * workers + w].store(found[q][head - 1].score, std::memory_order_relaxed);
      double least = std::numeric_limits<double>::infinity();
      for (unsigned v = 0; v < workers; ++v)
        least = std::min(least, heads[q * workers + v].load(std::memory_order_relaxed));
      floors[q] = std::max(floors[q], least);
      shared[q].raise(floors[q]);
    }
  };

#if defined(__x86_64__)
  if (wide) {
    const std::size_t words = (nq + 63) / 64;
    std::vector<std::uint64_t> masks(WIDE_RUN * words);
    std::vector<float> floor_f(wide->groups * 8);
    for (std::uint32_t r = u.begin; r < u.end; r += WIDE_RUN) {
      const std::uint32_t r_end = std::min<std::uint32_t>(u.end, r + WIDE_RUN);
      // Floors only rise, so the ones read before the run are safe for all of it.
      for (std::size_t q = 0; q < nq; ++q)
        floors[q] = std::max(floors[q], shared[q].value.load(std::memory_order_relaxed));
      wide_floors(*wide, floors, floor_f.data());
      wide_prefilter(*wide, seg, r, r_end, floor_f.data(), words, masks.data());
      for (std::uint32_t i = r; i < r_end; ++i) {
        if (is_dead(dead, i)) continue;
        const std::uint64_t ph = hashes[2 * i], dh = hashes[2 * i + 1];
        colour.have_blocks = colour.have_fine = false;
        const std::uint64_t* m = masks.data() + (i - r) * words;
        for (std::size_t x = 0; x < words; ++x)
          for (std::uint64_t bits = m[x]; bits; bits &= bits - 1) {
            const std::size_t q = x * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
            consider(i, q, popcount64(ph ^ qs[q].phash), popcount64(dh ^ qs[q].dhash));
          }
      }
    }
    return;
  }
#endif
  // Few queries: the hash key of each slot against each query, and the exact checks only for
  // the slots whose key is within the query's limit.
  constexpr std::uint32_t RUN = 1024;
  std::array<int, 8> few{};
  std::vector<int> many;
  int* limit_of = few.data();
  if (nq > few.size()) {
    many.resize(nq);
    limit_of = many.data();
  }
  for (std::uint32_t r = u.begin; r < u.end; r += RUN) {
    const std::uint32_t r_end = std::min<std::uint32_t>(u.end, r + RUN);
    std::uint32_t r_begin = r;
    for (std::size_t q = 0; q < nq; ++q) {  // the other workers' progress
      floors[q] = std::max(floors[q], shared[q].value.load(std::memory_order_relaxed));
      limit_of[q] = key_limit(floors[q]);
    }
#if defined(__x86_64__)
    if (near_slots_supported()) {
      std::uint32_t i = r;
      for (; i + 64 <= r_end; i += 64)
        for (std::size_t q = 0; q < nq; ++q) {
          const std::uint64_t qp = qs[q].phash, qd = qs[q].dhash;
          for (std::uint64_t bits = near_slots64(hashes + 2 * std::size_t(i), qp, qd, limit_of[q]);
               bits; bits &= bits - 1) {
            const std::uint32_t at = i + static_cast<std::uint32_t>(__builtin_ctzll(bits));
            if (is_dead(dead, at)) continue;
            colour.have_blocks = colour.have_fine = false;
            consider(at, q, popcount64(hashes[2 * at] ^ qp), popcount64(hashes[2 * at + 1] ^ qd));
          }
        }
      r_begin = i;  // the last few slots one at a time
    }
#endif
    if (nq == 1) {
      const std::uint64_t qp = qs[0].phash, qd = qs[0].dhash;
      const int limit = limit_of[0];
      for (std::uint32_t i = r_begin; i < r_end; ++i) {
        const int dp = popcount64(hashes[2 * i] ^ qp), dd = popcount64(hashes[2 * i + 1] ^ qd);
        if (hash_key(dp, dd) > limit || is_dead(dead, i)) continue;
        colour.have_blocks = colour.have_fine = false;
        consider(i, 0, dp, dd);
      }
      continue;
    }
    for (std::uint32_t i = r_begin; i < r_end; ++i) {
      const std::uint64_t ph = hashes[2 * i], dh = hashes[2 * i + 1];
      colour.have_blocks = colour.have_fine = false;
      for (std::size_t q = 0; q < nq; ++q) {
        const int dp = popcount64(ph ^ qs[q].phash), dd = popcount64(dh ^ qs[q].dhash);
        if (hash_key(dp, dd) > limit_of[q] || is_dead(dead, i)) continue;
        consider(i, q, dp, dd);
      }
    }
  }
}

// The walk over candidates sorted best first. Returns false when it ran out of candidates
// before the limit, the cut or the minimum stopped it: only then can a slot it never saw matter.
bool walk(const Snapshot& snap, const RankQuery& q, std::size_t k, std::vector<RankHit>& cand) {
  std::vector<RankHit> taken;
  std::vector<std::int64_t> ids;
  bool stopped = false;
  for (std::size_t pos = 0; pos < cand.size(); ++pos) {
    const RankHit& hit = cand[pos];
    if (static_cast<int>(taken.size()) >= q.limit || pos >= k ||
        score_percent(hit.score) < q.min_score) {
      stopped = true;
      break;
    }
    std::int64_t id = snap.segments[hit.seg]->ids[hit.slot];
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(id);
    taken.push_back(hit);
  }
  if (static_cast<int>(taken.size()) >= q.limit || cand.size() >= k) stopped = true;
  cand = std::move(taken);
  return stopped;
}

}  // namespace

std::vector<std::vector<RankHit>> rank_snapshot(
    const Snapshot& snap, const std::vector<RankQuery>& qs,
    const std::optional<std::vector<std::string>>& scope, WorkerPool& pool) {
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
        units.push_back(
            Unit{s, x, static_cast<std::uint32_t>(std::min<std::size_t>(e, x + CHUNK))});
  }
  if (units.empty()) return results;

  // One scan with a rising floor per query. Every slot it drops scores below the minimum or at
  // most the floor, which never passes the n-th best score, so the kept slots at or above the
  // final floor are exactly the head of the full ranking.
  const unsigned workers = pool.size();
  std::vector<std::size_t> ks(nq), keep(nq);
  std::vector<double> lowest(nq);
  for (std::size_t q = 0; q < nq; ++q) {
    ks[q] = candidate_count(snap.live, qs[q].limit);
    keep[q] = floor_keep(ks[q], qs[q].limit);
    lowest[q] = qs[q].min_score > 0 ? (qs[q].min_score - 0.05) / 100.0 - 1e-9
                                    : -std::numeric_limits<double>::infinity();
  }
  std::vector<char> fine_ok(nq);
  for (std::size_t q = 0; q < nq; ++q) fine_ok[q] = fine_bound_holds(qs[q]);
  std::optional<WideBatch> wide;
#if defined(__x86_64__)
  if (nq >= WIDE_MIN_QUERIES && nq <= 256 && wide_supported()) wide.emplace(qs);
#endif
  std::vector<SharedFloor> shared(nq);
  std::vector<std::atomic<double>> heads(nq * workers);
  for (auto& h : heads) h.store(-std::numeric_limits<double>::infinity());
  std::vector<std::vector<std::vector<RankHit>>> found(workers);
  std::vector<std::vector<double>> floors(workers);
  pool.run(units.size(), [&](std::size_t t, unsigned w) {
    if (found[w].empty()) {
      found[w].resize(nq);
      floors[w].assign(nq, -std::numeric_limits<double>::infinity());
    }
    floor_unit(snap, units[t], qs, wide ? &*wide : nullptr, fine_ok, keep, lowest, shared, heads,
               w, workers, found[w], floors[w]);
  });

  std::vector<std::size_t> again;
  for (std::size_t q = 0; q < nq; ++q) {
    const double top_floor = shared[q].value.load();
    auto& cand = results[q];
    for (auto& per_worker : found)
      if (!per_worker.empty())
        for (const auto& hit : per_worker[q])
          if (hit.score >= top_floor) cand.push_back(hit);
    std::sort(cand.begin(), cand.end(), better);
    // Running out is final only when the floor never rose past the minimum: then every slot
    // that can pass was kept.
    if (!walk(snap, qs[q], ks[q], cand) && std::isfinite(top_floor) && top_floor >= lowest[q])
      again.push_back(q);
  }
  if (!again.empty()) {
    std::vector<RankQuery> rest;
    for (auto q : again) rest.push_back(qs[q]);
    auto redone = rank_by_buckets(snap, rest, units, pool);
    for (std::size_t j = 0; j < again.size(); ++j) results[again[j]] = std::move(redone[j]);
  }
  return results;
}

}  // namespace zuno::search
