// Endpoint benchmark: the search upload through the real server over loopback against the same
// work done in-process, the query variants against a plain search, and a results page of
// thumbnails fetched by eight connections at once.
//
//   build/endpoints_bench [--slots=1000000] [--dir=/tmp/zuno-endpoints-bench] [--requests=200]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts_api.hpp"
#include "core/fs.hpp"
#include "core/http_client.hpp"
#include "core/process.hpp"
#include "core/json.hpp"
#include "imaging/encode.hpp"
#include "imaging/features.hpp"
#include "imaging/regions.hpp"
#include "index/database.hpp"
#include "index/index_run.hpp"
#include "search/query_variants.hpp"
#include "search/search_cache.hpp"
#include "search/similar.hpp"
#include "service/app_state.hpp"
#include "service/server.hpp"
#include "settings/config.hpp"
#include "settings/data_dir.hpp"

namespace fs = std::filesystem;
using namespace zuno;
using core::Json;

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Works on its own copy, so the caller's samples stay in the order they were taken. The index is p
// times the count, rounded down and capped at the last sample: of 200 values p99 is sorted[198],
// but of 20 or 30 values it is simply the slowest one.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// A photo-like 1 MP picture: smooth gradients, blocks and a little noise.
imaging::Image photo(int w, int h, int seed) {
  imaging::Image img = imaging::make_image(w, h, imaging::PixelMode::RGB);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-6, 6);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img.row(y) + 3 * x;
      // Cells of 160 × 120 pixels, one in three of them bright along a row; the seed shifts the
      // pattern. With seed 7 the cells of the top row give 7, 8, 9, so the third one is bright.
      // Seeds that differ by a multiple of three share the pattern and differ in their noise.
      const bool block = (x / 160 + y / 120 + seed) % 3 == 0;
      // Noise of up to 6 either way would wrap around at the edges of the gradient: at x = 0 a
      // noise of -6 must become 0, not 250.
      p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / w + noise(rng), 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / h + noise(rng), 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp((block ? 210 : 40) + noise(rng), 0, 255));
    }
  return img;
}

// `slots` rows of clustered random fingerprints (families of near-duplicates), written once.
void write_index(const std::string& db_path, const std::string& folder, std::size_t slots) {
  index::Db db = index::connect_db(db_path);
  // Skips waiting for the disk, at the price of a file that may not survive a power cut, which is
  // acceptable for data that can be generated again. SQLite does not allow this setting to change
  // inside a transaction, so it comes before begin().
  db.exec("PRAGMA synchronous=OFF");
  db.begin();
  auto st = db.prepare(
      "INSERT INTO images (path, name, file_size, mtime_ns, width, height, phash, dhash, "
      "color_json, indexed_at) VALUES (?, ?, 1000, 0, ?, ?, ?, ?, ?, 1700000000.0)");
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> bit(0, 63), flips(0, 10), bin(0, 63);
  std::uniform_real_distribution<double> u(0, 1);
  struct Family {
    std::uint64_t p, d;
    double hist[64];
  };
  // About 15 rows per family: 999,900 rows give 66,661 families. The added one keeps the list from
  // being empty, which the modulo that picks a family for each row relies on.
  std::vector<Family> families(slots / 15 + 1);
  for (auto& f : families) {
    f.p = rng();
    f.d = rng();
    std::fill(std::begin(f.hist), std::end(f.hist), 0.0);
    // One dominant bin of 0.4, which is bin 63 for at least some 60 % of the families, so many
    // unrelated families have similar colours. The five smaller weights below may land on the same
    // bin and then add up.
    f.hist[u(rng) < 0.6 ? 63 : bin(rng)] += 0.4;
    for (int k = 0; k < 5; ++k) f.hist[bin(rng)] += u(rng) * 0.3;
  }
  char hex[17], buf[24];
  for (std::size_t i = 0; i < slots; ++i) {
    const Family& f = families[rng() % families.size()];
    std::uint64_t p = f.p, d = f.d;
    // Up to 10 flips from the family's fingerprint. A bit drawn twice flips back, so 10 is the
    // largest distance to the family and 20 the largest between two of its rows.
    for (int k = flips(rng); k > 0; --k) p ^= std::uint64_t(1) << bit(rng);
    for (int k = flips(rng); k > 0; --k) d ^= std::uint64_t(1) << bit(rng);
    double total = 0, h[64];
    // Each bin varies by up to 20 % around the family's value. The added 0.001 keeps every bin
    // above zero, and the total gathered here turns the bins into shares that add up to about 1
    // when they are printed below.
    for (int k = 0; k < 64; ++k) total += h[k] = f.hist[k] * (0.8 + 0.4 * u(rng)) + 0.001;
    std::string color = "[";
    for (int k = 0; k < 64; ++k) {
      std::snprintf(buf, sizeof buf, "%s%.6f", k ? "," : "", h[k] / total);
      color += buf;
    }
    color += "]";
    // Rows are spread over 300 folders, and the full row number in the file name keeps each path
    // distinct: row 301 goes to folder p1, as row 1 does.
    const std::string path = folder + "/p" + std::to_string(i % 300) + "/素材_" + std::to_string(i) + ".png";
    st.bind(1, path).bind(2, path.substr(path.rfind('/') + 1));
    st.bind(3, 1200).bind(4, 900);
    // Sixteen digits with leading zeros, so a fingerprint with high bits of zero keeps its full
    // length; the buffer's 17th byte holds the terminator.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(p));
    st.bind(5, std::string(hex));
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(d));
    st.bind(6, std::string(hex)).bind(7, color);
    st.run();
    // Makes the prepared statement ready to run for the next row, which binds all seven values
    // anew.
    st.reset();
  }
  db.commit();
}

