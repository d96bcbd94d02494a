/*
 * Tests the in-memory ranking by comparing rank_snapshot with plain_ranking, a slow reference that
 * scores each live slot and sorts them. Snapshots are built by hand from segments plus bitmaps of
 * replaced slots, and the ranking tests run with the vector kernels on and off through a
 * process-wide switch. Their data aims at pruning: clustered hashes, slots on the edge of the
 * minimum, and images whose tiles crowd the head. A separate test checks scope ranges against
 * path_is_under. The cache tests write to a real index, then compare a long-lived SearchCache with
 * a newly built one and watch its build and refresh counters.
 */
#include "search/vector_rank.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "index/database.hpp"
#include "search/scoring.hpp"
#include "search/search_fixture.hpp"
#include "search/similar.hpp"

namespace zuno::search {
namespace {

using testing::Row;
using testing::TempIndex;
using testing::Tile;

// Defaulted equality compares id and score exactly, which the cache tests use on whole lists;
// ranking tests use the looser same_ranking.
struct Hit {
  std::int64_t id;
  double score;  // exact, not rounded
  bool operator==(const Hit&) const = default;
};

// Equal rankings: the same scores in the same order, and the same image wherever its score is
// not shared with another entry (exactly equal scores may come in any order).
::testing::AssertionResult same_ranking(const std::vector<Hit>& a, const std::vector<Hit>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << a.size() << " vs " << b.size();
  auto shared = [](const std::vector<Hit>& v, std::size_t i) {
    for (std::size_t j = 0; j < v.size(); ++j)
      if (j != i && v[j].score == v[i].score) return true;
    return v[i].score == v.back().score && i + 1 != v.size();
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].score != b[i].score)
      return ::testing::AssertionFailure()
             << "score at " << i << ": " << a[i].score << " vs " << b[i].score;
    // The last place may hold a different image even without a visible tie, since its equal may
    // have been cut off by the limit. With limit 1 and two images at 0.9, either is right. The
    // scores at that place must still agree.
    if (a[i].id != b[i].id && !shared(a, i) && !(i + 1 == a.size()))
      return ::testing::AssertionFailure()
             << "image at " << i << ": " << a[i].id << " vs " << b[i].id;
  }
  return ::testing::AssertionSuccess();
}

// The ranking exactly as first described: score every slot, push slots outside the scope to −1
// by a path_is_under loop, sort everything, walk the first k.
std::vector<std::vector<char>> inside_mask(const Snapshot& snap,
                                           const std::optional<std::vector<std::string>>& scope) {
  std::vector<std::vector<char>> mask;
  for (const auto& seg : snap.segments) {
    // Slots start as inside, which stands when there is no scope. With a scope each slot is
    // decided anew, so an empty list leaves none inside.
    mask.emplace_back(seg->n, 1);
    if (!scope) continue;
    for (std::size_t i = 0; i < seg->n; ++i) {
      bool inside = false;
      for (const auto& p : *scope)
        if (index::path_is_under(seg->path(i), p)) {
          inside = true;
          break;
        }
      mask.back()[i] = inside;
    }
  }
  return mask;
}

// Reference answer for rank_snapshot, kept free of pruning, threads and vector code. It shares
// slot_score, candidate_count and score_percent with the ranking, so it checks which slots are
// chosen and not the scoring formula.
std::vector<Hit> plain_ranking(const Snapshot& snap, const RankQuery& q,
                               const std::vector<std::vector<char>>& inside) {
  struct Scored {
    double score;
    std::int64_t id;
  };
  std::vector<Scored> all;
  for (std::size_t g = 0; g < snap.segments.size(); ++g) {
    const Segment& seg = *snap.segments[g];
    for (std::size_t i = 0; i < seg.n; ++i) {
      // Replaced slots are left out before counting, so they do not enlarge the candidate count
      // below.
      if (snap.is_dead(g, i)) continue;
      double s = slot_score(seg, i, q);
      // Slots outside the scope stay in the list at -1, because candidate_count takes the number
      // of all live slots. They sort last and are dropped in the walk.
      if (!inside[g][i]) s = -1;
      all.push_back({s, seg.ids[i]});
    }
  }
  std::sort(all.begin(), all.end(),
            [](const Scored& a, const Scored& b) { return a.score > b.score; });
  // The walk covers k slots, not k images. Several tiles of one image each use up a candidate, so
  // the result can hold fewer images than the limit.
  std::size_t k = candidate_count(all.size(), q.limit);
  std::vector<Hit> out;
  for (std::size_t i = 0; i < k && static_cast<int>(out.size()) < q.limit; ++i) {
    if (all[i].score < 0) continue;
    // The minimum is held against the percentage form of the score, while the hit keeps the raw
    // value for exact comparison.
    if (score_percent(all[i].score) < q.min_score) continue;
    // Scores descend, so the first slot seen for an image is its best and later ones are dropped.
    bool dup = std::any_of(out.begin(), out.end(), [&](const Hit& h) { return h.id == all[i].id; });
    if (!dup) out.push_back({all[i].id, all[i].score});
  }
  return out;
}

