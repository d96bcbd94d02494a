// Crop search benchmark: what the crop index costs per picture in memory, what it adds to a
// search at 100,000 and 1,000,000 pictures, and what it adds to indexing a picture, each beside
// the same work without crops in one run.
//
// Real crop rows come from generated pictures written into a fresh index; the other slots of the
// big snapshots are generated from those rows (words drawn from theirs, so that bucket sizes are
// as real; random places). Queries are crops of the real pictures,
// re-encoded as JPEG and rescaled. A query counts as found when its first hit is its source at
// about the place it was cut from.
// Usage: crop_bench [--pictures=200] [--queries=40] [--dir=/tmp/zuno-crop-bench]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/crop_pictures.hpp"
#include "core/fs.hpp"
#include "imaging/convert.hpp"
#include "imaging/crop_features.hpp"
#include "imaging/decode.hpp"
#include "imaging/encode.hpp"
#include "imaging/picture_stream.hpp"
#include "imaging/regions.hpp"
#include "index/crop_index.hpp"
#include "index/database.hpp"
#include "index/thumbnail_cache.hpp"
#include "search/crop_search.hpp"

namespace fs = std::filesystem;
using namespace zuno;

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double p90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 9 / 10)];
}

long arg(int argc, char** argv, const char* name, long fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atol(argv[i] + prefix.size());
  return fallback;
}

struct RealRow {
  std::int64_t id;
  int width, height;
  std::vector<imaging::CropPoint> points;
};

// A snapshot of `slots` pictures: the real rows first, then generated ones.
search::CropSnapshot big_snapshot(const std::vector<RealRow>& real, std::size_t slots) {
  std::mt19937_64 rng(5);
  search::CropSnapshot snap;
  std::vector<std::vector<imaging::CropPoint>> points(slots);
  snap.ids.resize(slots);
  snap.widths.resize(slots);
  snap.heights.resize(slots);
  for (std::size_t s = 0; s < slots; ++s) {
    const RealRow& r = real[s % real.size()];
    // A generated slot stands for the real picture it copies the size of, so that its places are
    // lined up with that picture's canvas as a library picture's would be.
    snap.ids[s] = r.id;
    snap.widths[s] = static_cast<std::uint16_t>(r.width);
    snap.heights[s] = static_cast<std::uint16_t>(r.height);
    points[s] = r.points;
    if (s >= real.size()) {
      // Each point takes the word of a random point of a random real picture: the words are as
      // common as in real pictures, but no generated picture repeats another's.
      for (auto& p : points[s]) {
        const RealRow& other = real[rng() % real.size()];
        if (!other.points.empty()) p.word = other.points[rng() % other.points.size()].word;
        p.x = static_cast<std::uint16_t>(rng() % std::max(1, r.width));
        p.y = static_cast<std::uint16_t>(rng() % std::max(1, r.height));
      }
    }
  }
  constexpr std::size_t words = std::size_t{1} << imaging::CROP_WORD_BITS;
  std::vector<std::uint32_t> counts(words + 1, 0);
  for (const auto& ps : points)
    for (const auto& p : ps) ++counts[p.word];
  snap.starts.assign(words + 1, 0);
  for (std::size_t w = 0; w < words; ++w) snap.starts[w + 1] = snap.starts[w] + counts[w];
  snap.entries.resize(snap.starts[words]);
  std::vector<std::uint32_t> fill(snap.starts.begin(), snap.starts.end() - 1);
  for (std::size_t s = 0; s < slots; ++s)
    for (const auto& p : points[s])
      snap.entries[fill[p.word]++] = search::CropSnapshot::Entry{
          static_cast<std::uint16_t>(s & 0xffff), static_cast<std::uint8_t>(s >> 16),
          static_cast<std::uint8_t>(std::min<int>(p.x, 255)), p.y};
  return snap;
}

}  // namespace

