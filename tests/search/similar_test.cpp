/*
 * Checks similarity search against temporary on-disk indexes, with scores, limits, scopes and
 * record layout worked out by hand. The parameterised cases go through run_path, which sends one
 * query to either search_similar or row_scan_search, so both must give the same hand-made answer.
 * A random index then compares the two directly, and a further test pins down where they differ on
 * unreadable rows. The last test covers search_similar_multi, which merges the hits of a
 * whole-image query with those of its regions. Results arrive as JSON records in rank order, and
 * small helpers reduce them to paths or id and score pairs.
 */
#include "search/similar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "search/scoring.hpp"
#include "search/search_fixture.hpp"

namespace zuno::search {
namespace {

using testing::Row;
using testing::TempIndex;
using testing::Tile;

// The colour text must parse to a histogram: the result is dereferenced at once. Width and height
// matter only through the aspect term, so tests that ignore it keep the square default.
imaging::ImageFeatures query_of(const std::string& phash, const std::string& dhash,
                                const std::string& color_json, int w = 100, int h = 100) {
  imaging::ImageFeatures f;
  f.phash = phash;
  f.dhash = dhash;
  f.width = w;
  f.height = h;
  f.color = *parse_color_json(color_json);
  return f;
}

// Keeps the rank order, so comparing two of these lists checks order as well as ids and scores.
std::vector<std::pair<std::int64_t, double>> ids_scores(const std::vector<core::Json>& recs) {
  std::vector<std::pair<std::int64_t, double>> out;
  for (const auto& r : recs)
    out.emplace_back(r["id"].get<std::int64_t>(), r["score"].get<double>());
  return out;
}

std::vector<std::string> paths_of(const std::vector<core::Json>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r["path"].get<std::string>());
  return out;
}

// A histogram whose cosine with the first unit vector is exactly `c` (to double precision).
std::string color_with_cosine(double c) {
  char buf[64];
  std::string s;
  // Seventeen significant digits bring a double back unchanged, and the second entry gives the
  // vector length 1, so its dot product with the first axis stays c. Needs c between -1 and 1, or
  // the square root is not a number. The bracket stays open for the padding to 64 bins.
  std::snprintf(buf, sizeof buf, "[%.17g,%.17g", c, std::sqrt(1 - c * c));
  s = buf;
  for (int i = 2; i < 64; ++i) s += ",0";
  return s + "]";
}

std::string unit_color() {
  return color_with_cosine(1.0);
}

// Both execution paths, so every case below holds for each of them.
std::vector<core::Json> run_path(bool vectorized, const imaging::ImageFeatures& q, int limit,
                                 const std::string& db, double min_score, const ScopePaths& scope) {
  if (vectorized) return search_similar(q, limit, db, {}, min_score, scope);
  return row_scan_search(q, limit, db, {}, min_score, scope);
}

// The parameter is the vectorized flag of run_path: true for search_similar, false for the row
// scan.
class SearchSimilarPaths : public ::testing::TestWithParam<bool> {};

TEST_P(SearchSimilarPaths, MinimumScoreBoundary) {
  TempIndex idx;
  // Raw scores of 79.94% and 79.96% lie on either side of the rounding step: the first shows as
  // 79.9 and is dropped at a minimum of 80, the second shows as 80.0 and stays. The minimum
  // therefore applies to the rounded score.
  const std::string h = "00000000ffffffff";
  // score = 0.77 + 0.23 c with equal hashes and aspect.
  idx.add(Row{"/lib/below.png", h, h, color_with_cosine((0.7994 - 0.77) / 0.23)});
  idx.add(Row{"/lib/above.png", h, h, color_with_cosine((0.7996 - 0.77) / 0.23)});
  auto q = query_of(h, h, unit_color());
  auto got = run_path(GetParam(), q, 10, idx.db_path(), 80, std::nullopt);
  ASSERT_EQ(paths_of(got), std::vector<std::string>{"/lib/above.png"});
  EXPECT_EQ(got[0]["score"].get<double>(), 80.0);
  // With no minimum both rows return, so the missing one above was lost to the threshold alone.
  EXPECT_EQ(run_path(GetParam(), q, 10, idx.db_path(), 0, std::nullopt).size(), 2u);
}

TEST_P(SearchSimilarPaths, LimitIsClamped) {
  TempIndex idx;
  // One transaction around the inserts spares a separate commit for each of the 120 rows.
  idx.exec("BEGIN");
  for (int i = 0; i < 120; ++i) idx.add(Row{"/lib/" + std::to_string(i) + ".png"});
  idx.exec("COMMIT");
  auto q = query_of("0000000000000000", "0000000000000000", TempIndex::uniform_color());
  // Limits below 1 act as 1 and limits above 100 as 100. The index holds 120 matching rows, so the
  // 100 comes from the clamp and not from running out of images.
  EXPECT_EQ(run_path(GetParam(), q, 0, idx.db_path(), 0, std::nullopt).size(), 1u);
  EXPECT_EQ(run_path(GetParam(), q, -3, idx.db_path(), 0, std::nullopt).size(), 1u);
  EXPECT_EQ(run_path(GetParam(), q, 500, idx.db_path(), 0, std::nullopt).size(), 100u);
}

TEST_P(SearchSimilarPaths, ScopesAreTextualCaseSensitiveAndAcceptBothSeparators) {
  TempIndex idx;
  for (const char* p :
       {"/lib/ab/x.png", "/lib/a/x.png", "/lib/a\\y.png", "/Lib/a/z.png", "/lib/a/b/w.png"})
    idx.add(Row{p});
  auto q = query_of("0000000000000000", "0000000000000000", TempIndex::uniform_color());
  // The rows differ only in path and so tie on score; sorting keeps the test independent of tie
  // order. Expected lists must be in byte order too: "/Lib" before "/lib", and "/" before "\"
  // before "b".
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // "/lib/ab/x.png" shares the text "/lib/a" but no separator follows it, and "/Lib/a/z.png"
  // differs in case, so neither belongs here.
  const std::vector<std::string> inside = {"/lib/a/b/w.png", "/lib/a/x.png", "/lib/a\\y.png"};
  // No scope searches the whole index, while an empty list, or one of only blank entries, matches
  // nothing. A blank entry beside a real one is ignored and does not widen the scope.
  struct Case {
    ScopePaths scope;
    std::vector<std::string> want;
  } cases[] = {
      {std::vector<std::string>{"/lib/a"}, inside},
      {std::vector<std::string>{"/lib/a/"}, inside},
      {std::vector<std::string>{"\\lib\\a"}, inside},
      {std::vector<std::string>{"", "/lib/a"}, inside},
      {std::vector<std::string>{"/lib/a/b", "/Lib"}, {"/Lib/a/z.png", "/lib/a/b/w.png"}},
      {std::vector<std::string>{}, {}},
      {std::vector<std::string>{"", ""}, {}},
      {std::vector<std::string>{"/nowhere"}, {}},
      {std::nullopt,
       {"/Lib/a/z.png", "/lib/a/b/w.png", "/lib/a/x.png", "/lib/a\\y.png", "/lib/ab/x.png"}},
  };
  for (const auto& c : cases) {
    auto got = run_path(GetParam(), q, 10, idx.db_path(), 0, c.scope);
    // The message shows the number of scope entries, with 99 marking the case without a scope.
    EXPECT_EQ(sorted(paths_of(got)), c.want) << (c.scope ? c.scope->size() : 99);
  }
}

TEST_P(SearchSimilarPaths, TallImageIsListedOnceWithItsBestFingerprint) {
  TempIndex idx;
  const std::string q_hash = "0123456789abcdef";
  // The whole image and its first tile match the query badly: the tile's hashes are its bitwise
  // complement, 64 of 64 bits apart. Only the second tile has equal hashes and the query's 100 by
  // 1000 shape, so that one must represent the image.
  auto tall =
      idx.add(Row{"/lib/tall.png", "ffffffffffffffff", "ffffffffffffffff", "", 100, 4000, 5000});
  idx.add_tiles(tall, "/lib/tall.png",
                {Tile{0, 0, 100, 100, "fedcba9876543210", "fedcba9876543210", ""},
                 Tile{1, 1000, 100, 1000, q_hash, q_hash, ""}});
  // One bit away in pHash, which puts this image just behind the exact tile.
  idx.add(Row{"/lib/other.png", "0123456789abcdee", q_hash, ""});
  auto q = query_of(q_hash, q_hash, TempIndex::uniform_color(), 100, 1000);
  auto got = run_path(GetParam(), q, 10, idx.db_path(), 0, std::nullopt);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["path"], "/lib/tall.png");
  EXPECT_EQ(got[0]["match_type"], "region");
  EXPECT_EQ(got[0]["score"].get<double>(), 100.0);
  // Width and height remain those of the full image; the tile shows only in the region fields. Its
  // rows 1000 to 2000 of 4000 give 25%-50%, and 5000 / 1024 bytes gives 4.9 KB.
  EXPECT_EQ(got[0]["width"], 100);
  EXPECT_EQ(got[0]["height"], 4000);
  EXPECT_EQ(got[0]["region_y"], 1000);
  EXPECT_EQ(got[0]["region_height"], 1000);
  EXPECT_EQ(got[0]["region_label"], "局部命中 25%-50%");
  EXPECT_EQ(got[0]["file_size_label"], "4.9 KB");
  EXPECT_EQ(got[1]["match_type"], "image");
  EXPECT_FALSE(got[1].contains("region_y"));
  std::vector<std::string> keys;
  for (auto it = got[0].begin(); it != got[0].end(); ++it) keys.push_back(it.key());
  // Key order is compared too, so adding, dropping or moving a field in the record fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "mac_path", "windows_path", "smb_path",
                                            "is_cloud", "display_paths", "name", "width", "height",
                                            "file_size", "file_size_label", "score", "match_type",
                                            "region_y", "region_height", "region_label"}));
}