// A RankHit names a segment and a slot, so it can be resolved only with the snapshot that was
// ranked.
std::vector<Hit> hits_of(const Snapshot& snap, const std::vector<RankHit>& hits) {
  std::vector<Hit> out;
  for (const auto& h : hits) out.push_back({snap.segments[h.seg]->ids[h.slot], h.score});
  return out;
}

// Clustered fingerprints (near-duplicates of a few designs, as libraries hold them) in several
// segments, with some slots marked replaced.
std::shared_ptr<Snapshot> random_snapshot(std::mt19937_64& rng, std::size_t n,
                                          std::vector<std::uint64_t>& centres) {
  // The centres go back to the caller, which builds its queries near them. Pass an empty vector,
  // as new ones are appended and rows draw from the first 40.
  for (int i = 0; i < 40; ++i) centres.push_back(rng());
  std::uniform_int_distribution<int> pick(0, 39), flips(0, 20), size(40, 4000), folder(0, 9);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  auto snap = std::make_shared<Snapshot>();
  const char* seps[] = {"/", "\\"};
  for (int s = 0; s < 3; ++s) {
    SegmentBuilder b;
    for (std::size_t i = 0; i < n / 3; ++i) {
      std::uint64_t c = centres[pick(rng)];
      SlotRow r;
      r.phash = testing::near_hash(rng, c, flips(rng));
      r.dhash = testing::near_hash(rng, ~c, flips(rng));
      // Slots 0 and 1 get id 0, slots 2 and 3 id 1, and the odd one of each pair is flagged as a
      // region. With n = 24000, the second segment starts at id 12000 while the first ends at
      // 3999, so segments share no images.
      r.id = static_cast<std::int64_t>(s * n + i) / 2;  // pairs share an image id
      r.width = r.image_width = size(rng);
      r.height = r.image_height = size(rng);
      r.flags = (i % 2) ? SLOT_REGION : 0;
      double hist[64] = {};
      // The bins come from five 6-bit groups of the centre, so rows of one cluster are alike in
      // colour as well as in hashes. Two groups can name the same bin, hence the addition.
      for (int k = 0; k < 5; ++k) hist[(c >> (k * 6)) & 63] += share(rng);
      if (i % 97 == 0) std::fill(hist, hist + 64, 0.0);  // no colour at all
      float color[64];
      normalize_color(hist, color);
      std::string path =
          "/lib/" + std::to_string(folder(rng)) + seps[i % 2] + std::to_string(i) + ".png";
      b.add(r, color, path, std::to_string(i) + ".png");
    }
    snap->segments.push_back(b.finish());
    // One bit per slot, rounded up to whole 64-bit words. Each 13th slot is marked: slot 78 is bit
    // 14 of word 1.
    std::vector<std::uint64_t> dead((n / 3 + 63) / 64, 0);
    for (std::size_t i = 0; i < n / 3; i += 13) dead[i >> 6] |= std::uint64_t(1) << (i & 63);
    snap->dead.push_back(std::make_shared<const std::vector<std::uint64_t>>(std::move(dead)));
  }
  // The live count must agree with the bitmaps. With 8000 slots in a segment, 616 are dead,
  // leaving 22152 live over the three, while total still counts all 24000.
  for (std::size_t g = 0; g < snap->segments.size(); ++g)
    for (std::size_t i = 0; i < snap->segments[g]->n; ++i) snap->live += !snap->is_dead(g, i);
  snap->total = n;
  return snap;
}

