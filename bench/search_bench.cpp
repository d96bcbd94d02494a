// Search benchmark: generates a realistic index (clustered fingerprints of design libraries,
// tiles of tall images), then measures the cache build, single and tiled searches, a search
// right after new rows were written, and writes the data and answers for the numpy reference
// run of the same script (bench/search_bench.sh).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/service_context.hpp"
#include "index/database.hpp"
#include "search/search_cache.hpp"
#include "search/similar.hpp"
#include "settings/data_dir.hpp"

namespace fs = std::filesystem;
using namespace zuno;

namespace {

// Holds an image or a tile. For a tile, id is that of the image it belongs to, and y is its top
// edge in that image.
struct GenRow {
  std::uint64_t phash, dhash;
  float color[64];  // the stored six-decimal values
  std::string color_json;
  int width, height;
  std::int64_t id;  // image id
  bool tile = false;
  int y = 0;
};

struct Library {
  std::vector<GenRow> images, tiles;  // images first, then tiles: the reference slot order
};

// Only differences between two readings mean anything, as the epoch of the steady clock is
// arbitrary.
double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Takes a copy, so the caller's order survives the sort. An empty list gives 0 and an even count
// the upper middle value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// stol skips the blanks after the label and stops before the unit. Where the file or the line does
// not exist the result is 0.
long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Families of near-duplicate designs. Hash bits are biased per bit position (real pHash and
// dHash bits are far from independent coin flips), histograms are dominated by a few bins.
struct Generator {
  // Every random draw comes from this one engine, so adding, removing or reordering draws changes
  // all data generated after that point, even with the same seed.
  std::mt19937_64 rng;
  std::vector<double> bit_bias_p, bit_bias_d;
  // The centre from which rows are varied. The histogram is not normalised here; row_of does that.
  struct Family {
    std::uint64_t p, d;
    double hist[64];
    double aspect;
  };
  std::vector<Family> families;

  // The biases must be filled before the first family is made, because make_family reads them
  // through biased().
  explicit Generator(std::uint64_t seed, int n_families) : rng(seed) {
    std::uniform_real_distribution<double> u(0.15, 0.85);
    for (int i = 0; i < 64; ++i) {
      bit_bias_p.push_back(u(rng));
      bit_bias_d.push_back(u(rng));
    }
    for (int f = 0; f < n_families; ++f) families.push_back(make_family());
  }
  // Sets bit i with probability bias[i], so hashes of unrelated families still agree more often
  // than fair coin flips would.
  std::uint64_t biased(const std::vector<double>& bias) {
    std::uniform_real_distribution<double> u(0, 1);
    std::uint64_t v = 0;
    for (int i = 0; i < 64; ++i)
      if (u(rng) < bias[i]) v |= std::uint64_t(1) << i;
    return v;
  }
  Family make_family() {
    // The braces zero the histogram, which the lines below only add to.
    Family f{};
    f.p = biased(bit_bias_p);
    f.d = biased(bit_bias_d);
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int> bin(0, 63);
    // At least 60% of the families have their main weight, 0.3 to 0.8, in bin 63; the others put
    // it in a random bin.
    f.hist[u(rng) < 0.6 ? 63 : bin(rng)] += 0.3 + 0.5 * u(rng);  // background
    // Gives 3 to 8 further bins. A bin may be drawn twice, and then the weights add up.
    int extra = 3 + static_cast<int>(u(rng) * 6);
    for (int k = 0; k < extra; ++k) f.hist[bin(rng)] += u(rng) * 0.3;
    const double aspects[] = {1.0, 0.75, 1.333, 0.5625, 1.778, 0.707, 1.414, 0.4};
    f.aspect = aspects[bin(rng) % 8];
    return f;
  }
  // The same bit can be drawn twice and flip back, so n is an upper bound on the distance, not the
  // exact distance.
  std::uint64_t flip(std::uint64_t v, int n) {
    std::uniform_int_distribution<int> bit(0, 63);
    for (int i = 0; i < n; ++i) v ^= std::uint64_t(1) << bit(rng);
    return v;
  }
  // Makes one variation of a family: up to max_flips bit flips in each hash, a jittered histogram
  // and a random width with the family's aspect.
  GenRow row_of(const Family& f, int max_flips) {
    std::uniform_int_distribution<int> fl(0, max_flips);
    std::uniform_real_distribution<double> u(0, 1);
    GenRow r{};
    r.phash = flip(f.p, fl(rng));
    r.dhash = flip(f.d, fl(rng));
    double h[64], total = 0;
    for (int i = 0; i < 64; ++i) {
      // Scales each bin by 0.8 to 1.2, and one bin in ten also gets up to 0.01, so empty bins are
      // sometimes slightly filled. The background bin keeps the total above zero.
      h[i] = f.hist[i] * (0.8 + 0.4 * u(rng)) + (u(rng) < 0.1 ? 0.01 * u(rng) : 0.0);
      total += h[i];
    }
    r.color_json = "[";
    char buf[32];
    for (int i = 0; i < 64; ++i) {
      std::snprintf(buf, sizeof buf, "%s%.6f", i ? "," : "", h[i] / total);
      r.color_json += buf;
      // Parsed back from the printed text, past the comma, so the floats written for the reference
      // run match the rounded values stored in the database.
      r.color[i] = static_cast<float>(std::strtod(buf + (i ? 1 : 0), nullptr));
    }
    r.color_json += "]";
    int w = 400 + static_cast<int>(u(rng) * 2000);
    r.width = w;
    // The aspect is width over height: a width of 800 with aspect 0.4 gives a height of 2000.
    r.height = std::max(1, static_cast<int>(w / f.aspect));
    return r;
  }
};

// Uses one family per 15 images, plus one so that there is always a family to pick. Tiles of one
// image are appended one after another, which write_db relies on for its numbering.
Library generate(std::size_t images, std::size_t tall, int tiles_per_tall, std::uint64_t seed) {
  Generator g(seed, static_cast<int>(images / 15 + 1));
  Library lib;
  std::uniform_int_distribution<std::size_t> fam(0, g.families.size() - 1);
  lib.images.reserve(images);
  for (std::size_t i = 0; i < images; ++i) {
    GenRow r = g.row_of(g.families[fam(g.rng)], 10);
    r.id = static_cast<std::int64_t>(i) + 1;
    lib.images.push_back(std::move(r));
  }
  for (std::size_t t = 0; t < tall && t < images; ++t) {
    // Spreads the tall images evenly: 900,000 images with 10,000 tall ones gives every 90th image.
    // The reference is needed so that the new height lands in the library.
    GenRow& img = lib.images[t * (images / std::max<std::size_t>(tall, 1))];
    img.height = img.width * 6;
    for (int k = 0; k < tiles_per_tall; ++k) {
      // Each tile draws its own family, so its fingerprint has no relation to that of its image.
      GenRow tile = g.row_of(g.families[fam(g.rng)], 10);
      tile.id = img.id;
      tile.tile = true;
      tile.width = img.width;
      tile.height = static_cast<int>(img.width * 1.45);
      // Steps by half a tile, so neighbours overlap: at width 1000 the tiles are 1450 high and
      // start at 0, 725, 1450 and so on.
      tile.y = k * tile.height / 2;
      lib.tiles.push_back(std::move(tile));
    }
  }
  return lib;
}

// The id alone decides the path: 1234 gives project-34, 第10期 and 素材_1234.png. The scoped searches
// in main name folders of this scheme, so both must change together.
std::string path_of(std::int64_t id) {
  return "/Volumes/design/project-" + std::to_string(id % 200) + "/第" + std::to_string(id % 17) +
         "期/素材_" + std::to_string(id) + ".png";
}

void write_db(const std::string& path, const Library& lib, double at) {
  index::Db db = index::connect_db(path);
  // Syncing is switched off for speed; the file can be generated again if a crash damages it.
  db.exec("PRAGMA synchronous=OFF");
  // A single transaction covers all rows, which spares a commit for each insert.
  db.begin();
  auto st = db.prepare(
      "INSERT INTO images (id, path, name, file_size, mtime_ns, width, height, phash, dhash, "
      "color_json, indexed_at) VALUES (?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?)");
  // Sixteen hex digits and the terminator. The %016llx format keeps leading zeros, so every hash
  // text has the same length.
  char hex[17];
  for (const auto& r : lib.images) {
    std::string p = path_of(r.id);
    st.bind(1, r.id).bind(2, p).bind(3, p.substr(p.rfind('/') + 1)).bind(4, r.id * 37 % 5000000);
    st.bind(5, r.width).bind(6, r.height);
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r.phash));
    st.bind(7, std::string(hex));
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r.dhash));
    st.bind(8, std::string(hex)).bind(9, r.color_json).bind(10, at);
    st.run();
    st.reset();
  }
  auto tst = db.prepare(
      "INSERT INTO image_regions (image_id, path, region_index, x, y, width, height, phash, dhash, "
      "color_json, indexed_at) VALUES (?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?)");
  int region_index = 0;
  std::int64_t last = -1;
  for (const auto& r : lib.tiles) {
    // Counts up while the image id stays the same and restarts at 0 on a new one. This is right
    // only while the tiles of an image are adjacent; -1 matches no id, as ids start at 1.
    region_index = r.id == last ? region_index + 1 : 0;
    last = r.id;
    tst.bind(1, r.id).bind(2, path_of(r.id)).bind(3, region_index).bind(4, r.y).bind(5, r.width);
    tst.bind(6, r.height);
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r.phash));
    tst.bind(7, std::string(hex));
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r.dhash));
    tst.bind(8, std::string(hex)).bind(9, r.color_json).bind(10, at);
    tst.run();
    tst.reset();
  }
  db.commit();
}