INSTANTIATE_TEST_SUITE_P(Search, SearchSimilarPaths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Vectorized" : "RowScan"; });

TEST(SearchSimilar, PathsAgreeOnRandomIndex) {
  TempIndex idx;
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> centres;
  // Independent 64-bit hashes differ in about 32 bits, so rows are scattered around twelve centres
  // to give the queries close matches. The dHash sits near the complement of the pHash centre,
  // which makes mixing up the two hashes show in the scores.
  for (int i = 0; i < 12; ++i) centres.push_back(rng());
  std::uniform_int_distribution<int> pick(0, 11), flips(0, 14), size(50, 3000);
  idx.exec("BEGIN");
  for (int i = 0; i < 400; ++i) {
    std::uint64_t c = centres[pick(rng)];
    auto id = idx.add(Row{"/lib/f" + std::to_string(i % 7) + "/" + std::to_string(i) + ".png",
                          testing::hex64(testing::near_hash(rng, c, flips(rng))),
                          testing::hex64(testing::near_hash(rng, ~c, flips(rng))),
                          testing::random_color(rng), size(rng), size(rng), size(rng)});
    if (i % 50 == 0)
      idx.add_tiles(id, "/lib/f" + std::to_string(i % 7) + "/" + std::to_string(i) + ".png",
                    {Tile{0, 0, 500, 700, testing::hex64(testing::near_hash(rng, c, 3)),
                          testing::hex64(rng()), testing::random_color(rng)}});
  }
  idx.exec("COMMIT");
  for (int t = 0; t < 12; ++t) {
    std::uint64_t c = centres[t];
    auto q = query_of(testing::hex64(testing::near_hash(rng, c, 2)),
                      testing::hex64(testing::near_hash(rng, ~c, 2)), testing::random_color(rng),
                      size(rng), size(rng));
    for (double min_score : {0.0, 60.0, 75.0}) {
      ScopePaths scope;
      // Four of the twelve queries (t = 1, 4, 7, 10) search two of the seven folders, f0 to f6.
      if (t % 3 == 1) scope = std::vector<std::string>{"/lib/f2", "/lib/f5"};
      auto fast = search_similar(q, 10, idx.db_path(), {}, min_score, scope);
      auto slow = row_scan_search(q, 10, idx.db_path(), {}, min_score, scope);
      EXPECT_EQ(ids_scores(fast), ids_scores(slow)) << t << " " << min_score;
    }
  }
}

TEST(SearchSimilar, UnreadableRowsAreSkippedByTheRowScanAndRankedInMemory) {
  TempIndex idx;
  const std::string f = "ffffffffffffffff";
  idx.add(Row{"/lib/badhash.png", "not-hex", f});
  idx.add(Row{"/lib/badcolor.png", f, f, "[1,2,3]"});
  idx.add(Row{"/lib/good.png", f, f});
  auto q = query_of(f, f, TempIndex::uniform_color());
  EXPECT_EQ(paths_of(row_scan_search(q, 10, idx.db_path(), {}, 0, std::nullopt)),
            std::vector<std::string>{"/lib/good.png"});
  auto fast = search_similar(q, 10, idx.db_path(), {}, 0, std::nullopt);
  // Equal hashes, colour and shape give 100. Losing colour costs its full weight of 23, and a
  // pHash with all 64 bits wrong costs 50.
  ASSERT_EQ(fast.size(), 3u);
  EXPECT_EQ(fast[0]["path"], "/lib/good.png");
  EXPECT_EQ(fast[0]["score"].get<double>(), 100.0);
  EXPECT_EQ(fast[1]["path"], "/lib/badcolor.png");
  EXPECT_EQ(fast[1]["score"].get<double>(), 77.0);  // colour term lost
  EXPECT_EQ(fast[2]["path"], "/lib/badhash.png");
  EXPECT_EQ(fast[2]["score"].get<double>(), 50.0);  // pHash read as 0
}

TEST(SearchSimilarMulti, MergesPerImageAndTheEarlierQueryWinsTies) {
  TempIndex idx;
  const std::string a = "00000000000000ff", b = "ff00000000000000";
  auto seven = idx.add(Row{"/lib/seven.png", a, a, "", 100, 4000});
  idx.add(Row{"/lib/eight.png", b, b, "", 100, 4000});
  // The hashes a and b differ in 16 bits, so the whole query scores eight.png only 82 and misses
  // the minimum of 90. The region query has its exact hashes but a square shape against 100 by
  // 4000, which costs the 5 points of the aspect term and leaves 95.
  auto whole = query_of(a, a, TempIndex::uniform_color(), 100, 4000);
  imaging::RegionFeatures same_as_whole{0, 0, 0, 100, 100, whole};
  imaging::RegionFeatures finds_eight{1,   0,   1000,
                                      100, 100, query_of(b, b, TempIndex::uniform_color())};
  auto got = search_similar_multi({same_as_whole, finds_eight}, whole, 10, idx.db_path(), {}, 90,
                                  std::nullopt);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["id"], seven);
  EXPECT_EQ(got[0]["score"].get<double>(), 100.0);
  EXPECT_EQ(got[0]["query_match_type"], "whole");  // the tile scored it 100.0 as well
  EXPECT_FALSE(got[0].contains("query_region_index"));
  EXPECT_EQ(got[1]["path"], "/lib/eight.png");
  EXPECT_EQ(got[1]["score"].get<double>(), 95.0);
  EXPECT_EQ(got[1]["query_match_type"], "region");
  EXPECT_EQ(got[1]["query_region_index"], 1);
  EXPECT_EQ(got[1]["query_region_label"], "局部命中 25%-28%");  // 1000..1100 of 4000 → 27.5 → 28

  // Without region queries the records carry no query fields at all.
  auto plain = search_similar_multi({}, whole, 10, idx.db_path(), {}, 0, std::nullopt);
  ASSERT_FALSE(plain.empty());
  EXPECT_FALSE(plain[0].contains("query_match_type"));
  // Both images pass a minimum of 0, so the limit must hold for the merged list, not just for each
  // query.
  EXPECT_EQ(
      search_similar_multi({finds_eight}, whole, 1, idx.db_path(), {}, 0, std::nullopt).size(), 1u);
}

}  // namespace
}  // namespace zuno::search