// With the vector kernels and with the plain loops alone.
class SearchVectorRankKernels : public ::testing::TestWithParam<bool> {
 protected:
  // The switch outlives the test, so TearDown turns the kernels back on for whatever runs next in
  // the process.
  void SetUp() override { set_vector_kernels(GetParam()); }
  void TearDown() override { set_vector_kernels(true); }
};

INSTANTIATE_TEST_SUITE_P(Loops, SearchVectorRankKernels, ::testing::Values(true, false));

TEST_P(SearchVectorRankKernels, PrunedParallelRankingEqualsThePlainAlgorithm) {
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> centres;
  auto snap = random_snapshot(rng, 24000, centres);
  WorkerPool pool(4);
  using Scope = std::optional<std::vector<std::string>>;
  // No scope, a single folder, and two folders spelled with backslashes and with a trailing slash.
  const Scope scopes[] = {std::nullopt, std::vector<std::string>{"/lib/3"},
                          std::vector<std::string>{"\\lib\\7", "/lib/1/"}};
  // Masks depend only on the scope, so they are made once here and not for each of the 36 queries.
  std::vector<std::vector<std::vector<char>>> masks;
  for (const auto& scope : scopes) masks.push_back(inside_mask(*snap, scope));
  std::vector<RankQuery> batch;
  for (int t = 0; t < 4; ++t) {
    imaging::ImageFeatures f;
    // The queries start at four different centres and move away from them by t bits, the first one
    // being exact. Their widths of 100 to 1000 at height 700 vary the aspect term.
    std::uint64_t c = centres[t * 5];
    f.phash = testing::hex64(testing::near_hash(rng, c, t));
    f.dhash = testing::hex64(testing::near_hash(rng, ~c, t));
    f.width = 100 + t * 300;
    f.height = 700;
    f.color.assign(64, 0.0);
    for (int k = 0; k < 5; ++k) f.color[(c >> (k * 6)) & 63] += 0.2;
    if (t == 3) f.color.resize(63);  // unusable query histogram
    for (double min_score : {0.0, 70.0, 80.0})
      for (int limit : {1, 10, 100}) {
        RankQuery q = make_rank_query(f, limit, min_score);
        for (std::size_t s = 0; s < std::size(scopes); ++s) {
          auto got = rank_snapshot(*snap, {q}, scopes[s], pool);
          EXPECT_TRUE(same_ranking(hits_of(*snap, got[0]), plain_ranking(*snap, q, masks[s])))
              << t << " " << min_score << " " << limit << " " << s;
        }
        batch.push_back(q);
      }
  }
  // All queries in one pass give the answers of one pass each, also past 64 queries in a pass.
  batch.insert(batch.end(), batch.begin(), batch.end());
  auto together = rank_snapshot(*snap, batch, std::nullopt, pool);
  // Four queries with three minimums and three limits make 36, and doubled 72. The assertion keeps
  // the case above 64 if someone trims the loops.
  ASSERT_GT(batch.size(), 64u);
  for (std::size_t i = 0; i < batch.size(); ++i)
    EXPECT_TRUE(same_ranking(hits_of(*snap, together[i]), plain_ranking(*snap, batch[i], masks[0])))
        << i;
}