// A pasted screenshot of a library image: a few hash bits and the colours slightly off.
imaging::ImageFeatures query_near(std::mt19937_64& rng, const GenRow& r) {
  std::uniform_int_distribution<int> bit(0, 63), flips(0, 6);
  std::uniform_real_distribution<double> u(0.95, 1.05);
  imaging::ImageFeatures f;
  auto flip = [&](std::uint64_t v) {
    // Each hash gets its own draw of 0 to 6 flips.
    for (int i = flips(rng); i > 0; --i) v ^= std::uint64_t(1) << bit(rng);
    return v;
  };
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(flip(r.phash)));
  f.phash = hex;
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(flip(r.dhash)));
  f.dhash = hex;
  double total = 0;
  for (int i = 0; i < 64; ++i) {
    f.color.push_back(r.color[i] * u(rng));
    total += f.color.back();
  }
  // Normalises to a sum of about 1 and rounds to six decimals, the precision of the stored rows.
  for (auto& c : f.color) c = std::round(c / total * 1e6) / 1e6;
  f.width = r.width / 2;
  f.height = r.height / 2;
  return f;
}

// Writes the elements as they lie in memory, with no header, so a reader must know the type and
// the byte order. T has to be trivially copyable.
template <class T>
void write_raw(const fs::path& p, const std::vector<T>& v) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()),
          static_cast<std::streamsize>(v.size() * sizeof(T)));
}