int main(int argc, char** argv) {
  const int pictures = static_cast<int>(arg(argc, argv, "pictures", 200));
  const int queries = static_cast<int>(arg(argc, argv, "queries", 40));
  std::string dir = "/tmp/zuno-crop-bench";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--dir=", 6) == 0) dir = argv[i] + 6;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string db_path = dir + "/index.sqlite3";
  std::printf("nproc: %u\n", std::thread::hardware_concurrency());

  // Pictures: ordinary ones and, one in ten, a long page of stacked pictures.
  std::vector<imaging::Image> library;
  std::vector<std::string> files;
  for (int i = 0; i < pictures; ++i) {
    imaging::Image img;
    if (i % 10 == 9) {
      std::vector<imaging::Image> parts;
      for (int k = 0; k < 5; ++k) parts.push_back(testing::textured_picture(900, 700, 1000 + i * 8 + k));
      img = testing::stacked(parts);
    } else {
      img = testing::textured_picture(1200, 900, static_cast<unsigned>(i));
    }
    files.push_back(imaging::encode_jpeg(img, 90, false));
    library.push_back(std::move(img));
  }

  // Indexing: the streamed per-picture work (fingerprint, tiles, thumbnail, crop canvas) and the
  // crop row made from its canvas, against the same work without the crop parts.
  double with_crop = 0, crop_part = 0;
  std::vector<RealRow> real;
  {
    index::Db db = index::connect_db(db_path);
    db.ensure_write();
    for (int i = 0; i < pictures; ++i) {
      const double t0 = now_ms();
      auto work = imaging::index_work_from_rows(
          files[static_cast<std::size_t>(i)], [](int w, int h) { return index::thumbnail_size(w, h); });
      const double t1 = now_ms();
      imaging::CropSignature sig = imaging::crop_signature_from_canvas(work->crop_canvas);
      const double t2 = now_ms();
      // The canvas's own share of the streamed pass, timed apart on the decoded picture.
      const imaging::Image rgb = imaging::normalize_image(imaging::decode_image(files[static_cast<std::size_t>(i)]));
      const double t3 = now_ms();
      (void)imaging::crop_canvas_from_image(rgb);
      const double t4 = now_ms();
      with_crop += (t1 - t0) + (t2 - t1);
      crop_part += (t2 - t1) + (t4 - t3);
      // The file is written, so that a search reads it again as it does a library picture.
      const std::string path = dir + "/pic" + std::to_string(i) + ".jpg";
      core::write_file(path, files[static_cast<std::size_t>(i)]);
      const auto& f = work->features.features;
      db.cached("INSERT INTO images (path, name, file_size, mtime_ns, width, height, phash, dhash, "
                "color_json, indexed_at) VALUES (?, ?, 1, 1, ?, ?, ?, ?, ?, 1)")
          .bind(1, path).bind(2, "pic" + std::to_string(i) + ".jpg").bind(3, f.width).bind(4, f.height)
          .bind(5, f.phash).bind(6, f.dhash).bind(7, index::color_json_text(f.color)).run();
      index::replace_image_crop(db, path, sig);
      real.push_back(RealRow{db.last_insert_rowid(), sig.width, sig.height, sig.points});
    }
    db.commit();
  }
  const double without = with_crop - crop_part;
  std::printf("indexing per picture (%d pictures, 1200x900 and 900x3500): %.1f ms without crops, "
              "%.1f ms with (+%.0f %%)\n",
              pictures, without / pictures, with_crop / pictures, 100.0 * crop_part / without);

  // Queries: bands of the long pages and rectangles of the ordinary pictures.
  std::mt19937 rng(9);
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  std::vector<std::string> qbytes;
  std::vector<std::size_t> qsource;
  struct Box {
    int x, y, w, h;
  };
  std::vector<Box> qbox;
  for (int q = 0; q < queries; ++q) {
    const std::size_t i = (q % 2 == 0) ? static_cast<std::size_t>((q / 2) % (pictures / 10)) * 10 + 9
                                       : static_cast<std::size_t>(q * 7 % pictures);
    const imaging::Image& img = library[i % library.size()];
    int x = 0, y = 0, w = img.width, h = img.height;
    if (img.height > 2 * img.width) {
      h = std::min(img.height, static_cast<int>(img.width * uni(0.5, 2.2)));
      y = static_cast<int>(uni(0, img.height - h));
    } else {
      w = static_cast<int>(img.width * uni(0.3, 0.8));
      h = static_cast<int>(img.height * uni(0.3, 0.8));
      x = static_cast<int>(uni(0, img.width - w));
      y = static_cast<int>(uni(0, img.height - h));
    }
    qbytes.push_back(testing::crop_query(img, x, y, w, h, uni(0.6, 1.0)));
    qsource.push_back(i % library.size());
    qbox.push_back(Box{x, y, w, h});
  }

  for (std::size_t slots : {real.size(), std::size_t(100000), std::size_t(1000000)}) {
    const double b0 = now_ms();
    const search::CropSnapshot snap = big_snapshot(real, slots);
    const double built = now_ms() - b0;
    std::vector<double> times;
    std::vector<double> st_decode, st_points, st_vote, st_align, st_score;
    int places = 0, reread = 0;
    int found = 0;
    for (std::size_t q = 0; q < qbytes.size(); ++q) {
      // What a search with crops does beyond the search without: decode the query again, its
      // points, the vote, the alignment and the window fingerprints (the whole fingerprint is
      // the search's own).
      const double t0 = now_ms();
      const imaging::Image rgb = imaging::normalize_image(imaging::decode_image(qbytes[q]));
      const double t1 = now_ms();
      const imaging::ImageFeatures f = imaging::extract_features_from_image(rgb);
      const double t2 = now_ms();
      search::CropStageTimes st;
      auto hits = search::find_crop_hits(rgb, f, db_path, snap, 4, &st);
      times.push_back((t1 - t0) + (now_ms() - t2));
      st_decode.push_back(t1 - t0);
      st_points.push_back(st.points);
      st_vote.push_back(st.vote);
      st_align.push_back(st.align);
      st_score.push_back(st.score);
      places += st.places;
      reread += st.reread;
      if (!hits.empty() && hits[0].image_id == real[qsource[q]].id) {
        const Box& b = qbox[q];
        const auto& h = hits[0];
        const int iw = std::max(0, std::min(b.x + b.w, h.x + h.width) - std::max(b.x, h.x));
        const int ih = std::max(0, std::min(b.y + b.h, h.y + h.height) - std::max(b.y, h.y));
        const double inter = static_cast<double>(iw) * ih;
        if (inter >= 0.5 * (static_cast<double>(b.w) * b.h + static_cast<double>(h.width) * h.height - inter))
          ++found;
      }
    }
    std::printf("%zu pictures: crop index %.0f bytes per picture (%.1f MB, built in %.0f ms); "
                "a search with crops is slower by median %.1f ms, p90 %.1f ms; source first %d of %zu\n",
                slots, static_cast<double>(snap.memory_bytes()) / slots, snap.memory_bytes() / 1e6,
                built, median(times), p90(times), found, qbytes.size());
    std::printf("  stages, median ms: query decode %.1f, points %.1f, vote %.1f, lining up %.1f (%.1f "
                "places), scoring %.1f (%.2f files read again)\n",
                median(st_decode), median(st_points), median(st_vote), median(st_align),
                static_cast<double>(places) / qbytes.size(), median(st_score),
                static_cast<double>(reread) / qbytes.size());
  }
  fs::remove_all(dir);
  return 0;
}