// Slots whose hash distances leave them just enough room to reach the minimum with a perfect
// colour and aspect match (key 25 dp + 11 dd of 640 or 641: 80.0%), and ones just short of it
// (642: 79.9%), inside vector steps and among the slots after the last full step.
TEST_P(SearchVectorRankKernels, SlotsThatJustReachTheMinimumAreKept) {
  std::mt19937_64 rng(31);
  const std::uint64_t qp = rng(), qd = rng();
  // The slots and the query share this histogram and a 4:3 shape, so the hash distances alone
  // decide the score.
  double hist[64] = {};
  hist[3] = 0.5;
  hist[40] = 0.3;
  hist[63] = 0.2;
  float color[64];
  normalize_color(hist, color);
  // Flips the lowest bits, so the distance to h is exactly that number. It must stay below 64,
  // since a shift by the full width is undefined.
  auto flipped = [](std::uint64_t h, int bits) { return h ^ ((std::uint64_t(1) << bits) - 1); };
  struct Edge {
    std::size_t at;
    int dp, dd;
  };
  // The key over 3200 is the score lost: 23 and 6 give 575 + 66 = 641, so 79.97%, shown as 80.0;
  // 16 and 22 give 400 + 242 = 642, so 79.94%, shown as 79.9. Four of the edges are at 640 or 641
  // and two at 642.
  const Edge edges[] = {{3, 23, 6},    {81, 23, 6},  {127, 8, 40},
                        {140, 16, 22}, {230, 23, 6}, {245, 5, 47}};
  auto snap = std::make_shared<Snapshot>();
  SegmentBuilder b;
  for (std::size_t i = 0; i < 250; ++i) {
    SlotRow r;
    // Filler hashes lie about 32 bits from the query in both, a key near 1152 or a score around
    // 64%, well under either minimum.
    r.phash = rng();
    r.dhash = rng();
    r.id = static_cast<std::int64_t>(i) + 1;
    r.width = r.image_width = 400;
    r.height = r.image_height = 300;
    for (const Edge& e : edges)
      if (e.at == i) {
        r.phash = flipped(qp, e.dp);
        r.dhash = flipped(qd, e.dd);
      }
    const std::string path = "/lib/" + std::to_string(1000 + i) + ".png";
    b.add(r, color, path, path.substr(5));
  }
  snap->segments.push_back(b.finish());
  // The dead list needs an entry for each segment; a null one means that no slot in it was
  // replaced.
  snap->dead.push_back(nullptr);
  snap->live = snap->total = 250;
  imaging::ImageFeatures f;
  f.phash = testing::hex64(qp);
  f.dhash = testing::hex64(qd);
  f.width = 800;
  f.height = 600;
  f.color.assign(hist, hist + 64);
  WorkerPool pool(2);
  const auto mask = inside_mask(*snap, std::nullopt);
  for (double min_score : {80.0, 79.9}) {
    const RankQuery q = make_rank_query(f, 10, min_score);
    const auto got = hits_of(*snap, rank_snapshot(*snap, {q}, std::nullopt, pool)[0]);
    EXPECT_TRUE(same_ranking(got, plain_ranking(*snap, q, mask))) << min_score;
    // The limit of 10 is above both counts, so only the minimum decides between four and six.
    EXPECT_EQ(got.size(), min_score == 80.0 ? 4u : 6u) << min_score;
  }
}

// The tiles of a few tall images fill the head of the ranking, so the first candidates hold
// fewer images than the limit asks for; and an index smaller than the limit runs out.
TEST_P(SearchVectorRankKernels, TilesOfOneImageCompetingStillGiveThePlainAnswer) {
  std::mt19937_64 rng(23);
  const std::uint64_t qp = rng(), qd = rng();
  std::uniform_int_distribution<int> flips(0, 6), size(100, 3000);
  auto build = [&](std::size_t images, std::size_t tiles_each, std::size_t tall_images) {
    auto snap = std::make_shared<Snapshot>();
    SegmentBuilder b;
    std::int64_t id = 0;
    for (std::size_t i = 0; i < images; ++i) {
      ++id;
      // The tall images come first, so their tiles take the lowest slot numbers. Those hashes are
      // drawn close to the query, while the other images get a single slot with random ones.
      const bool tall = i < tall_images;
      for (std::size_t t = 0; t < (tall ? tiles_each : 1); ++t) {
        SlotRow r;
        r.phash = tall ? testing::near_hash(rng, qp, flips(rng)) : rng();
        r.dhash = tall ? testing::near_hash(rng, qd, flips(rng)) : rng();
        r.id = id;
        r.width = r.image_width = size(rng);
        r.height = r.image_height = size(rng);
        r.flags = tall ? SLOT_REGION : 0;
        double hist[64] = {};
        for (int k = 0; k < 4; ++k) hist[rng() % 64] += 1.0;
        float color[64];
        normalize_color(hist, color);
        const std::string path = "/lib/" + std::to_string(id) + "_" + std::to_string(t) + ".png";
        b.add(r, color, path, path.substr(5));
      }
    }
    snap->segments.push_back(b.finish());
    std::vector<std::uint64_t> dead((snap->segments[0]->n + 63) / 64, 0);
    // Marks slots 1 and 3, which are tiles of tall images in each case below. The smallest case
    // has 8 slots, so both exist.
    dead[0] |= 0b1010;  // replaced slots among the best ones
    snap->dead.push_back(std::make_shared<const std::vector<std::uint64_t>>(std::move(dead)));
    for (std::size_t i = 0; i < snap->segments[0]->n; ++i) snap->live += !snap->is_dead(0, i);
    snap->total = snap->segments[0]->n;
    return snap;
  };
  imaging::ImageFeatures f;
  f.phash = testing::hex64(qp);
  f.dhash = testing::hex64(qd);
  f.width = 400;
  f.height = 3000;
  f.color.assign(64, 1.0 / 64);
  WorkerPool pool(3);
  struct Case {
    std::size_t images, tiles_each, tall;
  };
  // In the first case three images own 1200 close tiles, so a limit of 10 can be used up by
  // repeats. The second spreads 2400 tiles over 40 images. The last has 6 images and 6 live slots,
  // fewer than the limits of 10 and 100.
  for (const Case c : {Case{3000, 400, 3}, Case{2000, 60, 40}, Case{6, 2, 2}}) {
    auto snap = build(c.images, c.tiles_each, c.tall);
    const auto mask = inside_mask(*snap, std::nullopt);
    std::vector<RankQuery> batch;
    for (int limit : {1, 10, 100})
      for (double min_score : {0.0, 60.0}) batch.push_back(make_rank_query(f, limit, min_score));
    auto together = rank_snapshot(*snap, batch, std::nullopt, pool);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Each query also runs alone, as sharing a pass with other limits and minimums must not
      // change its answer.
      auto alone = rank_snapshot(*snap, {batch[i]}, std::nullopt, pool);
      const auto plain = plain_ranking(*snap, batch[i], mask);
      EXPECT_TRUE(same_ranking(hits_of(*snap, alone[0]), plain)) << c.images << " " << i;
      EXPECT_TRUE(same_ranking(hits_of(*snap, together[i]), plain)) << c.images << " " << i;
    }
  }
}