// Stands for the service, so that the benchmark can choose the cache's thread count.
struct BenchService : core::ServiceContext, search::SearchCacheOwner {
  explicit BenchService(unsigned threads) : cache(threads) {}
  search::SearchCache& search_cache() override { return cache; }
  search::SearchCache cache;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t slots = 1000000;
  std::string dir = "/tmp/zuno-search-bench";
  int queries = 100;
  bool profile = false, profile_tall = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--slots=", 0) == 0) slots = std::stoul(a.substr(8));
    if (a.rfind("--dir=", 0) == 0) dir = a.substr(6);
    if (a.rfind("--queries=", 0) == 0) queries = std::stoi(a.substr(10));
    if (a == "--profile") profile = true;  // only the limit-10, min-80 searches, many times
    if (a == "--profile-tall") profile_tall = true;  // only the tall queries at min 0, many times
    // Installed while the arguments are parsed, so it is in place before active_search_cache() is
    // first called.
    if (a.rfind("--threads=", 0) == 0)
      core::set_service_context(std::make_shared<BenchService>(std::stoul(a.substr(10))));
  }
  fs::create_directories(dir);
  settings::set_data_dir_for_tests(fs::path(dir) / "data");
  // The counts add up to slots again: 1,000,000 gives 10,000 tall images with 100,000 tiles, and
  // 900,000 images.
  const std::size_t tall = slots / 100, tiles_per = 10;
  const std::size_t images = slots - tall * tiles_per;
  double t0 = now_ms();
  // Generated on every start, even when the database exists, because the queries and reference
  // files are made from these rows. The fixed seed keeps them equal to the stored ones; after a
  // change to the generator the old database has to be deleted.
  Library lib = generate(images, tall, tiles_per, 20261220);
  std::printf("generated %zu images + %zu tiles in %.0f ms\n", lib.images.size(), lib.tiles.size(),
              now_ms() - t0);

  // The slot count is part of the name, so runs of different sizes keep separate databases.
  const std::string db = dir + "/index-" + std::to_string(slots) + ".sqlite3";
  if (!fs::exists(db)) {
    t0 = now_ms();
    write_db(db, lib, 1700000000.0);
    std::printf("wrote %s in %.0f ms\n", db.c_str(), now_ms() - t0);
  }

  // Data for the reference run: slots in database order (images, then tiles).
  {
    std::vector<std::uint64_t> hashes;
    std::vector<float> colors;
    std::vector<double> sizes;
    std::vector<std::int64_t> ids;
    for (const auto* group : {&lib.images, &lib.tiles})
      for (const auto& r : *group) {
        // Each slot contributes two hashes, 64 colours, two sizes and one id, all in the same slot
        // order, so the four files line up by position.
        hashes.push_back(r.phash);
        hashes.push_back(r.dhash);
        colors.insert(colors.end(), r.color, r.color + 64);
        sizes.push_back(r.width);
        sizes.push_back(r.height);
        ids.push_back(r.id);
      }
    write_raw(fs::path(dir) / "ref_hashes.u64", hashes);
    write_raw(fs::path(dir) / "ref_colors.f32", colors);
    write_raw(fs::path(dir) / "ref_sizes.f64", sizes);
    write_raw(fs::path(dir) / "ref_ids.i64", ids);
  }

  search::SearchCache& cache = search::active_search_cache();
  // Read just before and after the build, so that the difference can be put down to the cache.
  long rss0 = rss_kb();
  t0 = now_ms();
  auto snap = cache.get(db);
  double build_ms = now_ms() - t0;
  long rss1 = rss_kb();
  std::size_t text_bytes = 0;
  // The path text is summed separately and taken off the total below, to show fixed and text cost
  // per slot apart.
  for (const auto& s : snap->segments) text_bytes += s->arena.size();
  std::printf("\ncache build: %.0f ms for %zu slots (%u threads)\n", build_ms, snap->live,
              cache.pool().size());
  std::printf("cache memory: %.1f bytes/slot + path text %.1f bytes/slot (RSS +%.1f bytes/slot)\n",
              double(snap->memory_bytes() - text_bytes) / snap->live,
              double(text_bytes) / snap->live, double(rss1 - rss0) * 1024.0 / snap->live);
  // Gives up this function's hold on the snapshot before the searches start.
  snap.reset();

  // Its own seed keeps the choice of queries independent of the draws made for the library.
  std::mt19937_64 rng(99);
  std::uniform_int_distribution<std::size_t> pick(0, lib.images.size() - 1);
  std::vector<imaging::ImageFeatures> qs;
  for (int i = 0; i < queries; ++i) qs.push_back(query_near(rng, lib.images[pick(rng)]));

  core::Json answers = core::Json::object();
  // Runs all queries twice; the first pass only warms up, the second is timed and, if asked,
  // recorded. The label is both the printed text and the key of the recorded answers.
  auto run_set = [&](const char* label, double min_score, const search::ScopePaths& scope,
                     bool record) {
    std::vector<double> times;
    core::Json per_query = core::Json::array();
    for (int rep = 0; rep < 2; ++rep) {
      for (const auto& q : qs) {
        double a = now_ms();
        auto res = search::vectorized_search(q, 10, db, {}, min_score, scope);
        double b = now_ms();
        if (rep == 1) times.push_back(b - a);
        if (rep == 1 && record) {
          core::Json list = core::Json::array();
          for (const auto& r : res) list.push_back(core::Json::array({r["id"], r["score"]}));
          per_query.push_back(list);
        }
        benchmark::DoNotOptimize(res);
      }
    }
    std::printf("search %-34s median %.3f ms  p90 %.3f ms\n", label, median(times),
                percentile(times, 0.9));
    if (record) answers[label] = per_query;
    return median(times);
  };
  std::printf("\n");
  if (profile) {
    // With the default 100 queries this makes 20 * 2 * 100 = 4,000 searches, a long uniform
    // stretch for a profiler.
    for (int i = 0; i < 20; ++i) run_set("limit 10, min 80", 80, std::nullopt, false);
    return 0;
  }
  if (!profile_tall) {
  run_set("limit 10, min 80", 80, std::nullopt, true);
  run_set("limit 10, min 0", 0, std::nullopt, true);
  // Every generated path lies below this root, so the scope excludes nothing and the run shows
  // what the scope check itself costs.
  run_set("limit 10, min 80, scope = root", 80, std::vector<std::string>{"/Volumes/design"}, false);
  run_set("limit 10, min 0, scope = 5 folders", 0,
          std::vector<std::string>{"/Volumes/design/project-1", "/Volumes/design/project-20",
                                   "/Volumes/design/project-33", "/Volumes/design/project-150",
                                   "/Volumes/design/project-199/第3期"},
          false);

  // Queries for the reference: the same fingerprints.
  {
    // Written in the order of qs, so entry i here belongs to entry i of each answer list.
    std::ofstream f(fs::path(dir) / "ref_queries.json");
    core::Json list = core::Json::array();
    for (const auto& q : qs)
      list.push_back(core::Json{{"phash", q.phash},
                                {"dhash", q.dhash},
                                {"color", q.color},
                                {"width", q.width},
                                {"height", q.height}});
    f << core::json_compact(list);
    std::ofstream a(fs::path(dir) / "cpp_answers.json");
    a << core::json_compact(answers);
  }
  }

  // Tall queries: the whole image and 40 tiles.
  {
    std::vector<double> times80, times0;
    // The first two rounds are warm-up, which leaves ten samples for each median.
    for (int rep = 0; rep < (profile_tall ? 12 : 12); ++rep) {
      const GenRow& base = lib.images[pick(rng)];
      imaging::ImageFeatures whole = query_near(rng, base);
      // Overrides the height taken from the base image, so the query has the 1:20 shape of a very
      // long picture.
      whole.height = whole.width * 20;
      std::vector<imaging::RegionFeatures> tiles;
      for (int k = 0; k < 40; ++k) {
        imaging::RegionFeatures t;
        t.region_index = k;
        // Tiles of height 1000 start every 500 pixels, so each overlaps the next by half.
        t.y = k * 500;
        t.height = 1000;
        t.width = whole.width;
        t.features = query_near(rng, lib.images[pick(rng)]);
        tiles.push_back(std::move(t));
      }
      double a = now_ms();
      auto r80 = search::search_similar_multi(tiles, whole, 10, db, {}, 80, std::nullopt);
      double b = now_ms();
      auto r0 = search::search_similar_multi(tiles, whole, 10, db, {}, 0, std::nullopt);
      double c = now_ms();
      if (rep >= 2) {
        times80.push_back(b - a);
        times0.push_back(c - b);
      }
      benchmark::DoNotOptimize(r80);
      benchmark::DoNotOptimize(r0);
    }
    std::printf("tall query, whole + 40 tiles, min 80:  median %.3f ms\n", median(times80));
    std::printf("tall query, whole + 40 tiles, min 0:   median %.3f ms\n", median(times0));
  }
  // Leaves before the insert test, so this mode adds no rows to the database.
  if (profile_tall) return 0;

  // Searches right after 1,000 new rows were written by another connection.
  {
    index::Db writer = index::connect_db(db);
    // A separate seed and set of families; with 1,000 rows a round and 2,000 families, each row of
    // a round comes from a different family.
    Generator g(4242, 2000);
    std::vector<double> times, refresh_only;
    // Must agree with the DELETE at the end: the first new id is 50,000,001, and everything above
    // 50,000,000 is removed there.
    static std::int64_t next_id = 50000000;
    for (int rep = 0; rep < 12; ++rep) {
      writer.begin();
      auto st = writer.prepare(
          "INSERT INTO images (id, path, name, file_size, mtime_ns, width, height, phash, dhash, "
          "color_json, indexed_at) VALUES (?, ?, ?, 1, 0, ?, ?, ?, ?, ?, ?)");
      // Later than the time of the generated rows, and one second later with every round.
      double at = 1800000000.0 + rep;
      for (int i = 0; i < 1000; ++i) {
        GenRow r = g.row_of(g.families[i % g.families.size()], 8);
        std::int64_t id = ++next_id;
        char hp[17], hd[17];
        std::snprintf(hp, sizeof hp, "%016llx", static_cast<unsigned long long>(r.phash));
        std::snprintf(hd, sizeof hd, "%016llx", static_cast<unsigned long long>(r.dhash));
        st.bind(1, id).bind(2, path_of(id)).bind(3, "n.png").bind(4, r.width).bind(5, r.height);
        st.bind(6, std::string(hp)).bind(7, std::string(hd)).bind(8, r.color_json).bind(9, at);
        st.run();
        st.reset();
      }
      // The commit has to come before the search, since the other connection cannot see
      // uncommitted rows.
      writer.commit();
      const auto& q = qs[rep % qs.size()];
      // Comparing the build counter on both sides of the search tells a full rebuild from a
      // refresh, which would otherwise show only as a slow sample.
      auto before = cache.stats();
      double a = now_ms();
      auto res = search::vectorized_search(q, 10, db, {}, 80, std::nullopt);
      double b = now_ms();
      auto after = cache.stats();
      if (after.builds != before.builds) std::printf("  (a full rebuild happened)\n");
      if (rep >= 2) times.push_back(b - a);
      benchmark::DoNotOptimize(res);
    }
    std::printf("search after 1,000 new rows (refresh included): median %.3f ms, max %.3f ms\n",
                median(times), percentile(times, 1.0));
    // Takes the added rows out again, so the reused file holds just the generated library for the
    // next run.
    writer.exec("DELETE FROM images WHERE id > 50000000");
  }
  return 0;
}