// Builds the upload form and hands back the matching header through content_type; both must carry
// the same boundary. An empty min_score leaves the field out altogether, so that the server
// applies its own default, and the variants field is sent only when it is wanted.
std::string multipart(const std::string& jpeg, bool variants, const std::string& min_score,
                      std::string& content_type) {
  const std::string boundary = "zunobenchboundary";
  content_type = "multipart/form-data; boundary=" + boundary;
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"q.jpg\"\r\n"
                     "Content-Type: image/jpeg\r\n\r\n" + jpeg + "\r\n";
  if (!min_score.empty())
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"min_score\"\r\n\r\n" +
            min_score + "\r\n";
  if (variants)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"variants\"\r\n\r\n1\r\n";
  return body + "--" + boundary + "--\r\n";
}

// Each request adds one value to all three lists: the time seen by the client, the search_ms the
// server reports in its answer, and the time of the same search done in this process.
struct Timings {
  std::vector<double> whole, search_ms, local;
};

// One request through the server, then the same work in-process, alternately, so that both
// sides see the same load.
Timings measure(const std::string& url, const std::string& cookie, const std::string& jpeg,
                bool variants, const std::string& min_score, const std::string& db_path,
                const std::vector<std::string>& scope, int count) {
  core::HttpClientRequest req;
  req.method = "POST";
  req.url = url + "/api/search";
  std::string type;
  req.body = multipart(jpeg, variants, min_score, type);
  req.headers = {{"Content-Type", type}, {"Cookie", cookie}};
  req.timeout_sec = 60;
  // The in-process search needs a number where the request sends no field, so this has to equal
  // the server's default or the two sides would not do the same work.
  const double min = min_score.empty() ? 80.0 : std::stod(min_score);
  Timings t;
  for (int i = 0; i < count; ++i) {
    double t0 = now_ms();
    auto r = core::http_request(req);
    t.whole.push_back(now_ms() - t0);
    // The clock has already been read, so checking and parsing the answer do not count towards the
    // request. A failed request or an empty result list ends the whole program, with exit codes 1
    // and 2, rather than letting a cheap answer into the timings.
    if (r.status != 200) {
      std::fprintf(stderr, "search failed: %d %s %s\n", r.status, r.error.c_str(), r.body.c_str());
      std::exit(1);
    }
    auto answer = core::json_parse(r.body);
    t.search_ms.push_back(answer->value("search_ms", 0.0));
    if ((*answer)["results"].empty()) std::exit(2);

    t0 = now_ms();
    auto forms = search::extract_query_forms_from_bytes(jpeg, variants);
    auto hits = search::search_query_forms(forms, 10, db_path, {}, min, search::ScopePaths(scope));
    (void)hits;
    t.local.push_back(now_ms() - t0);
  }
  return t;
}