TEST(SearchVectorRank, ScopeRangesEqualPathIsUnder) {
  SegmentBuilder b;
  // Near misses for a prefix test: a longer folder name, other case, mixed separators, drive
  // letters with and without a separator, and "%" and "_", which must count as plain characters.
  const std::vector<std::string> paths = {
      "/lib/a",          "/lib/a/x.png",     "/lib/a\\y.png", "/lib/ab/x.png", "/Lib/a/z.png",
      "\\lib\\a\\w.png", "/lib/a%/q",        "D:x.png",       "D:\\x.png",     "D:/y/z.png",
      "d:/y.png",        "/lib/a/b/c/d.png", "/lib/a_/q"};
  // Only paths matter here, so slots get default values and no colour.
  for (const auto& p : paths) b.add(SlotRow{}, nullptr, p, "n");
  auto seg = b.finish();
  for (const std::string scope :
       {"/lib/a", "/lib/a/", "\\lib\\a", "D:", "D:\\", "/lib/a/b", "/", "", "/Lib"}) {
    std::vector<bool> in(seg->n, false);
    // Ranges are half-open slot intervals. Marking them in a bitmap lets the loop below catch both
    // slots wrongly included and slots missed.
    for (auto [lo, hi] : scope_ranges(*seg, {scope}))
      for (auto i = lo; i < hi; ++i) in[i] = true;
    for (std::size_t i = 0; i < seg->n; ++i)
      EXPECT_EQ(in[i], index::path_is_under(seg->path(i), scope)) << scope << " " << seg->path(i);
  }
}

// Asks the cache for its snapshot first, so writes made since the last call are taken up here. The
// local pointer keeps that snapshot in place until the slots are turned into ids.
std::vector<Hit> search_ids(SearchCache& cache, const std::string& db,
                            const imaging::ImageFeatures& f) {
  auto snap = cache.get(db);
  auto got = rank_snapshot(*snap, {make_rank_query(f, 100, 0)}, std::nullopt, cache.pool());
  return hits_of(*snap, got[0]);
}

TEST(SearchCacheRefresh, FollowsWritesAndMatchesAFreshBuild) {
  TempIndex idx;
  std::mt19937_64 rng(5);
  auto random_row = [&](const std::string& path) {
    return Row{path, testing::hex64(rng()), testing::hex64(rng()), testing::random_color(rng), 300,
               200};
  };
  idx.exec("BEGIN");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 300; ++i)
    ids.push_back(idx.add(random_row("/lib/" + std::to_string(i) + ".png")));
  idx.add_tiles(ids[0], "/lib/0.png",
                {Tile{0, 0, 300, 300, testing::hex64(rng()), testing::hex64(rng()), ""}});
  idx.exec("COMMIT");

  imaging::ImageFeatures f;
  f.phash = testing::hex64(rng());
  f.dhash = testing::hex64(rng());
  f.width = 300;
  f.height = 200;
  f.color.assign(64, 1.0 / 64);

  SearchCache cache(2);
  auto first = search_ids(cache, idx.db_path(), f);
  // Nothing was written in between, so the second search must reuse the snapshot: one build, no
  // refresh.
  search_ids(cache, idx.db_path(), f);
  EXPECT_EQ(cache.stats().builds, 1u);
  EXPECT_EQ(cache.stats().refreshes, 0u);

  // The expected answer comes from a cache with no earlier state, built from the database as it
  // stands at the call.
  auto fresh_answer = [&] {
    SearchCache other(1);
    return search_ids(other, idx.db_path(), f);
  };
  // Rewrites an image row in place with a new pHash, a size of 777 and another indexed_at, leaving
  // its tiles in image_regions alone. The check after the loop looks for that 777.
  auto near_query = [&](const std::string& path, const std::string& ph) {
    auto st = idx.db().prepare(
        "UPDATE images SET phash = ?, file_size = 777, indexed_at = ? WHERE path = ?");
    st.bind(1, ph).bind(2, idx.next_time()).bind(3, path).run();
  };
  // The steps run in order on one index and one cache, so later ones build on earlier writes. The
  // flag says whether the write should cost a full build or just a refresh: adding, rewriting and
  // retiling refresh, deleting an image rebuilds.
  struct Step {
    const char* what;
    std::function<void()> write;
    bool rebuild;
  } steps[] = {
      {"new image",
       [&] {
         idx.add(Row{"/lib/new.png", f.phash, f.dhash});
       },
       false},
      {"rewritten image keeps its tiles", [&] { near_query("/lib/0.png", f.phash); }, false},
      {"retiled image",
       [&] {
         idx.exec("DELETE FROM image_regions WHERE path = '/lib/0.png'");
         idx.add_tiles(ids[0], "/lib/0.png",
                       {Tile{0, 0, 300, 200, f.phash, f.dhash, ""},
                        Tile{1, 100, 300, 200, f.phash, "00", ""}});
       },
       false},
      {"deleted image", [&] { idx.exec("DELETE FROM images WHERE path = '/lib/5.png'"); }, true},
  };
  for (const auto& step : steps) {
    // The counters add up over the cache's life, so each step compares differences. Exactly one of
    // the two must rise, and by one.
    auto before = cache.stats();
    step.write();
    auto got = search_ids(cache, idx.db_path(), f);
    EXPECT_EQ(got, fresh_answer()) << step.what;
    auto after = cache.stats();
    EXPECT_EQ(after.builds - before.builds, step.rebuild ? 1u : 0u) << step.what;
    EXPECT_EQ(after.refreshes - before.refreshes, step.rebuild ? 0u : 1u) << step.what;
  }
  // The rewritten image's tile carries the image's new file size.
  auto snap = cache.get(idx.db_path());
  for (std::size_t g = 0; g < snap->segments.size(); ++g) {
    for (std::size_t i = 0; i < snap->segments[g]->n; ++i) {
      // The id covers the image's own slot and its tiles. Dead slots are skipped because they may
      // still hold values from before a write.
      if (!snap->is_dead(g, i) && snap->segments[g]->ids[i] == ids[0]) {
        EXPECT_EQ(snap->segments[g]->sizes[i], 777);
      }
    }
  }
  // Shows that the writes really changed the ranking, so the equal answers above did not come from
  // data that stayed the same.
  EXPECT_NE(first, search_ids(cache, idx.db_path(), f));
}

TEST(SearchCacheRefresh, EmptyIndexAndEmptyScopeNeedNoBuild) {
  TempIndex idx;
  imaging::ImageFeatures f;
  f.phash = f.dhash = "0000000000000000";
  // The empty list matches nothing by itself; the second call has no scope and is empty because
  // the index has no rows.
  EXPECT_TRUE(vectorized_search(f, 10, idx.db_path(), {}, 0, std::vector<std::string>{}).empty());
  EXPECT_TRUE(vectorized_search(f, 10, idx.db_path(), {}, 0, std::nullopt).empty());
}

}  // namespace
}  // namespace zuno::search