void report(const char* what, const std::vector<double>& v) {
  std::printf("  %-52s p50 %8.2f ms   p99 %8.2f ms\n", what, percentile(v, 0.5), percentile(v, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t slots = 1000000;
  std::string dir = "/tmp/zuno-endpoints-bench";
  int requests = 200;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--slots=", 0) == 0) slots = std::stoul(a.substr(8));
    if (a.rfind("--dir=", 0) == 0) dir = a.substr(6);
    if (a.rfind("--requests=", 0) == 0) requests = std::stoi(a.substr(11));
  }
  // Line buffering shows progress at once even when the output goes to a file or pipe. It has to
  // be set before the first output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("nproc: %u\n", std::thread::hardware_concurrency());
  const fs::path root(dir);
  fs::create_directories(root);
  const fs::path data = root / "data";
  // Only the data directory starts afresh on each run. The library pictures and the index are
  // kept, so a later run with the same --dir and --slots skips the slow generation.
  fs::remove_all(data);
  settings::set_data_dir_for_tests(data);
  const fs::path library = root / "library";
  // The generated rows lie under a second library root whose files are not on disk; index runs
  // only ever cover the first one, so nothing prunes them.
  const fs::path generated = root / "generated";
  fs::create_directories(generated);
  const std::vector<std::string> scope = {library.string(), generated.string()};
  // The row count is part of the name, so runs with different --slots do not pick up each other's
  // index.
  const std::string db_path = (root / ("index2-" + std::to_string(slots) + ".sqlite3")).string();

  // The results page: 100 real pictures in the library, indexed with their thumbnails.
  if (!fs::exists(library / "page" / "p99.png")) {
    // p99.png is the last picture the loop writes, so finding it means that an earlier run got
    // through the whole set.
    fs::create_directories(library / "page");
    for (int i = 0; i < 100; ++i)
      core::write_file(library / "page" / ("p" + std::to_string(i) + ".png"),
                       imaging::encode_png(photo(800, 600, i)));
  }
  if (!fs::exists(db_path)) {
    const double t0 = now_ms();
    // The 100 page pictures make up the difference: of 1,000,000 slots, 999,900 are generated here
    // and the rest come from indexing the library.
    write_index(db_path, generated.string(), slots - 100);
    std::printf("wrote %zu generated rows in %.0f ms\n", slots - 100, now_ms() - t0);
  }
  settings::write_config({{"roots", Json::array({{{"path", library.string()}, {"enabled", true}},
                                                 {{"path", generated.string()}, {"enabled", true}}})},
                          {"local_cache_root", (root / "cache").string()}});
  index::index_library(library.string(), db_path);

  const imaging::Image query = photo(1155, 866, 7);  // 1.0 MP
  const std::string jpeg = imaging::encode_jpeg(query, 88, false);
  // The query's own picture joins the library as a lossless PNG, while the query is a JPEG of the
  // same pixels. That gives the searches a close match to find, as measure() exits on an empty
  // result. It is written after the first index run, hence the second one below.
  core::write_file(library / "page" / "query-source.png", imaging::encode_png(query));
  index::index_library(library.string(), db_path);

  service::ServerConfig config;
  config.host = "127.0.0.1";
  // Port 0 lets the system choose a free port, so the address can be put together only after the
  // server exists, from the port it reports.
  config.port = 0;
  config.db_path = db_path;
  config.print_startup = false;
  config.access_log = false;
  config.state_options.auto_interval_sec = 0;
  auto server = service::create_server(config);
  // serve_forever() occupies its thread until shutdown() is called at the end, which leaves the
  // main thread free to send requests.
  std::thread serving([&] { server->serve_forever(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port());
  const std::string cookie =
      "zuno_session=" + accounts::create_session({{"phone", "13800001111"}, {"role", "user"}, {"provider", "password"}});

  // Warm the search cache.
  double t0 = now_ms();
  auto snap = search::active_search_cache().get(db_path);
  std::printf("search cache: %zu slots, built in %.0f ms\n", snap->live, now_ms() - t0);
  snap.reset();
  // These timings are thrown away. Three rounds of each kind keep one-off start-up costs out of
  // the figures reported below.
  measure(url, cookie, jpeg, false, "", db_path, scope, 3);
  measure(url, cookie, jpeg, true, "", db_path, scope, 3);

  // Where a search's time goes, in-process.
  {
    // Neighbouring clock readings bracket one step each. Both fingerprint lists include decoding
    // the JPEG, so the extra cost of the orientations is the difference between them, whereas the
    // ranking lists start from forms that are already extracted.
    std::vector<double> decode_fp, variant_fp, rank1, rank8;
    for (int i = 0; i < 30; ++i) {
      double a = now_ms();
      auto plain = search::extract_query_forms_from_bytes(jpeg, false);
      double b = now_ms();
      auto forms = search::extract_query_forms_from_bytes(jpeg, true);
      double c = now_ms();
      search::search_query_forms(plain, 10, db_path, {}, 80, scope);
      double d = now_ms();
      search::search_query_forms(forms, 10, db_path, {}, 80, scope);
      double e = now_ms();
      decode_fp.push_back(b - a);
      variant_fp.push_back(c - b);
      rank1.push_back(d - c);
      rank8.push_back(e - d);
    }
    std::printf("in-process parts (p50 of 30):\n");
    report("decode + fingerprint (plain)", decode_fp);
    report("decode + fingerprint of all 8 orientations", variant_fp);
    report("ranking, 1 query (min_score 80)", rank1);
    report("ranking, 8 orientations in one batch", rank8);
  }

  // The empty string sends no min_score and so measures the default, while "0" is sent as a real
  // field and lowers the in-process threshold to 0 as well.
  for (const std::string min_score : {"", "0"}) {
    std::printf("POST /api/search, 1 MP JPEG (%zu bytes), %zu slots, min_score %s, %d requests each:\n",
                jpeg.size(), slots, min_score.empty() ? "80 (default)" : min_score.c_str(), requests);
    Timings plain = measure(url, cookie, jpeg, false, min_score, db_path, scope, requests);
    Timings var = measure(url, cookie, jpeg, true, min_score, db_path, scope, requests);
    report("plain: whole request", plain.whole);
    report("plain: search_ms", plain.search_ms);
    report("plain: decode + fingerprint + ranking in-process", plain.local);
    report("variants=1: whole request", var.whole);
    report("variants=1: search_ms", var.search_ms);
    report("variants=1: decode + fingerprint + ranking in-process", var.local);
    // This is a difference of two medians, not the median of the differences: 25 ms for the whole
    // request and 18 ms in-process give 7 ms for all that the server and the loopback add.
    std::printf("  HTTP part (p50 whole - p50 in-process): plain %.2f ms, variants %.2f ms (goal <= 10)\n",
                percentile(plain.whole, 0.5) - percentile(plain.local, 0.5),
                percentile(var.whole, 0.5) - percentile(var.local, 0.5));
    std::printf("  variants / plain (p50 whole request): %.2fx (goal <= 3)\n",
                percentile(var.whole, 0.5) / percentile(plain.whole, 0.5));
  }

  // 100 thumbnails by 8 connections at once, from a warm cache.
  std::vector<std::int64_t> ids;
  {
    index::Db db = index::connect_db(db_path);
    // The p in the pattern selects the page pictures and leaves out query-source.png, which lies
    // in the same folder, and the full library path leaves out the generated rows.
    auto st = db.prepare("SELECT id FROM images WHERE path LIKE ? ORDER BY id LIMIT 100");
    st.bind(1, library.string() + "/page/p%");
    while (st.step()) ids.push_back(st.int64(0));
  }
  // Fetches every thumbnail once, sharing the list among one thread per connection, and returns
  // the time until the last thread is done with the number of bytes received.
  auto fetch_all = [&](int connections) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> bytes{0};
    std::vector<std::thread> workers;
    const double start = now_ms();
    for (int c = 0; c < connections; ++c)
      workers.emplace_back([&] {
        // fetch_add hands each index to one thread only, so no picture is fetched twice and a fast
        // thread takes more of them. Each thread stops at its first index past the end: with 100
        // ids and 8 threads the counter finishes at 108.
        for (std::size_t i; (i = next.fetch_add(1)) < ids.size();) {
          core::HttpClientRequest req;
          req.url = url + "/api/thumb?id=" + std::to_string(ids[i]);
          req.headers = {{"Cookie", cookie}};
          auto r = core::http_request(req);
          if (r.status != 200 || r.header("Content-Type").value_or("") != "image/jpeg") std::exit(3);
          bytes += r.body.size();
        }
      });
    // Joining comes before the clock and the byte count are read, so both cover all answers, and
    // before the counters that the threads hold by reference go out of scope.
    for (auto& w : workers) w.join();
    return std::make_pair(now_ms() - start, bytes.load());
  };
  fetch_all(8);  // makes any missing thumbnail and warms the page cache
  std::vector<double> pages;
  std::size_t page_bytes = 0;
  for (int run = 0; run < 20; ++run) {
    auto [ms, b] = fetch_all(8);
    pages.push_back(ms);
    page_bytes = b;
  }
  std::printf("GET /api/thumb, %zu thumbnails (%zu bytes) by 8 connections, warm cache, 20 runs:\n",
              ids.size(), page_bytes);
  report("time until the last byte", pages);

  // The order matters: the serving thread leaves serve_forever() only once the server is told to
  // stop, so joining first would wait forever.
  server->shutdown();
  serving.join();
  core::exit_process(0);
}
